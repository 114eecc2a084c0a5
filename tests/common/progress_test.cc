// The progress line on a pseudo-terminal, and its absence elsewhere.
#include "common/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/console.h"
#include "cpu/cpu_tier.h"
#include "support/support.h"

namespace {

// A pseudo-terminal in raw mode (no line-feed translation); the test reads
// what the program draws from the master side.
class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  [[nodiscard]] bool ok() const { return master_ >= 0 && slave_ >= 0; }
  [[nodiscard]] int slave() const { return slave_; }

  // Reads until `done(everything read so far)` holds, waiting up to ten
  // seconds, and returns everything read.
  template <class Done>
  std::string read_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(seen_) && std::chrono::steady_clock::now() < give_up) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) seen_.append(buf, static_cast<std::size_t>(n));
    }
    return seen_;
  }
  std::string read_text(const std::string& needle) {
    return read_until([&needle](const std::string& seen) { return seen.find(needle) != std::string::npos; });
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string seen_;
};

const std::string ERASE = "\r\x1b[K";

TEST(Progress, TextShowsMegabytesRowsRateAndTime) {
  struct Case {
    std::uint64_t bytes, rows;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0.0, "bench: 0.0 MB, 0 rows, 0.0 MB/s, 0.0s"},
      {250'000'000, 12'000'000, 2.0, "bench: 250.0 MB, 12000000 rows, 125.0 MB/s, 2.0s"},
      {1'500'000, 3, 0.5, "bench: 1.5 MB, 3 rows, 3.0 MB/s, 0.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::progress_text("bench", c.bytes, c.rows, c.seconds), c.text);
  }
}

TEST(Progress, DrawsOnATerminalAndErasesBeforeOtherLinesAndAtTheEnd) {
  // A terminal that takes escape sequences, whatever the test runs under.
  testing_support::ScopedEnv term("TERM", "xterm");
  Pty pty;
  ASSERT_TRUE(pty.ok());
  std::FILE* console_stream = ::fdopen(::dup(pty.slave()), "w");
  ASSERT_NE(console_stream, nullptr);
  {
    common::ProgressReporter reporter("job", pty.slave(), std::chrono::milliseconds(0));
    ASSERT_TRUE(common::progress_active());
    common::progress_add(2'000'000, 1000);
    const std::string drawn = pty.read_text("1000 rows");
    EXPECT_NE(drawn.find("\rjob: 2.0 MB, 1000 rows, "), std::string::npos) << drawn;
    // A line of the program's own starts on a clean line.
    common::Console{console_stream}.line("cpu: done");
    const std::string after = pty.read_text("cpu: done\n");
    EXPECT_NE(after.find(ERASE + "cpu: done\n"), std::string::npos) << after;
    common::progress_add(1'000'000, 500);
    EXPECT_NE(pty.read_text("1500 rows").find("\rjob: 3.0 MB, 1500 rows, "), std::string::npos);
    reporter.stop();
    EXPECT_FALSE(common::progress_active());
    const std::string all = pty.read_until([](const std::string& seen) { return seen.ends_with(ERASE); });
    EXPECT_TRUE(all.ends_with(ERASE)) << all;
    // After stop nothing more is drawn or counted.
    common::Console{console_stream}.line("after");
    EXPECT_TRUE(pty.read_text("after\n").ends_with(ERASE + "after\n"));
  }
  std::fclose(console_stream);
}

TEST(Progress, TextWithTheSizeKnownShowsTheShareAndTimeLeft) {
  struct Case {
    std::uint64_t bytes, total, rows;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 4'000'000, 0, 0.0, "bench: 0.0 of 4.0 MB (0%), 0 rows, 0.0 MB/s, 0.0s"},
      {1'000'000, 4'000'000, 10, 2.0, "bench: 1.0 of 4.0 MB (25%), 10 rows, 0.5 MB/s, 2.0s, 6s left"},
      // Rounded down: 100% only once every byte is read.
      {3'999'999, 4'000'000, 10, 1.0, "bench: 4.0 of 4.0 MB (99%), 10 rows, 4.0 MB/s, 1.0s, 0s left"},
      {4'000'000, 4'000'000, 10, 1.0, "bench: 4.0 of 4.0 MB (100%), 10 rows, 4.0 MB/s, 1.0s, 0s left"},
      // A file that grew while it was read never shows more than 100%.
      {5'000'000, 4'000'000, 10, 1.0, "bench: 5.0 of 4.0 MB (100%), 10 rows, 5.0 MB/s, 1.0s, 0s left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::progress_text("bench", c.bytes, c.rows, c.seconds, c.total), c.text);
  }
}

TEST(Progress, OnlyKnownTerminalTypesTakeEscapes) {
  struct Case {
    const char* term;
    bool escapes;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"dumb", false}, {"xterm-256color", true}, {"linux", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term != nullptr ? c.term : "(unset)");
    EXPECT_EQ(common::terminal_takes_escapes(c.term), c.escapes);
  }
}

TEST(Progress, NothingHappensWhenTheStreamIsNotATerminal) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    common::ProgressReporter reporter("job", pipe_fds[1], std::chrono::milliseconds(0));
    EXPECT_FALSE(common::progress_active());
    common::progress_add(5, 5);
    common::progress_clear();
  }
  ::close(pipe_fds[1]);
  char c;
  EXPECT_EQ(::read(pipe_fds[0], &c, 1), 0);  // not a byte was written
  ::close(pipe_fds[0]);
}

// The rows shown are the transactions' rows: reading balances.csv, its
// header, or the head of transactions.csv again for the strict check must not
// add to them.
TEST(Progress, ABenchCountsItsTransactionRowsOnce) {
  testing_support::TempDir dir;
  testing_support::generate_job(dir / "in", 5000, 3000, 7);
  Pty pty;
  ASSERT_TRUE(pty.ok());
  std::FILE* sink = std::tmpfile();
  common::ProgressReporter reporter("bench", pty.slave(), std::chrono::milliseconds(0));
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    ASSERT_TRUE(cpu::run(dir / "in", dir / (strict ? "strict" : "lenient"), common::Console{sink},
                         job::RunOptions{2, strict}));
    const std::string rows = strict ? "6000 rows," : "3000 rows,";
    EXPECT_NE(pty.read_text(" MB, " + rows).find(" MB, " + rows), std::string::npos);
  }
  reporter.stop();
  std::fclose(sink);
}

}  // namespace
