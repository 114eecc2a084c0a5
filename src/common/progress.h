// Progress of long work (a bench, an import) on a terminal.
//
// The readers bump two process-wide counters as they go, once per buffer or
// batch, never per row, and only while a reporter is showing them. A
// reporter draws one line on standard error, redrawn in place a few times a
// second once the work has run for a while, and erases it whenever the
// program prints a line of its own (Console::line) and when it ends. When
// standard error is not a terminal nothing is drawn, counted or started, so
// pipes, files and the MCP server see exactly the bytes they saw before.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace common {

// True while a reporter is showing progress; counting is pointless otherwise.
[[nodiscard]] bool progress_active() noexcept;

// Adds work done: bytes read and rows (lines) taken. Thread-safe and cheap
// (two relaxed atomic additions).
void progress_add(std::uint64_t bytes, std::uint64_t rows) noexcept;

// Erases the progress line if it is on screen, so the next output starts on
// a clean line; it is drawn again, below, at the next update. Thread-safe.
void progress_clear();

// Shows progress on `fd` for its lifetime if `fd` is a terminal: from
// `delay` on, the line "{label}: {MB read} MB, {rows} rows, {rate} MB/s,
// {elapsed}s". One reporter at a time per process; not copyable.
class ProgressReporter {
 public:
  explicit ProgressReporter(std::string label, int fd = 2,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(1000));
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Stops updating and erases the line; later calls do nothing.
  void stop();

 private:
  std::jthread thread_;
};

// The text of one progress line.
[[nodiscard]] std::string progress_text(const std::string& label, std::uint64_t bytes, std::uint64_t rows,
                                        double seconds);

}  // namespace common
