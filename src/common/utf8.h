// UTF-8 checks shared by every module that reads text from outside: the CSV
// reader, the command line, the MCP server and the DEL importer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Index of the first byte of `bytes` that starts an invalid UTF-8 sequence,
// or npos when all of it is valid. Overlong forms, surrogates and code
// points above U+10FFFF are invalid.
[[nodiscard]] std::size_t utf8_valid_up_to(std::string_view bytes);

[[nodiscard]] inline bool is_utf8(std::string_view bytes) {
  return utf8_valid_up_to(bytes) == std::string_view::npos;
}

// `bytes` with each ill-formed part replaced by U+FFFD, for showing text
// such as a path that may hold arbitrary bytes: one replacement for a byte
// that starts no sequence, and one for the longest start of a sequence that
// breaks off (so "\xE2\x82x" gives one, "\xC0\xAF" two).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Number of bytes of the UTF-8 encoded White_Space character that starts
// `s`, or 0 when `s` does not start with one. White_Space is U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
[[nodiscard]] std::size_t white_space_prefix(std::string_view s);
// The same for a White_Space character that ends `s`.
[[nodiscard]] std::size_t white_space_suffix(std::string_view s);

// `s` without White_Space characters at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view s);

// True when `s` is empty or holds only White_Space characters.
[[nodiscard]] inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

}  // namespace common
