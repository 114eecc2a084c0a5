#include "common/console.h"

#include <cstdio>

#include "common/progress.h"

namespace common {

void Console::line(std::string_view text) const {
  progress_clear();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

std::string_view format_seconds(double seconds, char (&buf)[64]) {
  int n = std::snprintf(buf, sizeof buf, "%.2f", seconds);
  return {buf, n > 0 ? static_cast<std::size_t>(n) : 0};
}

}  // namespace common
