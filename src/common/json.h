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

enum class JsonFault {
  syntax,        // the text is not JSON; `byte` says where the reader stopped
  too_deep,      // arrays and objects nest deeper than the limit
  out_of_range,  // a number too large for a double; `byte` as for syntax
};

struct JsonError {
  JsonFault fault;
  // For syntax and out_of_range: the number of bytes the reader consumed,
  // counting the byte it failed on, plus one when it ran into the end of
  // the text. 0 for too_deep.
  std::size_t byte;
};

// Parses all of `text` as one JSON value (whitespace around it allowed).
// Arrays and objects may nest at most `max_depth` levels. Of duplicate keys
// the last one counts.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                                  std::size_t max_depth = JSON_MAX_DEPTH);

}  // namespace common
