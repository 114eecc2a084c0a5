// Compact JSON text of the server's responses.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace mcp {

// Appends the compact JSON text of `value` to `out`: no whitespace between
// tokens, object members in ascending byte order of their keys, strings
// escaped with the short forms \" \\ \b \t \n \f \r and \u00xx (lower-case
// hex) for the other characters below U+0020, everything else (solidus,
// U+007F, non-ASCII) written as is. Bytes of a string that are not UTF-8
// are written as U+FFFD, as common::lossy_utf8 replaces them. Integers are
// written exactly; doubles as by append_double.
void append_json(std::string& out, const nlohmann::json& value);

// Appends the shortest decimal text that reads back as `d` (finite only).
// Layout, by the position p of the decimal point relative to the first
// significant digit (p = exponent + 1 of the scientific form):
//   0 < p <= 16:  plain decimal; whole numbers keep ".0" (100.0, 12.5)
//   -5 < p <= 0:  leading "0." and zeros (0.001234)
//   otherwise:    d[.ddd]e<exp>, exponent without '+' or leading zeros
//                 (1e16, 1.8446744073709552e19, 1e-7)
// Negative zero is "-0.0".
void append_double(std::string& out, double d);

[[nodiscard]] inline std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace mcp
