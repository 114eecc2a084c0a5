/*
 * Runs the CPU job on small CSV inputs and compares the two reports, the console text and the
 * error messages it leaves. A typical test writes balances and transactions into a temporary
 * directory, runs them through one of the helpers with a chosen number of chunks, and reads the
 * output directory back. The thread running through the tests is that the chunk count must change
 * neither the reports nor which fault is named. One test calls the aggregation directly to compare
 * its table layouts. Later groups cover the strict rules, which refuse input the lenient ones skip
 * or reinterpret, and the warning about skipped rows.
 */
#include "cpu/cpu_tier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "job/job.h"
#include "support/strict_cases.h"
#include "support/support.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_job;

using Run = testing_support::TierRun;

// Leaves the strict option at its default, which the strict tests below use as the lenient run to
// compare with. Without `chunks` the job picks the count itself.
Run run_cpu(const std::filesystem::path& in, const std::filesystem::path& out, std::optional<std::size_t> chunks = {}) {
  return testing_support::capture_console(
      [&](const common::Console& console) { return cpu::run(in, out, console, job::RunOptions{chunks}); });
}

// Account 1 ends at 500 + 200 - 50 = 650 and account 2 at 300 - 100 = 200. Account 0 has no
// balance row but still gets a line, because accounts are slots numbered from 0. The line with id
// -1 sums the others: 200 in, 150 out, 3 rows, 850 left.
TEST(CpuTier, WorkedExample) {
  TempDir dir;
  write_job(dir / "in", "account_id,balance\n1,500\n2,300\n",
            "account_id,amount,type\n1,200,D\n2,100,W\n1,50,W\n");
  // Eight chunks for three rows leave some chunks without a row, which must not disturb the
  // totals.
  for (std::size_t chunks : {1u, 8u}) {
    SCOPED_TRACE(chunks);
    auto r = run_cpu(dir / "in", dir / "out", chunks);
    ASSERT_TRUE(r.result) << r.result.error().message;
    EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), "ACCOUNT_ID,BALANCE_CENTS\n0,0\n1,650\n2,200\n");
    EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"),
              "ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n"
              "0,0,0,0,0\n1,200,50,2,650\n2,0,100,1,200\n-1,200,150,3,850\n");
    // The timings vary from run to run, so only the fixed pieces of the line around them are
    // matched.
    EXPECT_TRUE(r.console.starts_with("cpu: " + std::to_string(chunks) + " threads, read+agg ")) << r.console;
    EXPECT_NE(r.console.find("s (3 rows), write "), std::string::npos) << r.console;
    EXPECT_TRUE(r.console.ends_with("s\n")) << r.console;
  }
}

TEST(CpuTier, ChunkCountNeverChangesTheReports) {
  TempDir dir;
  testing_support::generate_job(dir / "in", 500, 20000, 11);
  ASSERT_TRUE(run_cpu(dir / "in", dir / "one", 1).result);
  const std::string finals = read_file(dir / "one" / "final_balances.csv");
  const std::string summary = read_file(dir / "one" / "summary_report.csv");
  // Makes sure the reference really holds its total line; otherwise the comparisons below could
  // agree on a report that was cut short.
  EXPECT_NE(summary.find("\n-1,"), std::string::npos);
  for (std::size_t chunks : {2u, 3u, 7u, 8u}) {
    SCOPED_TRACE(chunks);
    ASSERT_TRUE(run_cpu(dir / "in", dir / "many", chunks).result);
    EXPECT_EQ(read_file(dir / "many" / "final_balances.csv"), finals);
    EXPECT_EQ(read_file(dir / "many" / "summary_report.csv"), summary);
  }
}

