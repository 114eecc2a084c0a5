// The test suites' one way to start a process: its streams, environment,
// working directory, limits, hook and signals.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testing_support::RunOptions;
using testing_support::Stream;

// Sets only the streams and the input; the other options keep their defaults.
RunOptions with_streams(Stream in, Stream out, Stream err, std::string input = "") {
  RunOptions o;
  o.in = in;
  o.out = out;
  o.err = err;
  o.input = std::move(input);
  return o;
}

TEST(Process, EachStreamGoesWhereItIsSent) {
  struct Case {
    const char* name;
    std::string script;
    RunOptions options;
    int status;
    std::string out, err;
  };
  // $$ is the shell's own process id, so the /proc tests look at the descriptors the child really
  // received. A stream that is not captured comes back as an empty string. Death by a signal is
  // reported the way a shell does it, as 128 plus the signal number, so SIGPIPE gives 141.
  const Case cases[] = {
      {"input from a file", "cat", with_streams(Stream::file, Stream::file, Stream::file, "abc\n"), 0, "abc\n", ""},
      {"input through a pipe, output through pipes", "cat; echo e >&2",
       with_streams(Stream::pipe, Stream::pipe, Stream::pipe, "abc\n"), 0, "abc\n", "e\n"},
      {"no input at all", "test -e /proc/$$/fd/0 || echo closed", with_streams(Stream::closed, Stream::file, Stream::file),
       0, "closed\n", ""},
      // Written without an error, and captured nowhere.
      {"output to /dev/null", "echo x && echo written >&2", with_streams(Stream::file, Stream::null, Stream::file), 0,
       "", "written\n"},
      {"output closed", "test -e /proc/$$/fd/1 || echo closed >&2",
       with_streams(Stream::file, Stream::closed, Stream::pipe), 0, "", "closed\n"},
      {"error closed", "test -e /proc/$$/fd/2 || echo closed", with_streams(Stream::file, Stream::file, Stream::closed),
       0, "closed\n", ""},
      // Nobody reads: the first write meets SIGPIPE.
      {"output into a broken pipe", "echo x", with_streams(Stream::file, Stream::broken_pipe, Stream::file), 128 + SIGPIPE,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = testing_support::run({"/bin/sh", "-c", c.script}, c.options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Process, PipesCarryMoreThanTheirBuffersBothWaysAndSurviveAReaderThatLeaves) {
  // One MiB is well above a pipe's usual 64 KiB. If run wrote all the input before reading any
  // output, cat would block on its full output pipe and both sides would wait forever.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  const auto both = testing_support::run({"/bin/cat"}, with_streams(Stream::pipe, Stream::pipe, Stream::file, big));
  EXPECT_EQ(both.status, 0);
  // Compared inside EXPECT_TRUE so that a failure prints a size, not a megabyte of text.
  EXPECT_TRUE(both.out == big) << both.out.size() << " bytes came back";
  // The input's writes then fail with EPIPE, which must not end the test.
  const auto gone = testing_support::run({"/bin/sh", "-c", "exec 0<&-; echo done"},
                                         with_streams(Stream::pipe, Stream::pipe, Stream::file, big));
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "done\n");
}

TEST(Process, EnvironmentDirectoryLimitsAndHookApplyToTheChildOnly) {
  // Both variables are set in the parent first, so that unsetting one and replacing the other has
  // something to act on.
  const testing_support::ScopedEnv removed("TALLYVEX_TEST_REMOVED", "present");
  const testing_support::ScopedEnv kept("TALLYVEX_TEST_KEPT", "kept");
  testing_support::TempDir dir;
  RunOptions o;
  o.env = {{"TALLYVEX_TEST_ADDED", "added"}, {"TALLYVEX_TEST_KEPT", "replaced"}};
  o.unset_env = {"TALLYVEX_TEST_REMOVED"};
  o.cwd = dir.path();
  o.limits = {{RLIMIT_NOFILE, 17}};
  // The umask survives exec, so the shell started afterwards reports what the hook set.
  o.before_exec = [] { ::umask(077); };
  // ${NAME-unset} falls back only when the variable is absent; one that was merely emptied would
  // print nothing and fail the comparison.
  const auto r = testing_support::run(
      {"/bin/sh", "-c",
       "echo \"$TALLYVEX_TEST_ADDED ${TALLYVEX_TEST_REMOVED-unset} $TALLYVEX_TEST_KEPT\"; pwd; ulimit -n; umask"},
      o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added unset replaced\n" + dir.path().string() + "\n17\n0077\n");
  // The parent's own values must be untouched, since the changes belong to the child alone.
  EXPECT_STREQ(std::getenv("TALLYVEX_TEST_KEPT"), "kept");
  EXPECT_STREQ(std::getenv("TALLYVEX_TEST_REMOVED"), "present");
}

TEST(Process, StartsWithTheSignalsAShellLeavesAtTheirDefaults) {
  // An ignored signal stays ignored across fork and exec, and a non-interactive shell cannot reset
  // it. Unless the start restores the default, the child would outlive its own kill and print
  // "survived".
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);
  const auto r = testing_support::run({"/bin/sh", "-c", "kill -TERM $$; echo survived"});
  ::sigaction(SIGTERM, &old, nullptr);
  // SIGTERM is 15, so the expected status is 143.
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "");
}

TEST(Process, OneStillRunningIsKilledAndReapedWithItsObjectUnlessReleased) {
  pid_t pid = -1;
  {
    // Sleeps far longer than the test lasts, so only the end of the scope can stop it.
    testing_support::Process p({"/bin/sleep", "1000"}, with_streams(Stream::null, Stream::null, Stream::null));
    pid = p.pid();
    EXPECT_TRUE(p.running());
  }
  // Cleared first, so that an ESRCH left by an earlier call cannot satisfy the check.
  errno = 0;
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still be found, so ESRCH proves it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  pid_t released = -1;
  {
    testing_support::Process p({"/bin/sh", "-c", "exit 3"}, with_streams(Stream::null, Stream::null, Stream::null));
    // After release the destructor leaves the child alone, so its exit status 3 is still there for
    // wait_status to collect.
    released = p.release();
  }
  EXPECT_EQ(testing_support::wait_status(released), 3);
  // A captured process cannot be handed over: its outputs would be lost.
  testing_support::Process captured({"/bin/true"}, RunOptions{});
  // The default options capture output, unlike the null streams above, so release throws instead
  // of giving up the process.
  EXPECT_THROW((void)captured.release(), std::runtime_error);
}

}  // namespace
