/*
 * Each test builds small report trees in a fresh TempDir, passes the reference directory first and
 * the other second to compare_outputs, and checks one of two outcomes. A value is the ordered list
 * of difference lines, empty when the two reports match; an error means that no comparison could
 * be made, and its exact message is checked. Missing and differing reports belong to the first
 * kind, unreadable, irregular or half-committed ones to the second. The last test also passes
 * directories already opened, to tell what a handle reaches from what its path reaches.
 */
#include "validator/compare.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

using Lines = std::vector<std::string>;

TEST(CompareOutputs, ReportsDifferencesByName) {
  struct Case {
    const char* name;
    // Files to create, relative to the scratch dir: {path, content}.
    std::vector<std::pair<std::string, std::string>> files;
    // The order counts, as whole vectors are compared: the balances line comes before the summary
    // line.
    Lines expected;  // "R" and "O" in the lines stand for the two directories
  };
  // When a report is absent on both sides, only the reference is named: in "reference directory
  // missing" the other side has no summary either, yet the one line for it is "reference missing
  // in R".
  const Case cases[] = {
      {"identical", {{"r/final_balances.csv", "a\n"}, {"r/summary_report.csv", "b\n"},
                     {"o/final_balances.csv", "a\n"}, {"o/summary_report.csv", "b\n"}}, {}},
      {"extra files ignored", {{"r/final_balances.csv", "a"}, {"r/summary_report.csv", "b"}, {"r/log.txt", "x"},
                               {"o/final_balances.csv", "a"}, {"o/summary_report.csv", "b"}, {"o/other", "y"}}, {}},
      {"two empty files are equal", {{"r/final_balances.csv", ""}, {"r/summary_report.csv", ""},
                                     {"o/final_balances.csv", ""}, {"o/summary_report.csv", ""}}, {}},
      {"reference directory missing", {{"o/final_balances.csv", "a"}},
       {"final_balances.csv: reference missing in R", "summary_report.csv: reference missing in R"}},
      {"reference has only the summary", {{"r/summary_report.csv", "b"}, {"o/final_balances.csv", "a"},
                                          {"o/summary_report.csv", "c"}},
       {"final_balances.csv: reference missing in R", "summary_report.csv: content differs"}},
      {"other lacks both", {{"r/final_balances.csv", "a"}, {"r/summary_report.csv", "b"}},
       {"final_balances.csv: missing in O", "summary_report.csv: missing in O"}},
      {"final line feed differs", {{"r/final_balances.csv", "a\n"}, {"r/summary_report.csv", "b"},
                                   {"o/final_balances.csv", "a"}, {"o/summary_report.csv", "b"}},
       {"final_balances.csv: content differs"}},
      {"crlf against lf", {{"r/final_balances.csv", "a"}, {"r/summary_report.csv", "b\n"},
                           {"o/final_balances.csv", "a"}, {"o/summary_report.csv", "b\r\n"}},
       {"summary_report.csv: content differs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The two directories come only from the paths listed, so a case without any "r/" file runs
    // with no reference directory at all.
    for (const auto& [path, content] : c.files) write_file(dir / path, content);
    const std::string ref = (dir / "r").string();
    const std::string other = (dir / "o").string();
    auto diffs = validator::compare_outputs(ref, other);
    // An assertion rather than an expectation, because the list is dereferenced below and an error
    // holds none.
    ASSERT_TRUE(diffs) << diffs.error().message;
    Lines expected;
    for (std::string line : c.expected) {
      // Cuts the line after the space and appends the real path, so "final_balances.csv: missing
      // in O" ends in the scratch path of o. The capital matters: " R" doesn't match the word
      // "reference". Lines about content hold neither mark and pass unchanged.
      if (auto p = line.find(" R"); p != std::string::npos) line = line.substr(0, p + 1) + ref;
      if (auto p = line.find(" O"); p != std::string::npos) line = line.substr(0, p + 1) + other;
      expected.push_back(line);
    }
    EXPECT_EQ(*diffs, expected);
  }
}

TEST(CompareOutputs, SameDirectoryAndPathsShownAsGiven) {
  TempDir dir;
  write_file(dir / "r/final_balances.csv", "a");
  write_file(dir / "r/summary_report.csv", "b");
  auto same = validator::compare_outputs(dir / "r", dir / "r");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  // Not normalised: a trailing "/./" stays as typed.
  const std::string odd = (dir / "missing").string() + "/./";
  auto diffs = validator::compare_outputs(dir / "r", odd);
  ASSERT_TRUE(diffs);
  // Nothing creates "missing", so the balances report, which is looked at first, already gives a
  // line that shows the path.
  EXPECT_EQ(diffs->front(), "final_balances.csv: missing in " + odd);
}

TEST(CompareOutputs, UnreadableFileIsAnError) {
  TempDir dir;
  write_file(dir / "r/final_balances.csv", "a");
  write_file(dir / "r/summary_report.csv", "b");
  // The report's own name becomes a directory. It exists, so it can't be listed as missing, but
  // reading it fails with EISDIR, which is 21 on Linux, and that ends the comparison with an
  // error.
  std::filesystem::create_directories(dir / "o/final_balances.csv");
  write_file(dir / "o/summary_report.csv", "b");
  auto diffs = validator::compare_outputs(dir / "r", dir / "o");
  ASSERT_FALSE(diffs);
  EXPECT_EQ(diffs.error().message, "Is a directory (os error 21)");
}

TEST(CompareOutputs, DanglingLinkCountsAsMissing) {
  TempDir dir;
  write_file(dir / "r/final_balances.csv", "a");
  write_file(dir / "r/summary_report.csv", "b");
  std::filesystem::create_directories(dir / "o");
  // The first argument is the target, which is never created, so following the link finds no file.
  // The parent directory has to exist before this call, which doesn't create it.
  std::filesystem::create_symlink(dir / "nowhere", dir / "o/final_balances.csv");
  write_file(dir / "o/summary_report.csv", "b");
  auto diffs = validator::compare_outputs(dir / "r", dir / "o");
  ASSERT_TRUE(diffs);
  EXPECT_EQ(*diffs, Lines{"final_balances.csv: missing in " + (dir / "o").string()});
}

TEST(CompareOutputs, ComparesFilesLargerThanOneBlockByteForByte) {
  // A few blocks of the comparison, with the difference placed at the very
  // start, across a block boundary and at the last byte.
  const std::string base(200000, 'x');
  struct Case {
    const char* name;
    std::size_t at;  // where the other file differs; npos: identical
  };
  // With blocks of 65536 bytes, 200000 bytes make three full blocks and a rest of 3392. Offset
  // 65536 is the first byte of the second block, and 199999 lies in the short last one, so a loop
  // that stops early or drops the rest fails a case.
  const Case cases[] = {{"identical", std::string::npos},
                        {"first byte", 0},
                        {"at a block boundary", 65536},
                        {"last byte", base.size() - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string other = base;
    if (c.at != std::string::npos) other[c.at] = 'y';
    for (const char* name : {"final_balances.csv", "summary_report.csv"}) {
      write_file(dir / "r" / name, base);
      // The comparison goes through std::string because comparing two char pointers would compare
      // addresses. Only the balances get the changed byte, so exactly one line is expected.
      write_file(dir / "o" / name, name == std::string("final_balances.csv") ? other : base);
    }
    auto diffs = validator::compare_outputs(dir / "r", dir / "o");
    ASSERT_TRUE(diffs) << diffs.error().message;
    EXPECT_EQ(*diffs, c.at == std::string::npos ? Lines{} : Lines{"final_balances.csv: content differs"});
  }
}

// The refusal has to come before any read to the end: the two devices never run out of data, and a
// fifo without a writer would keep a blocking reader waiting, so a regression here may hang
// instead of failing.
TEST(CompareOutputs, RefusesEndlessOrSilentReportsAtOnce) {
  TempDir dir;
  write_file(dir / "r/final_balances.csv", "a");
  write_file(dir / "r/summary_report.csv", "b");
  std::filesystem::create_directories(dir / "o");
  write_file(dir / "o/summary_report.csv", "b");
  const auto report = dir / "o/final_balances.csv";
  for (const char* device : {"/dev/zero", "/dev/urandom", "fifo"}) {
    SCOPED_TRACE(device);
    // Clears the previous round's entry, since mkfifo and create_symlink both fail on an existing
    // name. It removes the link itself, never the device behind it, and does nothing in the first
    // round.
    std::filesystem::remove(report);
    if (device == std::string("fifo")) {
      ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(device, report);
    }
    auto diffs = validator::compare_outputs(dir / "r", dir / "o");
    ASSERT_FALSE(diffs);
    // The message names the report's path in the directory, not the device that the link leads to.
    EXPECT_EQ(diffs.error().message, "report " + report.string() + " is not a regular file");
  }
}

TEST(CompareOutputs, RefusesADirectoryWithAnUnfinishedCommit) {
  // Either side may hold a mix of a new and a previous report.
  for (const char* side : {"ref", "other"}) {
    SCOPED_TRACE(side);
    TempDir tmp;
    for (const char* dir : {"ref", "other"}) {
      write_file(tmp / dir / "final_balances.csv", "a\n");
      write_file(tmp / dir / "summary_report.csv", "b\n");
    }
    // Both directories hold equal reports, so the marker alone causes the refusal. It sits on one
    // side per round, and the message must name that side.
    write_file(tmp / side / ".tallyvex-commit", "");
    const auto result = validator::compare_outputs(tmp / "ref", tmp / "other");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              (tmp / side).string() + " holds an unfinished commit of its reports; run bench into it again to finish it");
  }
}

}  // namespace

namespace {

// Directories held open are compared as they were when opened: a directory
// swapped for a link to another one afterwards, or a report linked out of a
// confined directory, changes nothing.
TEST(CompareOutputs, HeldDirectoriesStayTheOnesOpened) {
  TempDir dir;
  for (const char* side : {"r", "o", "elsewhere"}) {
    write_file(dir / side / "final_balances.csv", "a\n");
    write_file(dir / side / "summary_report.csv", std::string(side) == "elsewhere" ? "other\n" : "b\n");
  }
  // Both handles must be taken before the rename below, since they are what ties the comparison to
  // the original directories.
  auto ref = common::open_dir(dir / "r");
  auto other = common::open_dir(dir / "o");
  ASSERT_TRUE(ref && other);
  // An open descriptor follows the directory, not its name: the handle still reaches "b\n" in what
  // is now o.held, while the path o leads to elsewhere, whose summary is "other\n".
  std::filesystem::rename(dir / "o", dir / "o.held");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "o");
  auto by_handle = validator::compare_outputs(dir / "r", &*ref, dir / "o", &*other);
  ASSERT_TRUE(by_handle) << by_handle.error().message;
  EXPECT_EQ(*by_handle, Lines{});
  auto by_path = validator::compare_outputs(dir / "r", dir / "o");
  ASSERT_TRUE(by_path);
  EXPECT_EQ(*by_path, Lines{"summary_report.csv: content differs"});

  // Confined, a report that links out of its directory is not reached.
  std::filesystem::remove(dir / "o.held" / "summary_report.csv");
  // The link's target exists and differs from the reference, so following it would give "content
  // differs". The expected "missing" therefore shows that it was not followed. That line still
  // names o, the path passed in, although the directory is now called o.held.
  std::filesystem::create_symlink(dir / "elsewhere" / "summary_report.csv", dir / "o.held" / "summary_report.csv");
  other->confined = true;
  auto confined = validator::compare_outputs(dir / "r", &*ref, dir / "o", &*other);
  ASSERT_TRUE(confined);
  EXPECT_EQ(*confined, Lines{"summary_report.csv: missing in " + (dir / "o").string()});
}

}  // namespace