TEST(CpuTier, TableChoicesGiveTheSameTotals) {
  // Own tables merged, own tables grouped by account range, shared tables
  // with atomic adds and shared tables grouped under range locks must agree
  // for any chunking, also where sums wrap, and end on the same first fault.
  // The small grouping uses ranges of 16 slots and 64 staged rows per range,
  // so ranges are added many times mid-chunk, and shared ranges by several
  // chunks in turn.
  TempDir dir;
  testing_support::generate_job(dir / "random", 500, 20000, 7);
  std::string wrapping = "h\n";
  // Account 1 adds 2^64 - 1 each time, which is -1 modulo 2^64, so its 400 withdrawals wrap to
  // -400. Account 0 adds 2^63 - 1 and passes 2^64 on its third row. Sums that wrap must still come
  // out the same in whatever order chunks and ranges are added.
  for (int i = 0; i < 400; ++i) {
    wrapping += "0,9223372036854775807,D\n1,18446744073709551615,W\n2," + std::to_string(i) + ",D\n";
  }
  // Amounts on both sides of the largest one a staged row holds (2^31 - 1).
  for (int i = 0; i < 300; ++i) wrapping += "2,2147483647,W\n2,2147483648,W\n0,4294967296,D\n";
  // The amount 4294967296 in these rows is 2^32, which would turn into 0 if a staged row cut it to
  // 32 bits instead of taking another way.
  write_job(dir / "wrapping", "id,b\n0,0\n1,0\n2,0\n", wrapping);
  write_job(dir / "fault", "id,b\n0,0\n", wrapping);  // account 1 has no slot
  // The 4 is a power of two: 2^4 = 16 slots a range, so about 500 accounts need 32 ranges, the
  // last factor of the product.
  const cpu::Grouping small{4, 64 * 8 * 32};
  for (const char* input : {"random", "wrapping", "fault"}) {
    auto balances = job::load_balances(dir / input);
    ASSERT_TRUE(balances) << balances.error().message;
    for (std::size_t chunks : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(std::string(input) + " chunks " + std::to_string(chunks));
      // The slot count comes from the balances, and an account number equal to it or above is out
      // of range: "fault" has one slot, so account 1 already fails.
      const job::TierJob tier_job{dir / input / "transactions.csv", balances->size(), chunks, {}, false};
      // The shared tables with atomic adds serve as the yardstick for each of the other layouts at
      // this chunk count.
      auto shared = cpu::aggregate(tier_job, cpu::Tables::shared);
      for (auto [tables, grouping] : {std::pair{cpu::Tables::per_chunk, cpu::Grouping{}},
                                      std::pair{cpu::Tables::grouped, small},
                                      std::pair{cpu::Tables::grouped, cpu::Grouping{}},
                                      std::pair{cpu::Tables::shared_grouped, small},
                                      std::pair{cpu::Tables::shared_grouped, cpu::Grouping{}},
                                      std::pair{cpu::Tables::grouped, cpu::machine_grouping()},
                                      std::pair{cpu::Tables::shared_grouped, cpu::machine_grouping()}}) {
        SCOPED_TRACE(static_cast<int>(tables));
        auto own = cpu::aggregate(tier_job, tables, grouping);
        // Success must agree before either value is read; a failed aggregation has no tables to
        // compare.
        ASSERT_EQ(own.has_value(), shared.has_value());
        if (!own) {
          EXPECT_EQ(shared.error().message, own.error().message);
          // Later chunks of "fault" can fail on account 2 first, so naming account 1 shows that
          // the earliest fault in the file won, not the first one found.
          EXPECT_NE(own.error().message.find("account 1 is out of range"), std::string::npos) << own.error().message;
          continue;
        }
        EXPECT_EQ(shared->rows, own->rows);
        for (auto table : {&job::Totals::deposits, &job::Totals::withdrawals, &job::Totals::counts}) {
          const auto a = ((*own).*table).span();
          const auto b = ((*shared).*table).span();
          EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
        }
      }
    }
  }
  // The choice goes by the size of all chunks' own tables together.
  const std::uint64_t slot = 24;
  // At 24 bytes a slot, 2 chunks with 1000000 slots need 48,000,000 bytes and get grouped tables,
  // while 8 chunks need 192,000,000 and share them. Entries ending in + 1 are the first size past
  // a limit; the entry before each is the last one within it.
  const struct {
    std::size_t chunks;
    std::uint64_t slots;
    cpu::Tables want;
  } choices[] = {
      {2, 1000, cpu::Tables::per_chunk},
      {2, cpu::GROUPED_FROM_BYTES / slot / 2, cpu::Tables::per_chunk},
      {2, cpu::GROUPED_FROM_BYTES / slot / 2 + 1, cpu::Tables::grouped},
      {2, 1000000, cpu::Tables::grouped},
      {2, cpu::OWN_TABLES_UP_TO_BYTES / slot / 2, cpu::Tables::grouped},
      {2, cpu::OWN_TABLES_UP_TO_BYTES / slot / 2 + 1, cpu::Tables::shared_grouped},
      {8, 1000000, cpu::Tables::shared_grouped},
      {1, cpu::OWN_TABLES_UP_TO_BYTES / slot, cpu::Tables::grouped},
      {2, 20000000, cpu::Tables::shared_grouped},
      {2, std::uint64_t{1} << 32, cpu::Tables::shared_grouped},
      {2, (std::uint64_t{1} << 32) + 1, cpu::Tables::shared},
      {8, std::uint64_t{1} << 62, cpu::Tables::shared},
  };
  // The last choice guards against overflow: 8 * 24 * 2^62 is a multiple of 2^64, so a plain
  // 64-bit product would be 0 and pick the layout meant for the smallest tables.
  for (const auto& c : choices) {
    EXPECT_EQ(cpu::table_choice(c.chunks, c.slots), c.want) << c.chunks << " chunks, " << c.slots << " slots";
  }
}

