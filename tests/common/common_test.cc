/*
 * Exercises the shared error, parallel, file and queue helpers through their public functions,
 * each test building its own data. The table-driven tests loop over cases under SCOPED_TRACE, so a
 * failure names its row. The file helpers return either a value or an error, which is why a test
 * asserts which one it got before reading it. The file tests work on real files in a temporary
 * directory, and the last also opens /proc, so the suite expects Linux paths and errno numbers.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/error.h"
#include "common/file.h"
#include "common/parallel.h"
#include "common/queue.h"
#include "support/support.h"

namespace {

TEST(Error, RendersTheCauseChainLikeTheCommandLinePrintsIt) {
  struct Case {
    common::Error error;
    std::string expected;
  };
  // A single cause is printed bare, while two or more are numbered from 0, outermost first. In the
  // last row wrap makes "outer" the message and moves "inner" down into the causes.
  const Case cases[] = {
      {{"no rows parsed", {}}, "no rows parsed"},
      {{"producer panicked", {"transactions.csv line 2: expected 3 fields, found 2"}},
       "producer panicked\n\nCaused by:\n    transactions.csv line 2: expected 3 fields, found 2"},
      {{"outer", {"middle", "inner"}}, "outer\n\nCaused by:\n    0: middle\n    1: inner"},
      {common::Error{"inner", {}}.wrap("outer"), "outer\n\nCaused by:\n    inner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(common::render(c.error), c.expected);
  }
}

TEST(Error, NamesTheExceptionsThatEscapeErrorValues) {
  struct Case {
    std::exception_ptr thrown;
    std::string expected;
  };
  // EAGAIN is 11 on Linux, hence the number in the text. The thrown 42 is no std::exception and
  // has no what() to quote, so it gets the fixed wording.
  const Case cases[] = {
      {std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category())),
       "Resource temporarily unavailable (os error 11)"},
      {std::make_exception_ptr(std::runtime_error("odd")), "odd"},
      {std::make_exception_ptr(42), "unknown failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(common::exception_error(c.thrown).message, c.expected);
  }
}

TEST(ParallelMap, ThrowsWhatATaskThrewOnTheCallerAfterEveryTaskEnded) {
  // Atomic because tasks may run on several threads at once.
  std::atomic<int> ended{0};
  const auto task = [&](std::size_t k) -> int {
    // Throws before counting, so a full run of four tasks leaves the counter at 3. A lower count
    // would mean the call gave up on tasks, or rethrew before they had finished.
    if (k == 1) throw std::bad_alloc();
    ended.fetch_add(1);
    return static_cast<int>(k);
  };
  EXPECT_THROW((void)common::parallel_map<int>(4, task), std::bad_alloc);
  EXPECT_EQ(ended.load(), 3);
  // Results are placed by index, not by order of completion: 0, 1 and 2 give 0, 1, 4.
  EXPECT_EQ(common::parallel_map<int>(3, [](std::size_t k) { return static_cast<int>(k * k); }),
            (std::vector<int>{0, 1, 4}));
}

TEST(CreateDirAll, CreatesParentsAndAcceptsExistingDirectories) {
  testing_support::TempDir dir;
  ASSERT_TRUE(common::create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(common::create_dir_all(dir / "a/b"));
  testing_support::write_file(dir / "f", "x");
  // Here f is a regular file, so no directory can be made below it, and the system reports
  // ENOTDIR, 20 on Linux.
  auto under_file = common::create_dir_all(dir / "f/g");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "Not a directory (os error 20)");
}

TEST(BoundedQueue, EndsAfterSendersCloseAndFailsSendsAfterReceiverCloses) {
  // Capacity 2 takes both items, so the sends finish although this same thread receives only
  // later.
  common::BoundedQueue<int> q(2);
  int a = 1, b = 2;
  ASSERT_TRUE(q.send(a));
  ASSERT_TRUE(q.send(b));
  q.close_sending();
  EXPECT_EQ(q.receive(), 1);
  EXPECT_EQ(q.receive(), 2);
  // Closing the sending side drops nothing: 1 and 2 still come out in order, and only the drained
  // queue reports its end.
  EXPECT_EQ(q.receive(), std::nullopt);

  common::BoundedQueue<int> gone(1);
  // The queue is empty with room for one, so the failed send below can only come from the closed
  // receiver.
  gone.close_receiving();
  int c = 3;
  EXPECT_FALSE(gone.send(c));
  EXPECT_EQ(c, 3);  // the item stays with the sender
}

}  // namespace

namespace {

// Opening beneath a directory handle: whatever a name inside leads to, what
// is opened lies inside, by the kernel's resolution and by the walk alike.
TEST(OpenBeneath, NothingOutsideIsReached) {
  testing_support::TempDir tmp;
  const auto root = tmp / "root";
  // Nothing creates root or a beforehand, so this relies on write_file making the parent
  // directories.
  testing_support::write_file(root / "a" / "file.csv", "in\n");
  testing_support::write_file(tmp / "outside.csv", "out\n");
  std::filesystem::create_symlink("a/file.csv", root / "near");
  std::filesystem::create_symlink(tmp / "outside.csv", root / "far");
  std::filesystem::create_symlink("../outside.csv", root / "a" / "up");
  std::filesystem::create_directory_symlink(tmp.path(), root / "dirlink");
  auto dir = common::open_dir(root);
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  struct Row {
    const char* relative;
    bool kernel_opens;  // the kernel follows links that stay inside
    bool walk_opens;    // the walk follows none
  };
  // A ".." is accepted as long as the path stays below root: a/../a/file.csv returns to root and
  // goes down again, while a/../../outside.csv climbs one level above it.
  const Row rows[] = {
      {"a/file.csv", true, true},
      {"a/../a/file.csv", true, true},
      {"near", true, false},
      {"far", false, false},
      {"a/up", false, false},
      {"dirlink/outside.csv", false, false},
      {"../outside.csv", false, false},
      {"a/../../outside.csv", false, false},
      {"/proc/self/root/etc/hostname", false, false},
  };
  for (const auto how : {common::Beneath::kernel, common::Beneath::walk}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.relative) + (how == common::Beneath::walk ? " (walk)" : " (kernel)"));
      auto file = common::open_beneath(*dir, r.relative, O_RDONLY, how);
      EXPECT_EQ(file.has_value(), how == common::Beneath::walk ? r.walk_opens : r.kernel_opens);
      if (file) {
        auto text = common::read_rest(*file);
        ASSERT_TRUE(text.has_value());
        // The file outside holds "out\n", so the content shows which file was really opened.
        EXPECT_EQ(*text, "in\n");
      }
    }
  }
  // The handle holds the directory itself: once the path is swapped for a
  // link to elsewhere, names still resolve in the directory first opened.
  std::filesystem::rename(root, tmp / "moved");
  // The old path now leads to the parent, where outside.csv exists and a/file.csv does not.
  // Resolving by path would therefore turn both expectations below around.
  std::filesystem::create_directory_symlink(tmp.path(), root);
  for (const auto how : {common::Beneath::kernel, common::Beneath::walk}) {
    auto file = common::open_beneath(*dir, "a/file.csv", O_RDONLY, how);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(common::read_rest(*file).value_or(""), "in\n");
    EXPECT_FALSE(common::open_beneath(*dir, "outside.csv", O_RDONLY, how).has_value());
  }
  // /proc's links to other processes' roots are magic links: refused even
  // where they would lead inside.
  auto proc = common::open_dir("/proc/self");
  ASSERT_TRUE(proc.has_value());
  EXPECT_FALSE(common::open_beneath(*proc, "root/etc/hostname", O_RDONLY).has_value());
}

}  // namespace
