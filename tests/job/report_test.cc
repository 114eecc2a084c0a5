#include "job/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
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
  TempDir sizes;
  ASSERT_TRUE(job::write_outputs(sizes.path(), TABLES, [] {}));
  const auto finals = fs::file_size(sizes / std::string(job::FINAL_BALANCES_CSV));
  const auto summary = fs::file_size(sizes / std::string(job::SUMMARY_REPORT_CSV));
  ASSERT_LT(finals, summary);
  // Below the first report's size both writes fail; between the two sizes
  // only the second report's does. Neither report may be replaced.
  for (const std::uint64_t limit : {finals - 1, summary - 1}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    for (std::string_view name : {job::FINAL_BALANCES_CSV, job::SUMMARY_REPORT_CSV}) {
      write_file(dir.path() / name, "previous\n");
    }
    bool called = false;
    common::Result<void> r;
    {
      testing_support::FileSizeLimit cap(limit);
      r = job::write_outputs(dir.path(), TABLES, [&] { called = true; });
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "File too large (os error 27)");
    EXPECT_FALSE(called);
    for (std::string_view name : {job::FINAL_BALANCES_CSV, job::SUMMARY_REPORT_CSV}) {
      EXPECT_EQ(read_file(dir.path() / name), "previous\n") << name;
    }
    EXPECT_EQ(entries(dir.path()).size(), 2u);
  }
}

// The rows as the report format defines them, built with the standard
// library's own conversions: the reference the fast writer must match.
struct Expected {
  std::string finals = std::string(job::FINAL_BALANCES_HEADER);
  std::string summary = std::string(job::SUMMARY_REPORT_HEADER);
};

Expected expected_reports(const job::AccountTables& t, std::uint64_t first_id = 0) {
  Expected e;
  std::uint64_t sum[4] = {};
  for (std::size_t i = 0; i < t.opening_balances.size(); ++i) {
    const std::uint64_t v[4] = {static_cast<std::uint64_t>(t.deposits[i]), static_cast<std::uint64_t>(t.withdrawals[i]),
                                static_cast<std::uint64_t>(t.counts[i]), 0};
    const std::uint64_t ending = v[0] - v[1] + static_cast<std::uint64_t>(t.opening_balances[i]);
    e.finals += std::to_string(first_id + i) + "," + std::to_string(static_cast<std::int64_t>(ending)) + "\n";
    e.summary += std::to_string(first_id + i);
    for (int c = 0; c < 3; ++c) e.summary += "," + std::to_string(static_cast<std::int64_t>(v[c]));
    e.summary += "," + std::to_string(static_cast<std::int64_t>(ending)) + "\n";
    for (int c = 0; c < 3; ++c) sum[c] += v[c];
    sum[3] += ending;
  }
  e.summary += "-1";
  for (std::uint64_t s : sum) e.summary += "," + std::to_string(static_cast<std::int64_t>(s));
  e.summary += "\n";
  return e;
}

// Tables whose values run through the number format's edges: zero, signs,
// every digit count and both 64-bit extremes, so sums wrap too.
struct MixedTables {
  std::vector<std::int64_t> columns[4];
  explicit MixedTables(std::size_t slots) {
    const std::int64_t edges[] = {0, -1, 9, 10, -100, 999999, std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min()};
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (auto& c : columns) c.resize(slots);
    for (std::size_t i = 0; i < slots; ++i) {
      for (auto& c : columns) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c[i] = (x & 3) == 0 ? edges[(x >> 2) % 8] : static_cast<std::int64_t>(x) >> (x % 64);
      }
    }
  }
  job::AccountTables tables() const { return {columns[0], columns[1], columns[2], columns[3]}; }
};

TEST(FormatRows, SlicesConcatenateToTheWholeReport) {
  const MixedTables mixed(1000);
  const auto t = mixed.tables();
  const Expected want = expected_reports(t);
  // Cuts at the ends, in the middle, empty slices and one slot at a time.
  const std::vector<std::vector<std::size_t>> cuts = {{0, 1000}, {0, 0, 1, 500, 500, 999, 1000},
                                                      {0, 333, 666, 1000}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.size());
    std::string finals(job::FINAL_BALANCES_HEADER), summary(job::SUMMARY_REPORT_HEADER);
    job::ReportSums sums;
    for (std::size_t k = 0; k + 1 < cut.size(); ++k) {
      std::string f, s;
      job::ReportSums part;
      job::format_rows(t, cut[k], cut[k + 1], f, s, part);
      finals += f;
      summary += s;
      sums.add(part);
    }
    summary += job::totals_row(sums);
    EXPECT_EQ(finals, want.finals);
    EXPECT_EQ(summary, want.summary);
  }
}

TEST(FormatRows, IdsCarryIntoLongerNumbers) {
  // Ids are counted up in place as rows go out: slices that start just
  // below a power of ten, or cross one, must carry into the extra digit,
  // up to the twentieth.
  const MixedTables mixed(40);
  const auto t = mixed.tables();
  for (std::uint64_t first_id : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{85}, std::uint64_t{999983},
                                 std::uint64_t{9999999999999999980u}, std::uint64_t{18446744073709551575u}}) {
    SCOPED_TRACE(first_id);
    const Expected want = expected_reports(t, first_id);
    for (std::size_t cut : {std::size_t{0}, std::size_t{15}, std::size_t{17}}) {
      std::string finals(job::FINAL_BALANCES_HEADER), summary(job::SUMMARY_REPORT_HEADER);
      job::ReportSums sums;
      job::format_rows(t, 0, cut, finals, summary, sums, first_id);
      job::format_rows(t, cut, 40, finals, summary, sums, first_id);
      summary += job::totals_row(sums);
      EXPECT_EQ(finals, want.finals);
      EXPECT_EQ(summary, want.summary);
    }
  }
}