TEST(CpuTier, ArithmeticAndLayoutEdges) {
  struct Case {
    const char* name;
    std::string balances;
    std::string transactions;
    std::string summary;
  };
  // The kind case reads only the first byte: "Deposit" counts as a deposit, while "deposit" and
  // "X" both fall to withdrawals, 2 + 4 = 6, leaving 1 - 6 = -5. The wrapping case adds 1 to 2^63
  // - 1 and prints the sum as signed, giving -2^63. A row with an extra field is left out of the
  // count as well as the sums (1 + 4 = 5, two rows), but an empty amount is a row worth 0.
  const Case cases[] = {
      {"negative ending balance", "id,b\n0,100\n", "h\n0,250,W\n", "0,0,250,1,-150\n-1,0,250,1,-150\n"},
      {"deposits wrap in 64 bits", "id,b\n0,0\n", "h\n0,9223372036854775807,D\n0,1,D\n",
       "0,-9223372036854775808,0,2,-9223372036854775808\n-1,-9223372036854775808,0,2,-9223372036854775808\n"},
      {"kind decided by its first byte", "id,b\n0,0\n", "h\n0,1,Deposit\n0,2,deposit\n0,4,X\n",
       "0,1,6,3,-5\n-1,1,6,3,-5\n"},
      {"rows of another field count skipped", "id,b\n0,0\n", "h\n0,1,D\n0,2,D,extra\n0,4,D\n",
       "0,5,0,2,5\n-1,5,0,2,5\n"},
      {"slot without a balance row", "id,b\n1,7\n", "h\n1,1,D\n", "0,0,0,0,0\n1,1,0,1,8\n-1,1,0,1,8\n"},
      {"last line without line feed", "id,b\n0,0\n", "h\n0,3,D", "0,3,0,1,3\n-1,3,0,1,3\n"},
      {"amounts 0012 and empty", "id,b\n0,0\n", "h\n0,0012,D\n0,,D\n", "0,12,0,2,12\n-1,12,0,2,12\n"},
  };
  const std::string header = "ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_job(dir / "in", c.balances, c.transactions);
    auto r = run_cpu(dir / "in", dir / "out", 1);
    ASSERT_TRUE(r.result) << r.result.error().message;
    EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), header + c.summary);
  }
}

// A failed result does not mean an empty output directory here: both reports are written with zero
// totals before the error is returned, and only the timing line is held back.
TEST(CpuTier, NoRowsWritesTheReportsThenFails) {
  struct Case {
    const char* name;
    std::string balances;
    std::string transactions;
    std::string finals;
    std::string summary_rows;
  };
  // Without slots the summary is just its header and the total line. A transactions file of no
  // bytes, so without even a header, gives the same outcome as one with a header alone.
  const Case cases[] = {
      {"no slots, no rows", "id,b\n", "h\n", "ACCOUNT_ID,BALANCE_CENTS\n", "-1,0,0,0,0\n"},
      {"header only", "id,b\n0,5\n", "h\n", "ACCOUNT_ID,BALANCE_CENTS\n0,5\n", "0,0,0,0,5\n-1,0,0,0,5\n"},
      {"empty file", "id,b\n0,5\n", "", "ACCOUNT_ID,BALANCE_CENTS\n0,5\n", "0,0,0,0,5\n-1,0,0,0,5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_job(dir / "in", c.balances, c.transactions);
    auto r = run_cpu(dir / "in", dir / "out");
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, "no rows parsed");
    EXPECT_EQ(r.console, "");
    EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), c.finals);
    EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"),
              "ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n" + c.summary_rows);
  }
}

