#include "common/progress.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

#include "common/file.h"

namespace common {

namespace {

struct State {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<bool> active{false};
  std::mutex terminal;  // guards `shown`, `fd` and every write of the line
  bool shown = false;
  int fd = -1;
};

State& state() {
  static State s;
  return s;
}

constexpr std::string_view ERASE = "\r\x1b[K";  // to the line's start, clear to its end
constexpr auto UPDATE_EVERY = std::chrono::milliseconds(250);

// A progress line is not worth failing the work for: a failed write is
// dropped.
void draw(int fd, std::string_view bytes) { (void)write_all(fd, bytes); }

// Erases the line. REQUIRES: s.terminal held.
void erase_locked(State& s) {
  if (!s.shown) return;
  draw(s.fd, ERASE);
  s.shown = false;
}

}  // namespace

bool progress_active() noexcept { return state().active.load(std::memory_order_relaxed); }

void progress_add(std::uint64_t bytes, std::uint64_t rows) noexcept {
  State& s = state();
  s.bytes.fetch_add(bytes, std::memory_order_relaxed);
  s.rows.fetch_add(rows, std::memory_order_relaxed);
}

void progress_clear() {
  State& s = state();
  if (!s.active.load(std::memory_order_acquire)) return;
  std::lock_guard lock(s.terminal);
  erase_locked(s);
}

std::string progress_text(const std::string& label, std::uint64_t bytes, std::uint64_t rows, double seconds) {
  const double mb = static_cast<double>(bytes) / 1e6;
  char text[160];
  std::snprintf(text, sizeof text, "%s: %.1f MB, %llu rows, %.1f MB/s, %.1fs", label.c_str(), mb,
                static_cast<unsigned long long>(rows), seconds > 0 ? mb / seconds : 0.0, seconds);
  return text;
}

ProgressReporter::ProgressReporter(std::string label, int fd, std::chrono::milliseconds delay) {
  if (::isatty(fd) == 0) return;
  State& s = state();
  {
    std::lock_guard lock(s.terminal);
    s.fd = fd;
    s.shown = false;
  }
  s.bytes.store(0, std::memory_order_relaxed);
  s.rows.store(0, std::memory_order_relaxed);
  s.active.store(true, std::memory_order_release);
  auto show = [label = std::move(label), delay](std::stop_token stop) {
    State& st = state();
    const auto start = std::chrono::steady_clock::now();
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    if (wake.wait_for(lock, stop, delay, [] { return false; }); stop.stop_requested()) return;
    std::uint64_t drawn_bytes = 0;
    std::uint64_t drawn_rows = 0;
    bool drawn = false;
    do {
      const std::uint64_t bytes = st.bytes.load(std::memory_order_relaxed);
      const std::uint64_t rows = st.rows.load(std::memory_order_relaxed);
      // A line that did not move is left alone, so one erased for the
      // work's own final lines does not come back under them.
      if (!drawn || bytes != drawn_bytes || rows != drawn_rows) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        try {
          std::string line = "\r";  // appended, which g++ 12 does not misread as overlapping copies
          line += progress_text(label, bytes, rows, elapsed.count());
          line += "\x1b[K";
          std::lock_guard terminal(st.terminal);
          draw(st.fd, line);
          st.shown = true;
          drawn = true;
          drawn_bytes = bytes;
          drawn_rows = rows;
        } catch (const std::bad_alloc&) {
          // Short of memory the line is not drawn; the work goes on.
        }
      }
      wake.wait_for(lock, stop, UPDATE_EVERY, [] { return false; });
    } while (!stop.stop_requested());
  };
  try {
    thread_ = std::jthread(std::move(show));
  } catch (const std::system_error&) {
    s.active.store(false, std::memory_order_release);  // no thread, no progress; the work is the same
  }
}

ProgressReporter::~ProgressReporter() { stop(); }

void ProgressReporter::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  State& s = state();
  std::lock_guard lock(s.terminal);
  erase_locked(s);
  s.active.store(false, std::memory_order_release);
}

}  // namespace common
