// Where a tier's progress and timing lines go: standard output from the
// command line, standard error while the MCP server owns standard output.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace common {

struct Console {
  std::FILE* stream = stdout;
  // Where warnings about the input go: standard error always, so that they
  // never mix with results or with a protocol on standard output.
  std::FILE* warnings = stderr;
  // Where the first failed line is recorded, for a caller whose command
  // fails when its lines are lost (the command line's standard output);
  // null where the lines are a courtesy (standard error under the MCP
  // server). The caller owns it and reads it once the tier has returned.
  std::optional<Error>* lost = nullptr;

  // Writes one line (a line feed is appended) and flushes it, so lines from
  // the tiers keep their order against other streams. A progress line on
  // the terminal is erased first. A failure goes to `lost`; the tier's work
  // goes on, since its outputs do not depend on the line.
  void line(std::string_view text) const;
  // The same for one line to `warnings`.
  void warning(std::string_view text) const;
};

// Writes `text` to `stream` and flushes it. The error names the stream:
// "cannot write standard output: {os error}" (or "standard error").
[[nodiscard]] Result<void> print(std::FILE* stream, std::string_view text);

// Seconds of a steady-clock interval as "1.27": exactly two decimals.
[[nodiscard]] std::string_view format_seconds(double seconds, char (&buf)[64]);

}  // namespace common