TEST(CpuTier, RowsTheJobCannotAggregateEndItBeforeAnyReport) {
  struct Case {
    const char* name;
    std::string transactions;
    std::size_t chunks;
    std::string message;
  };
  const Case cases[] = {
      {"account without a slot", "h\n0,1,D\n2,1,D\n", 1,
       "transactions.csv line 3: account 2 is out of range (balances.csv has 2 account slots)"},
      {"two fields", "h\n0,1\n1,1\n", 1, "transactions.csv line 2: expected 3 fields, found 2"},
      {"empty kind", "h\n\n0,1,\n", 1, "transactions.csv line 3: empty transaction type"},
      {"quoted empty kind", "h\n0,1,\"\"\n", 1, "transactions.csv line 2: empty transaction type"},
      // Both chunks fail; the lower chunk's row is the one reported.
      {"lowest chunk wins", "h\n0,1,D\n9,1,D\n0,1,D\n0,1,D\n0,1,D\n8,1,D\n", 2,
       "transactions.csv line 3: account 9 is out of range (balances.csv has 2 account slots)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_job(dir / "in", "id,b\n0,0\n1,0\n", c.transactions);
    auto r = run_cpu(dir / "in", dir / "out", c.chunks);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, c.message);
    // The output directory is created before the rows are read, so it exists even after a failure;
    // the reports wait until the aggregation has succeeded.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "final_balances.csv"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "summary_report.csv"));
  }
}

TEST(CpuTier, ReplacesEarlierReports) {
  TempDir dir;
  write_job(dir / "in", "id,b\n0,1\n", "h\n0,1,D\n");
  // The old files are much longer than the new reports, so writing over them without truncating
  // would leave x's at the end.
  testing_support::write_file(dir / "out" / "final_balances.csv", std::string(1000, 'x'));
  testing_support::write_file(dir / "out" / "summary_report.csv", std::string(1000, 'x'));
  ASSERT_TRUE(run_cpu(dir / "in", dir / "out").result);
  // The opening balance 1 plus the deposit of 1.
  EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), "ACCOUNT_ID,BALANCE_CENTS\n0,2\n");
}

TEST(CpuTier, OperatingSystemErrors) {
  TempDir dir;
  write_job(dir / "in", "id,b\n0,1\n", "h\n0,1,D\n");
  {
    SCOPED_TRACE("missing balances: output directory created, nothing else");
    // The output path is two levels deep, so its missing parent has to be created as well.
    auto r = run_cpu(dir / "nowhere", dir / "a" / "b");
    ASSERT_FALSE(r.result);
    // Errors from the operating system come out of the job without a path, unlike the faults in
    // rows, which name file and line.
    EXPECT_EQ(r.result.error().message, "No such file or directory (os error 2)");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "a" / "b"));
  }
  {
    SCOPED_TRACE("output path is a file");
    testing_support::write_file(dir / "file", "x");
    auto r = run_cpu(dir / "in", dir / "file");
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, "File exists (os error 17)");
  }
  {
    SCOPED_TRACE("a report that cannot be written in full is an error");
    // The balances report takes 25 + 4 = 29 bytes and fits under 40, while the summary's header
    // alone takes 69. The failure therefore comes from the second report.
    testing_support::FileSizeLimit cap(40);
    auto r = run_cpu(dir / "in", dir / "full");
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, "File too large (os error 27)");
  }
}

}  // namespace

