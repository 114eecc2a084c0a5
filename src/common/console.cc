#include "common/console.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/progress.h"

namespace common {

void Console::line(std::string_view text) const {
  progress_clear();
  std::string with_end(text);
  with_end += '\n';
  auto printed = print(stream, with_end);
  if (!printed && lost != nullptr && !*lost) *lost = std::move(printed.error());
}

Result<void> print(std::FILE* stream, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0) return {};
  // A short write without an error from the system leaves errno alone.
  const int err = errno != 0 ? errno : EIO;
  const char* name = stream == stdout ? "standard output" : stream == stderr ? "standard error" : "the console";
  return fail(std::string("cannot write ") + name + ": " + os_error_text(err));
}

std::string_view format_seconds(double seconds, char (&buf)[64]) {
  int n = std::snprintf(buf, sizeof buf, "%.2f", seconds);
  return {buf, n > 0 ? static_cast<std::size_t>(n) : 0};
}

}  // namespace common
