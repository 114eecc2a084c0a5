// Reading JSON with a nesting limit.
//
// nlohmann-json has no depth limit of its own; both JSON inputs of the program
// (MCP request lines and DB2 schemas) come from outside, so deep nesting is
// refused while parsing, before any deep structure is built.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

inline constexpr std::size_t JSON_MAX_DEPTH = 128;

struct JsonError {
  std::string what;   // the parser's description of the problem
  std::size_t byte;   // byte offset at which the parser stopped
  bool too_deep;      // the nesting limit was exceeded
};

// Parses all of `text` as one JSON value (whitespace around it allowed).
// Arrays and objects may nest at most `max_depth` levels. Of duplicate keys
// the last one counts.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                                  std::size_t max_depth = JSON_MAX_DEPTH);

}  // namespace common