namespace {

using testing_support::strict_case_line;
using testing_support::strict_cases;
using testing_support::strict_transactions;
using testing_support::STRICT_BALANCES;

// Here the chunk count is required, since each strict test checks that it makes no difference.
Run run_cpu_strict(const std::filesystem::path& in, const std::filesystem::path& out, std::size_t chunks) {
  return testing_support::capture_console([&](const common::Console& console) {
    return cpu::run(in, out, console, job::RunOptions{chunks, true});
  });
}

// Reports of an earlier run, which a refused run must leave as they are.
const std::string OLD_FINALS = "ACCOUNT_ID,BALANCE_CENTS\n0,1\n";
const std::string OLD_SUMMARY = "ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n-1,0,0,0,1\n";

void write_old_reports(const std::filesystem::path& out) {
  testing_support::write_file(out / "final_balances.csv", OLD_FINALS);
  testing_support::write_file(out / "summary_report.csv", OLD_SUMMARY);
}

TEST(CpuTierStrict, RefusesTheFirstMalformedRowAndKeepsEarlierReports) {
  for (const auto& c : strict_cases()) {
    // Each bad row is tried at two places in the file, so that with several chunks it need not
    // fall to the same one.
    for (bool late : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (late ? ", late" : ", early"));
      TempDir dir;
      const std::string transactions = strict_transactions(c.row, late);
      write_job(dir / "in", STRICT_BALANCES, transactions);
      const std::string where = "transactions.csv line " + std::to_string(strict_case_line(late)) + ": ";
      for (std::size_t chunks : {1u, 4u, 8u}) {
        SCOPED_TRACE(chunks);
        // Written anew for each chunk count, so a run that damaged the reports cannot affect the
        // check of the next.
        write_old_reports(dir / "out");
        auto r = run_cpu_strict(dir / "in", dir / "out", chunks);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().message, where + c.fault);
        EXPECT_EQ(r.console, "");
        EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), OLD_FINALS);
        EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), OLD_SUMMARY);
      }
      // The lenient rules read the same file as they always have: like the
      // file with the row as they read it (or without it), or with the same
      // error as before.
      auto lenient = run_cpu(dir / "in", dir / "lenient", 1);
      // A non-empty `lenient_fault` means that the lenient rules reject this row too, with a
      // message of their own at the same line.
      if (!c.lenient_fault.empty()) {
        ASSERT_FALSE(lenient.result);
        EXPECT_EQ(lenient.result.error().message, where + c.lenient_fault);
        continue;
      }
      ASSERT_TRUE(lenient.result) << lenient.result.error().message;
      std::string same = strict_transactions(c.lenient_row, late);
      // An empty `lenient_row` means the row is skipped, and putting it in leaves a blank line.
      // Erasing one of the two line feeds removes that line as well; without a blank line to find,
      // erase would throw.
      if (c.lenient_row.empty()) same.erase(same.find("\n\n"), 1);
      write_job(dir / "same", STRICT_BALANCES, same);
      ASSERT_TRUE(run_cpu(dir / "same", dir / "same-out", 1).result);
      // Comparing with a second lenient run keeps expected totals out of the case table: a case
      // states only how its row is read.
      EXPECT_EQ(read_file(dir / "lenient" / "summary_report.csv"), read_file(dir / "same-out" / "summary_report.csv"));
      EXPECT_EQ(read_file(dir / "lenient" / "final_balances.csv"), read_file(dir / "same-out" / "final_balances.csv"));
    }
  }
}

TEST(CpuTierStrict, FileOrderDecidesWhichFaultIsReported) {
  struct Case {
    const char* name;
    std::string balances;
    std::string transactions;
    std::string message;
  };
  const Case cases[] = {
      {"balances before transactions", "id,bal\n0,1\n0,2\n", "h\n1,x,D\n",
       "balances.csv line 3: account id \"0\" already appeared on line 2"},
      {"a data-like first line before a bad row", "id,bal\n0,1\n", "0,5,D\n0,5,X\n",
       "transactions.csv line 1: \"0,5,D\" looks like a transaction, but the first line is skipped as the header"},
      {"the first data row fixes the field count", "id,bal\n0,1\n", "h\n0,5,D,x\n0,5,D\n0,5,D,y\n",
       "transactions.csv line 3: expected 4 fields like the first data row, found 3: \"0,5,D\""},
      {"fewer than three fields everywhere", "id,bal\n0,1\n", "h\n0,5\n0,6\n",
       "transactions.csv line 2: expected at least 3 fields, found 2: \"0,5\""},
      {"the first of two faults", STRICT_BALANCES, strict_transactions("0,5,d", false) + "0,-1,W\n",
       "transactions.csv line 3: kind \"d\" does not start with D or W"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_job(dir / "in", c.balances, c.transactions);
    for (std::size_t chunks : {1u, 2u, 8u}) {
      SCOPED_TRACE(chunks);
      auto r = run_cpu_strict(dir / "in", dir / "out", chunks);
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().message, c.message);
      EXPECT_FALSE(std::filesystem::exists(dir / "out" / "summary_report.csv"));
    }
  }
}

