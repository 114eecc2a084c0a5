#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/file.h"
#include "common/fixed_text.h"
#include "common/parallel.h"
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

TEST(Error, NamesTheExceptionsThatEscapeErrorValues) {
  struct Case {
    std::exception_ptr thrown;
    std::string expected;
  };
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

TEST(ReplaceAll, ReplacesEveryOccurrenceLeftToRight) {
  struct Case {
    std::string_view text, from, to, expected;
  };
  constexpr Case cases[] = {
      {"", "{x}", "1", ""},
      {"{x}", "{x}", "", ""},
      {"a{x}b{x}", "{x}", "22", "a22b22"},
      // A match is not looked for again inside what replaced it.
      {"{x}", "{x}", "{x}{x}", "{x}{x}"},
      // Left to right, without overlap: "aaa" holds one "aa", then an "a".
      {"aaa", "aa", "b", "ba"},
      // A partial match at the end stays as it is.
      {"ab{", "{x}", "1", "ab{"},
      {"{rd} {r}", "{r}", "7", "{rd} 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::replace_all(c.text, c.from, c.to), c.expected);
  }
}

constexpr std::string build_text() { return common::replace_all("a{n}c", "{n}", "b"); }

TEST(FixedText, HoldsTheBuiltTextWithATerminatingNul) {
  static constexpr auto fixed = common::fixed_text<build_text>();
  static_assert(sizeof fixed.text == 4 && fixed.text[3] == '\0');
  static_assert(fixed.view() == "abc");
  EXPECT_STREQ(fixed.text, "abc");
}

TEST(ParallelMap, ThrowsWhatATaskThrewOnTheCallerAfterEveryTaskEnded) {
  std::atomic<int> ended{0};
  const auto task = [&](std::size_t k) -> int {
    if (k == 1) throw std::bad_alloc();
    ended.fetch_add(1);
    return static_cast<int>(k);
  };
  EXPECT_THROW((void)common::parallel_map<int>(4, task), std::bad_alloc);
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(common::parallel_map<int>(3, [](std::size_t k) { return static_cast<int>(k * k); }),
            (std::vector<int>{0, 1, 4}));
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
