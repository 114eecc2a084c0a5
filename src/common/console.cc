#include "common/console.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/progress.h"

namespace common {

namespace {

void write_line(std::FILE* to, std::optional<Error>* lost, std::string_view text) {
  progress_clear();
  std::string with_end(text);
  with_end += '\n';
  auto printed = print(to, with_end);
  if (!printed && lost != nullptr && !*lost) *lost = std::move(printed.error());
}

}  // namespace

Result<void> print(std::FILE* stream, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0) return {};
  // A short write without an error from the system leaves errno alone.
  const int err = errno != 0 ? errno : EIO;
  const char* name = stream == stdout ? "standard output" : stream == stderr ? "standard error" : "the console";
  return fail(std::string("cannot write ") + name + ": " + os_error_text(err));
}

void Console::line(std::string_view text) const { write_line(stream, lost, text); }

// A warning on standard error is a courtesy: the run's outcome does not
// depend on it.
void Console::warning(std::string_view text) const { write_line(warnings, nullptr, text); }

std::string_view format_seconds(double seconds, char (&buf)[64]) {
  int n = std::snprintf(buf, sizeof buf, "%.2f", seconds);
  return {buf, n > 0 ? static_cast<std::size_t>(n) : 0};
}

}  // namespace common
