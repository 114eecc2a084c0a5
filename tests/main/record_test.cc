// The record a run leaves with --summary, checked against the files it
// describes as an independent program (sha256sum) sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/version.h"
#include "support/support.h"

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;

// Runs the tool as a child process with --summary and compares the JSON it leaves with facts
// gathered apart from it: digests from the sha256sum program, sizes from the file system and the
// exit status. Each test works in a TempDir of its own, lets the program end, and only then parses
// the record and hashes the files, so both sides describe finished files. The helpers return JSON
// values, so a file's whole entry is compared in one step.
const std::string EXE = TALLYVEX_EXE;

// The files' sizes and digests as sha256sum and the file system give them.
std::map<std::string, nlohmann::json> sha256sum(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> argv = {"/usr/bin/sha256sum"};
  for (const auto& f : files) argv.push_back(f.string());
  const auto r = run(argv);
  // EXPECT, since gtest's ASSERT macros return without a value and so cannot stand in a function
  // that returns one.
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, nlohmann::json> digests;
  std::size_t at = 0;
  // sha256sum prints one line for each argument, in argument order, so lines are matched to files
  // by position and the name printed in them is ignored.
  for (const auto& f : files) {
    const std::size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    // A SHA-256 digest is 64 hex digits, so the cut drops the name after it. The braces make an
    // object of exactly two keys; an entry in the record with one more or one fewer would compare
    // unequal.
    digests[f.string()] = {{"sha256", line.substr(0, 64)}, {"size", std::filesystem::file_size(f)}};
  }
  return digests;
}

// Text that is not valid JSON makes parse() throw, which gtest reports as a failed test.
nlohmann::json read_record(const std::filesystem::path& path) { return nlohmann::json::parse(read_file(path)); }

TEST(Record, BenchSummaryDigestsEqualSha256sumOfTheSameFiles) {
  struct Case {
    const char* name;
    // `rows` is also the count expected under "added": the generated rows are all expected to be
    // accepted, with none skipped.
    std::uint64_t accounts, rows;
    const char* extra;  // one more bench argument, or null
    const char* mode;
  };
  // The large case's reports span several write rounds and direct-I/O
  // blocks, so a digest that missed or reordered a piece would differ.
  const Case cases[] = {
      {"small, default mode", 50, 400, nullptr, "default"},
      {"small, strict", 50, 400, "--strict", "strict"},
      {"reports of several megabytes", 300'000, 20'000, nullptr, "default"},
  };
  if (!std::filesystem::exists("/usr/bin/sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing_support::generate_job(dir / "in", c.accounts, c.rows, 7);
    std::vector<std::string> argv = {EXE, "bench", (dir / "in").string(), (dir / "out").string(), "--summary",
                                     (dir / "run.json").string()};
    // Appended last, so that it cannot come between --summary and its path.
    if (c.extra != nullptr) argv.push_back(c.extra);
    const auto r = run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto record = read_record(dir / "run.json");
    const auto files = sha256sum({dir / "in" / "balances.csv", dir / "in" / "transactions.csv",
                                  dir / "out" / "final_balances.csv", dir / "out" / "summary_report.csv"});
    EXPECT_EQ(record["inputs"]["balances.csv"], files.at((dir / "in" / "balances.csv").string()));
    EXPECT_EQ(record["inputs"]["transactions.csv"], files.at((dir / "in" / "transactions.csv").string()));
    EXPECT_EQ(record["reports"]["final_balances.csv"], files.at((dir / "out" / "final_balances.csv").string()));
    EXPECT_EQ(record["reports"]["summary_report.csv"], files.at((dir / "out" / "summary_report.csv").string()));
    EXPECT_EQ(record["tool"], "tallyvex-core");
    EXPECT_EQ(record["version"], common::VERSION);
    EXPECT_EQ(record["command"], "bench");
    EXPECT_EQ(record["tier"], "cpu");
    EXPECT_TRUE(record["device"].is_null());
    EXPECT_EQ(record["mode"], c.mode);
    EXPECT_EQ(record["rows"]["added"], c.rows);
    EXPECT_EQ(record["rows"]["skipped"], 0);
    EXPECT_GE(record["threads"].get<int>(), 1);
    // Times vary from run to run, so only the lower bound is checked; a very short phase may read
    // as 0.
    for (const char* phase : {"balances", "aggregate", "write"}) {
      EXPECT_GE(record["seconds"][phase].get<double>(), 0.0) << phase;
    }
  }
}

TEST(Record, BenchSummaryCountsSkippedRowsAndIsNotWrittenForAFailedRun) {
  TempDir dir;
  testing_support::write_job(dir / "in", "ACCOUNT_ID,BALANCE_CENTS\n0,100\n1,5\n",
                             "ACCOUNT_ID,AMOUNT_CENTS,TYPE\n0,5,DEPOSIT\n1,3,WITHDRAWAL\ncut\n");
  const auto ok = run({EXE, "bench", (dir / "in").string(), (dir / "out").string(), "--summary",
                       (dir / "run.json").string()});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const auto record = read_record(dir / "run.json");
  // Of the three lines after the header, the deposit and the withdrawal are added, while "cut" has
  // no amount or type and is skipped: 2 and 1.
  EXPECT_EQ(record["rows"]["added"], 2);
  EXPECT_EQ(record["rows"]["skipped"], 1);

  // Strict mode refuses the same input: no reports, so no record of them.
  const auto refused = run({EXE, "bench", (dir / "in").string(), (dir / "out2").string(), "--strict", "--summary",
                            (dir / "refused.json").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "refused.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out2" / "final_balances.csv"));

  // A record that cannot be written fails the command; the reports stay.
  const auto unwritable = run({EXE, "bench", (dir / "in").string(), (dir / "out3").string(), "--summary",
                               (dir / "no such dir" / "run.json").string()});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("cannot write the summary"), std::string::npos) << unwritable.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "out3" / "summary_report.csv"));
}

