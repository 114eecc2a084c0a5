// Where a tier's progress and timing lines go: standard output from the
// command line, standard error while the MCP server owns standard output.
#pragma once

#include <cstdio>
#include <string_view>

namespace common {

struct Console {
  std::FILE* stream = stdout;
  // Where warnings about the input go: standard error always, so that they
  // never mix with results or with a protocol on standard output.
  std::FILE* warnings = stderr;

  // Writes one line (a line feed is appended) and flushes it, so lines from
  // the tiers keep their order against other streams. A progress line on
  // the terminal is erased first.
  void line(std::string_view text) const;
  // The same for one line to `warnings`.
  void warning(std::string_view text) const;
};

// Seconds of a steady-clock interval as "1.27": exactly two decimals.
[[nodiscard]] std::string_view format_seconds(double seconds, char (&buf)[64]);

}  // namespace common