TEST(CpuTierStrict, WellFormedInputGivesTheDefaultReports) {
  TempDir dir;
  testing_support::generate_job(dir / "in", 300, 20000, 3);
  // The lenient run is made once, with 3 chunks, and stands as the reference for each strict chunk
  // count.
  ASSERT_TRUE(run_cpu(dir / "in", dir / "default", 3).result);
  for (std::size_t chunks : {1u, 3u, 8u}) {
    SCOPED_TRACE(chunks);
    auto r = run_cpu_strict(dir / "in", dir / "strict", chunks);
    ASSERT_TRUE(r.result) << r.result.error().message;
    EXPECT_EQ(read_file(dir / "strict" / "final_balances.csv"), read_file(dir / "default" / "final_balances.csv"));
    EXPECT_EQ(read_file(dir / "strict" / "summary_report.csv"), read_file(dir / "default" / "summary_report.csv"));
  }
}

}  // namespace

namespace {

using testing_support::strict_file_cases;

TEST(CpuTierStrict, RefusesTheSameInputsOnOneAndTwoChunks) {
  for (const auto& c : strict_file_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_job(dir / "in", c.balances, c.transactions);
    for (std::size_t chunks : {1u, 2u}) {
      SCOPED_TRACE(chunks);
      // Puts the earlier reports back before each run, so finding them unchanged says something
      // about this chunk count alone.
      write_old_reports(dir / "out");
      auto r = run_cpu_strict(dir / "in", dir / "out", chunks);
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().message, c.message);
      EXPECT_EQ(r.console, "");
      EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), OLD_SUMMARY);
    }
  }
}

TEST(CpuTierStrict, TheQuotedLineBreakCaseCutsTwoChunksInsideTheQuotes) {
  // The case above is only worth its name while a chunk start falls just
  // past the line feed inside the quotes.
  TempDir dir;
  // The 60 letters make this row long enough for the middle of the file to fall inside it, ahead
  // of the quoted line feed.
  const std::string row = "1,5,D,\"" + std::string(60, 'a') + "\nb\"";
  const std::string t = testing_support::quoted_break_transactions(row);
  testing_support::write_file(dir / "t.csv", t);
  auto starts = job::chunk_starts(dir / "t.csv", 2);
  ASSERT_TRUE(starts);
  // The second chunk starts just after the first line feed past the cut. In the row that line feed
  // is at index 7 + 60 = 67, so the chunk begins at 68, on the `b` before the closing quote.
  EXPECT_EQ((*starts)[1], t.find(row) + row.find('\n') + 1);
}

TEST(CpuTier, AByteOrderMarkBeforeTheHeadersChangesNoReport) {
  struct Case {
    const char* name;
    std::string balances;
    std::string transactions;
  };
  // The quoted header is the telling case: with the mark in front, the quote is no longer the
  // first byte of its field, so unless the mark is dropped first, the comma inside the quotes
  // would split the field.
  const Case cases[] = {
      {"plain headers", "id,bal\n0,5\n1,500\n2,-0\n", "acct,amt,kind\n1,200,D\n2,100,W\n1,50,W\n"},
      {"a quoted header field holding a comma", "\"id,x\",bal\n0,5\n1,500\n", "\"a,b\",amt,kind\n1,200,D\n0,3,W\n"},
      {"crlf", "id,bal\r\n0,5\r\n1,500\r\n", "acct,amt,kind\r\n1,200,D\r\n0,3,W\r\n"},
  };
  const std::string bom = "\xEF\xBB\xBF";
  for (const auto& c : cases) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? ", strict" : ", lenient"));
      TempDir dir;
      write_job(dir / "plain", c.balances, c.transactions);
      write_job(dir / "bom", bom + c.balances, bom + c.transactions);
      for (const char* name : {"plain", "bom"}) {
        auto r = testing_support::capture_console([&](const common::Console& console) {
          return cpu::run(dir / name, dir / (std::string(name) + "-out"), console, job::RunOptions{2, strict});
        });
        ASSERT_TRUE(r.result) << name << ": " << r.result.error().message;
      }
      EXPECT_EQ(read_file(dir / "bom-out" / "final_balances.csv"), read_file(dir / "plain-out" / "final_balances.csv"));
      EXPECT_EQ(read_file(dir / "bom-out" / "summary_report.csv"), read_file(dir / "plain-out" / "summary_report.csv"));
    }
  }
}

}  // namespace

