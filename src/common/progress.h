// Progress of long work (a bench, an import) on a terminal.
//
// The readers bump two process-wide counters as they go, once per buffer or
// batch, never per row, and only while a reporter is showing them. A
// reporter draws one line on standard error, redrawn in place a few times a
// second once the work has run for a while, and erases it whenever the
// program prints a line of its own (Console::line) and when it ends. When
// standard error is not a terminal nothing is drawn, counted or started, so
// pipes, files and the MCP server see exactly the bytes they saw before;
// only a ProgressCounting makes the readers count without a line.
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

// The bytes added since counting last started.
[[nodiscard]] std::uint64_t progress_bytes() noexcept;

// Makes the readers count for its lifetime, from zero, without drawing
// anything: for a caller that reports progress its own way (the MCP
// server's notifications). Not alongside a ProgressReporter; not copyable.
class ProgressCounting {
 public:
  ProgressCounting();
  ~ProgressCounting();
  ProgressCounting(const ProgressCounting&) = delete;
  ProgressCounting& operator=(const ProgressCounting&) = delete;
};

// Erases the progress line if it is on screen, so the next output starts on
// a clean line; it is drawn again, below, at the next update. Thread-safe.
void progress_clear();

// Erases the progress line if it is on screen, from a signal handler that
// is about to end the process: async-signal-safe (atomics and write(2)
// only), and the line is not drawn again.
void progress_erase_on_signal() noexcept;

// Shows progress on `fd` for its lifetime if `fd` is a terminal: from
// `delay` on, the line of progress_text(), where `total_bytes` is the size
// of the work in bytes when known (0 otherwise). On a terminal that takes
// no escape sequences (TERM dumb, empty or unset) the line is redrawn and
// erased with carriage returns and spaces alone. One reporter at a time per
// process; not copyable.
class ProgressReporter {
 public:
  explicit ProgressReporter(std::string label, int fd = 2,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(1000),
                            std::uint64_t total_bytes = 0);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Stops updating and erases the line; later calls do nothing.
  void stop();

 private:
  std::jthread thread_;
};

// The text of one progress line: "{label}: {MB read} MB, {rows} rows,
// {rate} MB/s, {elapsed}s", or, when `total_bytes` is known (not 0),
// "{label}: {MB read} of {total} MB ({percent}%), {rows} rows, {rate} MB/s,
// {elapsed}s, {left}s left", where the percentage is rounded down (never past 100) and
// the time left, at the rate so far, is shown once there is a rate.
[[nodiscard]] std::string progress_text(const std::string& label, std::uint64_t bytes, std::uint64_t rows,
                                        double seconds, std::uint64_t total_bytes = 0);

// Whether a terminal of type `term` (the TERM variable; null when unset)
// takes the escape sequence that clears to the end of the line.
[[nodiscard]] bool terminal_takes_escapes(const char* term) noexcept;

}  // namespace common