TEST(Record, ValidateSummaryRecordsBothDirectoriesAndTheVerdict) {
  TempDir dir;
  testing_support::generate_job(dir / "in", 20, 100, 3);
  for (const char* out : {"a", "b"}) {
    ASSERT_EQ(run({EXE, "bench", (dir / "in").string(), (dir / out).string()}).status, 0);
  }
  testing_support::write_file(dir / "c" / "final_balances.csv", "ACCOUNT_ID,BALANCE_CENTS\n");
  struct Case {
    const char* other;
    int status;
    const char* verdict;
    std::size_t differences;
  };
  // c/ holds a header-only final_balances.csv and no summary_report.csv, so both reports count:
  // one differs and one is missing, which gives 2.
  const Case cases[] = {{"b", 0, "identical", 0}, {"c", 1, "different", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    const auto record_path = dir / (std::string(c.other) + ".json");
    const auto r = run({EXE, "validate", "--ref-dir", (dir / "a").string(), "--other-dir", (dir / c.other).string(),
                        "--summary", record_path.string()});
    // A "different" verdict exits with 1 yet still leaves a record, unlike a refused bench, so the
    // record is read in both cases.
    ASSERT_EQ(r.status, c.status) << r.err;
    const auto record = read_record(record_path);
    EXPECT_EQ(record["command"], "validate");
    EXPECT_EQ(record["verdict"], c.verdict);
    EXPECT_EQ(record["differences"].size(), c.differences);
    for (const auto& [key, sub] : {std::pair{"ref_dir", "a"}, std::pair{"other_dir", c.other}}) {
      EXPECT_EQ(record[key]["path"], (dir / sub).string());
      for (const char* name : {"final_balances.csv", "summary_report.csv"}) {
        const auto path = dir / sub / name;
        if (!std::filesystem::exists(path)) {
          // A report missing from a directory is recorded as null; here that is
          // c/summary_report.csv.
          EXPECT_TRUE(record[key][name].is_null()) << key << " " << name;
          continue;
        }
        EXPECT_EQ(record[key][name], sha256sum({path}).at(path.string())) << key << " " << name;
      }
    }
  }
}

}  // namespace
