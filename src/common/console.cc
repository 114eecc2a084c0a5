#include "common/console.h"

#include <cstdio>

#include "common/progress.h"

namespace common {

namespace {

void write_line(std::FILE* to, std::string_view text) {
  progress_clear();
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace

void Console::line(std::string_view text) const { write_line(stream, text); }

void Console::warning(std::string_view text) const { write_line(warnings, text); }

std::string_view format_seconds(double seconds, char (&buf)[64]) {
  int n = std::snprintf(buf, sizeof buf, "%.2f", seconds);
  return {buf, n > 0 ? static_cast<std::size_t>(n) : 0};
}

}  // namespace common
