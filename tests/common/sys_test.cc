/*
 * Exercises the layer over system calls: how an errno value becomes a message, how interrupted or
 * short calls are carried on, and how file errors name the path or leave it out. The retry and
 * transfer helpers run against Script, whose results are fixed in advance, so the number of calls
 * and their offsets can be checked exactly. The file tests use real paths in a temporary
 * directory, /dev/full and a pipe. Messages are compared whole, so the expected texts rest on
 * Linux errno numbers and the C library's English wording.
 */
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/sys.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(OsError, NamesThePathWhenGivenOne) {
  struct Case {
    int err;
    fs::path path;
    std::string expected;
  };
  // An empty path leaves out the prefix and its colon; the path is otherwise printed as given, so
  // it can also be a plain label such as "standard output".
  const Case cases[] = {
      {ENOENT, {}, "No such file or directory (os error 2)"},
      {ENOENT, "/data/in.csv", "/data/in.csv: No such file or directory (os error 2)"},
      {EPIPE, "standard output", "standard output: Broken pipe (os error 32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const common::Error e = common::os_error(c.err, c.path);
    EXPECT_EQ(e.message, c.expected);
    EXPECT_TRUE(e.causes.empty());
  }
}

// A stand-in system call: plays back `results` one per call, setting errno
// to `errors` alongside each -1.
struct Script {
  std::vector<ssize_t> results;
  std::vector<int> errors;
  // Doubles as the index of the next result, and tells the tests afterwards how often the helper
  // called.
  std::size_t calls = 0;
  ssize_t operator()() {
    // The index is not checked against the vectors, so a case must list a result for every call it
    // expects; errno is left alone when the result is not negative.
    const std::size_t i = calls++;
    if (results[i] < 0) errno = errors[i];
    return results[i];
  }
};

TEST(RetryInterrupted, RepeatsOnlyWhatASignalInterrupted) {
  struct Case {
    const char* name;
    Script script;
    ssize_t expected;
    std::size_t calls;
    int err;  // errno after a failure
  };
  Case cases[] = {
      {"succeeds at once", {{7}, {0}}, 7, 1, 0},
      {"interrupted twice, then succeeds", {{-1, -1, 3}, {EINTR, EINTR, 0}}, 3, 3, 0},
      {"another failure is not repeated", {{-1, 5}, {EBADF, 0}}, -1, 1, EBADF},
      {"interrupted, then fails", {{-1, -1}, {EINTR, EIO}}, -1, 2, EIO},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda calls the script by reference, so the count advances in `c.script` itself and can
    // be compared below.
    const ssize_t r = common::retry_interrupted([&] { return c.script(); });
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(c.script.calls, c.calls);
    if (r < 0) {
      EXPECT_EQ(errno, c.err);
    }
  }
}

TEST(TransferAll, ContinuesShortAndInterruptedStepsUntilAllOrTheEnd) {
  struct Case {
    const char* name;
    std::size_t len;
    Script script;  // each result is the bytes moved by one step
    std::size_t moved;
    std::vector<std::size_t> offsets;  // where each step was asked to start
  };
  // With results 5, EINTR, 3 the offset 5 is asked for twice, because the interrupted step moved
  // nothing. A result of 0 ends the transfer early as a success with 6 of 8 bytes. Length 0 must
  // make no call: its script has no result to give.
  Case cases[] = {
      {"all in one step", 8, {{8}, {0}}, 8, {0}},
      {"short steps", 8, {{3, 4, 1}, {0, 0, 0}}, 8, {0, 3, 7}},
      {"interrupted between short steps", 8, {{5, -1, 3}, {0, EINTR, 0}}, 8, {0, 5, 5}},
      {"end of file first", 8, {{6, 0}, {0, 0}}, 6, {0, 6}},
      {"nothing to move", 0, {{}, {}}, 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> offsets;
    auto r = common::transfer_all(c.len, "f", [&](std::size_t done) {
      offsets.push_back(done);
      return c.script();
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.moved);
    EXPECT_EQ(offsets, c.offsets);
  }
  // Two bytes move before the failure, yet the caller gets the error and not the partial count.
  Script failing{{2, -1}, {0, EIO}};
  auto r = common::transfer_all(8, "/data/f", [&](std::size_t) { return failing(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "/data/f: Input/output error (os error 5)");
}

TEST(FileErrors, NameTheFileUnlessAskedNotTo) {
  TempDir dir;
  const fs::path missing = dir / "missing.csv";
  struct Case {
    const char* name;
    common::Result<common::File> opened;
    std::string expected;
  };
  Case cases[] = {
      {"open_input", common::open_input(missing), missing.string() + ": No such file or directory (os error 2)"},
      {"open_input, bare", common::open_input(missing, common::ErrorName::none),
       "No such file or directory (os error 2)"},
      {"open_read", common::open_read(missing), missing.string() + ": No such file or directory (os error 2)"},
      {"open_file", common::open_file(missing, O_WRONLY | O_CLOEXEC),
       missing.string() + ": No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.opened);
    EXPECT_EQ(c.opened.error().message, c.expected);
  }

  // A file keeps the choice for its later calls: a directory opens, and
  // reading it fails.
  auto named = common::open_input(dir.path());
  // Linux opens a directory for reading and fails only at the read, so the error comes from a
  // later call on the File.
  ASSERT_TRUE(named);
  auto text = common::read_up_to(*named, 16);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, dir.path().string() + ": Is a directory (os error 21)");
  auto bare = common::open_input(dir.path(), common::ErrorName::none);
  ASSERT_TRUE(bare);
  char buf[4];
  auto block = common::read_full(*bare, buf, sizeof buf);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().message, "Is a directory (os error 21)");

  auto st = common::stat_path(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, missing.string() + ": No such file or directory (os error 2)");
}

TEST(FileErrors, WritesNameWhatTheCallerNames) {
  // Opening /dev/full works and each write to it fails with ENOSPC, which gives a write error
  // without filling a disk.
  auto full = common::open_file("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(full) << full.error().message;
  auto w = common::write_all(full->fd(), "x", "/dev/full");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "/dev/full: No space left on device (os error 28)");
  // Same descriptor, no name argument: the name in a write error comes from the call, not from the
  // file.
  auto bare = common::write_all(full->fd(), "x");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "No space left on device (os error 28)");

  // A pipe has nothing to make durable, and says so.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const common::File read_end(ends[0], "pipe");
  const common::File write_end(ends[1]);
  auto synced = common::sync_file(read_end);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message, "pipe: Invalid argument (os error 22)");
}

TEST(LstatIfPresent, TellsAbsenceFromFailure) {
  TempDir dir;
  testing_support::write_file(dir / "f", "x");
  // A component of 300 bytes is over the usual Linux limit of 255, so the lookup fails for a
  // reason other than absence.
  const fs::path too_long = dir / std::string(300, 'n');
  struct Case {
    fs::path path;
    bool present;
  };
  // The path below a regular file gives ENOTDIR rather than ENOENT, and must count as absent too.
  const Case cases[] = {
      {dir / "f", true},
      {dir.path(), true},
      {dir / "missing", false},
      {dir / "f" / "under-a-file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto st = common::lstat_if_present(c.path);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->has_value(), c.present);
  }
  auto failed = common::lstat_if_present(too_long);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, too_long.string() + ": File name too long (os error 36)");
}

}  // namespace
