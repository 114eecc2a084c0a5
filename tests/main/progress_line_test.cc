// The progress line of a bench as a user sees it on a terminal: the share
// of transactions.csv read and the time left, redrawn as the reads go on,
// with or without escape sequences by the terminal's type, and erased when
// a signal ends the run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testing_support::TempDir;

const std::string EXE = TALLYVEX_EXE;

// Everything the terminal shows, read from the master side of a raw
// pseudo-terminal; `wait_ms` bounds how long one call waits for more.
std::string read_more(int master, int wait_ms) {
  std::string got;
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, got.empty() ? wait_ms : 0) > 0) {
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The percentages of the progress lines in `screen`, in the order drawn.
std::vector<int> percentages(const std::string& screen) {
  static const std::regex PERCENT(R"(\((\d+)%\))");
  std::vector<int> found;
  for (auto it = std::sregex_iterator(screen.begin(), screen.end(), PERCENT); it != std::sregex_iterator(); ++it) {
    found.push_back(std::stoi((*it)[1]));
  }
  return found;
}

std::size_t distinct(const std::vector<int>& values) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < values.size(); ++i) n += i == 0 || values[i] != values[i - 1] ? 1 : 0;
  return n;
}

TEST(ProgressLine, ShowsARisingShareAndTimeLeftAndIsErasedByASignal) {
  struct Case {
    const char* name;
    const char* term;  // null: unset
    int signal;
    bool escapes;
  };
  const Case cases[] = {
      {"xterm, SIGINT", "xterm", SIGINT, true},
      {"dumb, SIGTERM", "dumb", SIGTERM, false},
      {"unset, SIGINT", nullptr, SIGINT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // About 2 MB: some twenty reads of the job's reader block.
    testing_support::generate_job(dir / "in", 1000, 120'000, 5);
    const auto gate_path = dir / "gate";
    ASSERT_EQ(::mkfifo(gate_path.c_str(), 0600), 0);
    // Open for both directions, so that neither side waits at the open.
    const int gate = ::open(gate_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);

    testing_support::RunOptions options;
    options.env = {{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_READ_GATE", gate_path.string()}};
    if (c.term != nullptr) options.env["TERM"] = c.term;
    else options.unset_env = {"TERM"};
    options.out = testing_support::Stream::null;
    options.err = testing_support::Stream::null;
    options.before_exec = [slave] { ::dup2(slave, STDERR_FILENO); };
    testing_support::Process bench({EXE, "bench", (dir / "in").string(), (dir / "out").string()}, options);

    // One read at a time goes through, each once the line has had time to
    // show the last one; the run never gets all the reads it needs, so it
    // is still reading when the signal comes.
    std::string screen;
    int reads_let_through = 0;
    while (distinct(percentages(screen)) < 3 && reads_let_through < 12) {
      const std::string more = read_more(master, 400);
      screen += more;
      if (more.empty()) {
        ASSERT_EQ(::write(gate, "x", 1), 1);
        ++reads_let_through;
      }
    }
    const auto shown = percentages(screen);
    ASSERT_GE(distinct(shown), 3u) << screen;
    for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_LE(shown[i - 1], shown[i]) << screen;
    EXPECT_LT(shown.back(), 100) << screen;
    EXPECT_NE(screen.find("s left"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" MB ("), std::string::npos) << screen;

    ASSERT_EQ(::kill(bench.pid(), c.signal), 0);
    EXPECT_EQ(bench.finish().status, 128 + c.signal);
    screen += read_more(master, 100);
    // The last bytes on the terminal take the line away.
    const std::size_t last_line = screen.rfind("bench: ");
    ASSERT_NE(last_line, std::string::npos);
    const std::string after = screen.substr(screen.find('\r', last_line));
    if (c.escapes) {
      EXPECT_TRUE(after.ends_with("\r\x1b[K")) << after;
    } else {
      EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
      // Carriage return, spaces over the whole line, carriage return.
      const std::size_t blank_from = after.rfind('\r', after.size() - 2);
      ASSERT_NE(blank_from, std::string::npos) << after;
      const std::string blanks = after.substr(blank_from + 1, after.size() - blank_from - 2);
      EXPECT_TRUE(after.ends_with("\r")) << after;
      EXPECT_GE(blanks.size(), screen.size() - last_line - after.size()) << after;
      EXPECT_EQ(blanks.find_first_not_of(' '), std::string::npos) << after;
    }
    ::close(gate);
    ::close(master);
    ::close(slave);
  }
}

}  // namespace