namespace {

// A cpu run's timing and warning lines, each through its own stream.
struct Lines {
  common::Result<void> result;
  std::string console;
  std::string warnings;
};

// Takes over the stream and closes it, so it can be called once per stream. The rewind is needed
// because writing left the position at the end, and C requires a repositioning between writing to
// a stream and reading it.
std::string drain(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

Lines run_cpu_lines(const std::filesystem::path& in, const std::filesystem::path& out, std::size_t chunks) {
  std::FILE* console = std::tmpfile();
  std::FILE* warnings = std::tmpfile();
  // The job runs to its end here, before either stream is drained; the two texts are filled in
  // afterwards.
  Lines r{cpu::run(in, out, common::Console{console, warnings}, job::RunOptions{chunks, false}), "", ""};
  r.console = drain(console);
  r.warnings = drain(warnings);
  return r;
}

// 40 rows of three fields after the header, with `bad` rows put in place
// of the rows on the given lines.
std::string with_rows_at(const std::map<int, std::string>& bad) {
  std::string t = "acct,amt,kind\n";
  for (int line = 2; line < 42; ++line) {
    auto it = bad.find(line);
    t += (it != bad.end() ? it->second : std::to_string(line % 3) + "," + std::to_string(line) + ",D") + "\n";
  }
  return t;
}

TEST(CpuTier, SaysOnceHowManyRowsItSkippedAndWhereTheFirstWas) {
  struct Case {
    const char* name;
    std::map<int, std::string> bad;
    std::string warning;  // empty: none
  };
  // Four kinds of refusal are mixed in the third case: an extra field, a byte that is not UTF-8, a
  // missing field, and a quoted row with an extra empty field. The count must be summed over the
  // chunks, and the line given must be that of the whole file, not of the chunk. A single row gets
  // the singular wording without "the first".
  const Case cases[] = {
      {"a clean file", {}, ""},
      {"one row", {{30, "1,5,D,x"}}, "warning: skipped 1 row of transactions.csv (at line 30) that --strict refuses\n"},
      {"rows in several chunks",
       {{7, "1,5,D,extra"}, {20, "1,5,D\xff"}, {33, "1,5"}, {40, "2,\"7\",W,\"\""}},
       "warning: skipped 4 rows of transactions.csv (the first at line 7) that --strict refuses\n"},
      {"the first row a late one", {{39, "1"}},
       "warning: skipped 1 row of transactions.csv (at line 39) that --strict refuses\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_job(dir / "in", "id,bal\n0,0\n1,0\n2,0\n", with_rows_at(c.bad));
    for (std::size_t chunks : {1u, 2u, 4u}) {
      SCOPED_TRACE(chunks);
      auto r = run_cpu_lines(dir / "in", dir / "out", chunks);
      ASSERT_TRUE(r.result) << r.result.error().message;
      EXPECT_EQ(r.warnings, c.warning);
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(r.console.rfind("cpu: " + std::to_string(chunks) + " threads, read+agg ", 0), 0u) << r.console;
      // Exactly one line shows that the warning went to its own stream and did not mix with the
      // timing.
      EXPECT_EQ(std::count(r.console.begin(), r.console.end(), '\n'), 1);
    }
  }
}

TEST(CpuTier, SaysWhatItSkippedEvenWhenNoRowIsLeft) {
  TempDir dir;
  write_job(dir / "in", "id,bal\n0,0\n", "h\n\n0,1,D\xff\n");
  auto r = run_cpu_lines(dir / "in", dir / "out", 1);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message, "no rows parsed");
  EXPECT_EQ(r.warnings, "warning: skipped 1 row of transactions.csv (at line 3) that --strict refuses\n");
  EXPECT_EQ(r.console, "");
}

}  // namespace