TEST(MeasureRows, LengthsAndSumsMatchTheFormattedRows) {
  // The distributed run places each rank's rows at offsets from these
  // lengths, so they must be exact for every number: each side of every
  // power of ten, both signs and extremes, and ids up to twenty digits.
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> edges = {MAX, std::numeric_limits<std::int64_t>::min(), MAX - 1};
  for (std::int64_t p = 1;; p *= 10) {
    edges.insert(edges.end(), {p - 1, p, p + 1, -p, -(p - 1)});
    if (p > MAX / 10) break;
  }
  const std::vector<std::int64_t> zeros(edges.size(), 0);
  std::vector<std::int64_t> reversed(edges.rbegin(), edges.rend());
  const MixedTables mixed(40);
  const std::pair<job::AccountTables, std::vector<std::uint64_t>> cases[] = {
      // The counts and the ending run through the edges.
      {{edges, zeros, zeros, edges}, {0, 7}},
      // Deposits and withdrawals do, and their difference wraps.
      {{zeros, edges, reversed, zeros}, {90}},
      {mixed.tables(), {0, 85, 999983, 9999999999999999980u, 18446744073709551575u}},
  };
  for (const auto& [t, first_ids] : cases) {
    const std::size_t n = t.opening_balances.size();
    for (std::uint64_t first_id : first_ids) {
      SCOPED_TRACE(first_id);
      for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, n}, {n / 3, n}, {1, 1}}) {
        std::string finals, summary;
        job::ReportSums formatted, measured;
        job::format_rows(t, begin, end, finals, summary, formatted, first_id);
        const job::RowBytes bytes = job::measure_rows(t, begin, end, measured, first_id);
        EXPECT_EQ(bytes.finals, finals.size());
        EXPECT_EQ(bytes.summary, summary.size());
        EXPECT_EQ(job::totals_row(measured), job::totals_row(formatted));
      }
    }
  }
}

TEST(WriteOutputs, ManySlicesWrittenInSlotOrder) {
  // More slots than several rounds of formatting slices, with a partial
  // last slice; and the empty table, which writes headers and totals only.
  for (std::size_t slots : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 16, std::size_t{600001}}) {
    SCOPED_TRACE(slots);
    const MixedTables mixed(slots);
    const Expected want = expected_reports(mixed.tables());
    TempDir dir;
    auto r = job::write_outputs(dir.path(), mixed.tables());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(read_file(dir / "final_balances.csv") == want.finals);
    EXPECT_TRUE(read_file(dir / "summary_report.csv") == want.summary);
  }
}

TEST(ReportBytes, IsTheSizeOfBothReportsWhateverTheThreads) {
  // Below and above the size that several threads measure, with slices
  // that do not divide the table evenly.
  for (std::size_t slots : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 18, std::size_t{600001}}) {
    SCOPED_TRACE(slots);
    const MixedTables mixed(slots);
    const Expected want = expected_reports(mixed.tables());
    EXPECT_EQ(job::report_bytes(mixed.tables()), want.finals.size() + want.summary.size());
  }
}

TEST(ReportBytes, TheLeastSizeIsThatOfAllZeroTablesAndBoundsEveryOther) {
  // Across the slot counts where the ids gain a digit.
  for (std::size_t slots : {0, 1, 9, 10, 11, 99, 100, 101, 1000, 12345}) {
    SCOPED_TRACE(slots);
    const std::vector<std::int64_t> zeros(slots, 0);
    const job::AccountTables empty{zeros, zeros, zeros, zeros};
    EXPECT_EQ(job::least_report_bytes(slots), job::report_bytes(empty));
    const MixedTables mixed(slots);
    EXPECT_LE(job::least_report_bytes(slots), job::report_bytes(mixed.tables()));
  }
  // 2^31 + 1 slots, the reports of a one-row balances.csv naming id 2^31:
  // ids of 1 to 10 digits, 12 more bytes each, and the fixed lines.
  std::uint64_t ids = 0;
  for (std::uint64_t d = 1, low = 0, high = 10; low < (std::uint64_t{1} << 31) + 1; ++d, low = high, high *= 10) {
    ids += d * (std::min<std::uint64_t>(high, (std::uint64_t{1} << 31) + 1) - low);
  }
  EXPECT_EQ(job::least_report_bytes((std::uint64_t{1} << 31) + 1),
            25 + 69 + 11 + 2 * ids + 12 * ((std::uint64_t{1} << 31) + 1));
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

namespace {

// A claimed directory held open stays the one the run writes into: its
// path swapped for a link to another directory sends no file there, lock
// and temporaries included.
TEST(WriteOutputs, AHeldDirectoryKeepsTheReportsWhereverItsPathComesToLead) {
  TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  auto out = common::open_dir(dir / "out");
  ASSERT_TRUE(out);
  fs::rename(dir / "out", dir / "out.held");
  fs::create_directory_symlink(dir / "elsewhere", dir / "out");
  {
    auto lock = job::claim_output_dir(*out, common::LockFile::always);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(entries(dir / "out.held"), std::vector<std::string>{std::string(common::LOCK_FILE)});
    auto r = job::write_outputs(*out, TABLES);
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(read_file(dir / "out.held" / "final_balances.csv"), FINALS);
  EXPECT_EQ(entries(dir / "out.held"), (std::vector<std::string>{"final_balances.csv", "summary_report.csv"}));
  EXPECT_EQ(entries(dir / "elsewhere"), std::vector<std::string>{});
}

}  // namespace
