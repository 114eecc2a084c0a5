#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/file.h"
#include "common/queue.h"
#include "support/support.h"

namespace {

TEST(Error, RendersTheCauseChainLikeTheCommandLinePrintsIt) {
  struct Case {
    common::Error error;
    std::string expected;
  };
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

TEST(CreateDirAll, CreatesParentsAndAcceptsExistingDirectories) {
  testing_support::TempDir dir;
  ASSERT_TRUE(common::create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(common::create_dir_all(dir / "a/b"));
  testing_support::write_file(dir / "f", "x");
  auto under_file = common::create_dir_all(dir / "f/g");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "Not a directory (os error 20)");
}

TEST(BoundedQueue, EndsAfterSendersCloseAndFailsSendsAfterReceiverCloses) {
  common::BoundedQueue<int> q(2);
  int a = 1, b = 2;
  ASSERT_TRUE(q.send(a));
  ASSERT_TRUE(q.send(b));
  q.close_sending();
  EXPECT_EQ(q.receive(), 1);
  EXPECT_EQ(q.receive(), 2);
  EXPECT_EQ(q.receive(), std::nullopt);

  common::BoundedQueue<int> gone(1);
  gone.close_receiving();
  int c = 3;
  EXPECT_FALSE(gone.send(c));
  EXPECT_EQ(c, 3);  // the item stays with the sender
}

}  // namespace
