#include "job/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::int64_t OPENING[] = {5, -7};
const std::int64_t DEPOSITS[] = {10, 0};
const std::int64_t WITHDRAWALS[] = {3, 1};
const std::int64_t COUNTS[] = {2, 1};
const job::AccountTables TABLES{OPENING, DEPOSITS, WITHDRAWALS, COUNTS};
const char* const FINALS = "ACCOUNT_ID,BALANCE_CENTS\n0,12\n1,-8\n";

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteOutputs, CallbackSeesBothReportsCompleteInPlace) {
  TempDir dir;
  write_file(dir / "final_balances.csv", "previous\n");
  std::string seen_final, seen_summary;
  auto r = job::write_outputs(dir.path(), TABLES, [&] {
    seen_final = read_file(dir / "final_balances.csv");
    seen_summary = read_file(dir / "summary_report.csv");
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(seen_final, FINALS);
  EXPECT_TRUE(seen_summary.ends_with("\n-1,10,4,3,4\n")) << seen_summary;
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"final_balances.csv", "summary_report.csv"}));
}

TEST(WriteOutputs, AFailureLeavesBothPreviousReportsAndNoTemporary) {
  // /dev/full behind one report: it is written straight through and its
  // flush fails, so neither report may be replaced.
  for (std::string_view full : {job::FINAL_BALANCES_CSV, job::SUMMARY_REPORT_CSV}) {
    SCOPED_TRACE(full);
    TempDir dir;
    for (std::string_view name : {job::FINAL_BALANCES_CSV, job::SUMMARY_REPORT_CSV}) {
      if (name == full) {
        fs::create_symlink("/dev/full", dir.path() / name);
      } else {
        write_file(dir.path() / name, "previous\n");
      }
    }
    bool called = false;
    auto r = job::write_outputs(dir.path(), TABLES, [&] { called = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No space left on device (os error 28)");
    EXPECT_FALSE(called);
    const std::string other(full == job::FINAL_BALANCES_CSV ? job::SUMMARY_REPORT_CSV : job::FINAL_BALANCES_CSV);
    EXPECT_EQ(read_file(dir.path() / other), "previous\n");
    EXPECT_EQ(entries(dir.path()).size(), 2u);
  }
}

TEST(ClaimOutputDir, OneRunPerDirectoryAndStaleTemporariesSwept) {
  TempDir dir;
  const auto out = dir / "a" / "b";
  fs::create_directories(out);
  write_file(out / ".summary_report.csv.tmp-4242-0", "left by a killed run");
  write_file(out / "notes.txt", "kept");
  auto first = job::claim_output_dir(out);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(entries(out), std::vector<std::string>{"notes.txt"});

  auto second = job::claim_output_dir(out);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "output directory " + out.string() + " is in use by another run");

  auto elsewhere = job::claim_output_dir(dir / "c");
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_TRUE(fs::is_directory(dir / "c"));
}

}  // namespace
