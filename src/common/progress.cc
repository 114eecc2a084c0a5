#include "common/progress.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

namespace common {

namespace {

struct State {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<bool> active{false};
  std::mutex terminal;  // guards every write of the line but a signal handler's
  // Read by a signal handler as well, hence atomic.
  std::atomic<bool> shown{false};
  std::atomic<int> fd{-1};
  std::atomic<bool> plain{false};       // no escape sequences: erased with spaces
  std::atomic<std::size_t> width{0};  // the length of the line on screen
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<std::size_t>::is_always_lock_free);

State& state() {
  static State s;
  return s;
}

constexpr std::string_view ERASE = "\r\x1b[K";  // to the line's start, clear to its end
constexpr auto UPDATE_EVERY = std::chrono::milliseconds(250);
// Spaces that blank a plain line, written in pieces of at most this many.
constexpr std::string_view BLANKS = "                                                                ";

// A progress line is not worth failing the work for: a failed write is
// dropped. Only write(2), so that a signal handler may call it.
void draw(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Erases the line on screen. Async-signal-safe.
void erase_now(State& s) noexcept {
  if (!s.shown.exchange(false)) return;
  const int fd = s.fd.load();
  if (!s.plain.load()) {
    draw(fd, ERASE);
    return;
  }
  draw(fd, "\r");
  for (std::size_t left = s.width.load(); left > 0;) {
    const std::size_t n = std::min(left, BLANKS.size());
    draw(fd, BLANKS.substr(0, n));
    left -= n;
  }
  draw(fd, "\r");
}

// Erases the line. REQUIRES: s.terminal held.
void erase_locked(State& s) { erase_now(s); }

// The bytes that draw `text` over the line on screen: with escapes, the
// rest of the old line is cleared; without, it is overwritten with spaces.
std::string redraw(const State& s, const std::string& text) {
  std::string line = "\r";  // appended, which g++ 12 does not misread as overlapping copies
  line += text;
  if (!s.plain.load()) {
    line += "\x1b[K";
    return line;
  }
  const std::size_t old = s.shown.load() ? s.width.load() : 0;
  if (old > text.size()) line.append(old - text.size(), ' ');
  return line;
}

}  // namespace

bool progress_active() noexcept { return state().active.load(std::memory_order_relaxed); }

void progress_add(std::uint64_t bytes, std::uint64_t rows) noexcept {
  State& s = state();
  s.bytes.fetch_add(bytes, std::memory_order_relaxed);
  s.rows.fetch_add(rows, std::memory_order_relaxed);
}

std::uint64_t progress_bytes() noexcept { return state().bytes.load(std::memory_order_relaxed); }

ProgressCounting::ProgressCounting() {
  State& s = state();
  s.bytes.store(0, std::memory_order_relaxed);
  s.rows.store(0, std::memory_order_relaxed);
  s.active.store(true, std::memory_order_release);
}

// Nothing was drawn, so there is nothing to erase.
ProgressCounting::~ProgressCounting() { state().active.store(false, std::memory_order_release); }

void progress_clear() {
  State& s = state();
  if (!s.active.load(std::memory_order_acquire)) return;
  std::lock_guard lock(s.terminal);
  erase_locked(s);
}

std::string progress_text(const std::string& label, std::uint64_t bytes, std::uint64_t rows, double seconds,
                          std::uint64_t total_bytes) {
  const double mb = static_cast<double>(bytes) / 1e6;
  const double rate = seconds > 0 ? mb / seconds : 0.0;
  char text[256];
  if (total_bytes == 0) {
    std::snprintf(text, sizeof text, "%s: %.1f MB, %llu rows, %.1f MB/s, %.1fs", label.c_str(), mb,
                  static_cast<unsigned long long>(rows), rate, seconds);
    return text;
  }
  // A file that grows while it is read may pass its size: never past 100%.
  const std::uint64_t done = std::min(bytes, total_bytes);
  // 100% only once every byte is read, whatever the rounding of the ratio.
  const unsigned percent =
      done == total_bytes
          ? 100
          : std::min(99u, static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total_bytes)));
  int n = std::snprintf(text, sizeof text, "%s: %.1f of %.1f MB (%u%%), %llu rows, %.1f MB/s, %.1fs", label.c_str(),
                        mb, static_cast<double>(total_bytes) / 1e6, percent, static_cast<unsigned long long>(rows),
                        rate, seconds);
  if (rate > 0 && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
    const double left = static_cast<double>(total_bytes - done) / 1e6 / rate;
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ", %.0fs left", left);
  }
  return text;
}

bool terminal_takes_escapes(const char* term) noexcept {
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

void progress_erase_on_signal() noexcept {
  State& s = state();
  if (!s.active.load()) return;
  s.active.store(false);
  erase_now(s);
}

ProgressReporter::ProgressReporter(std::string label, int fd, std::chrono::milliseconds delay,
                                   std::uint64_t total_bytes) {
  if (::isatty(fd) == 0) return;
  State& s = state();
  {
    std::lock_guard lock(s.terminal);
    s.fd.store(fd);
    s.shown.store(false);
    s.width.store(0);
    s.plain.store(!terminal_takes_escapes(std::getenv("TERM")));
  }
  s.bytes.store(0, std::memory_order_relaxed);
  s.rows.store(0, std::memory_order_relaxed);
  s.active.store(true, std::memory_order_release);
  auto show = [label = std::move(label), delay, total_bytes](std::stop_token stop) {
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
          const std::string text = progress_text(label, bytes, rows, elapsed.count(), total_bytes);
          std::lock_guard terminal(st.terminal);
          // A signal that erased the line ends the process: nothing more is drawn.
          if (!st.active.load()) return;
          draw(st.fd.load(), redraw(st, text));
          st.width.store(std::max(text.size(), st.shown.load() ? st.width.load() : 0));
          st.shown.store(true);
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
