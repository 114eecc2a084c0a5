/*
 * Drives the row loop over small transaction files and checks what becomes of each row: handed to
 * the callback, skipped and counted, or refused with a message that names its line. Each case
 * writes a header and its rows, plans them as a single chunk and collects what the callback
 * accepts. The collected rows are then compared with the expected ones, followed by either the
 * error or the counts. Lines are found again through line_text, which turns a byte offset into a
 * line number and has its own test at the end.
 */
#include "job/row_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/input.h"
#include "support/support.h"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

struct Row {
  std::uint64_t acct;
  std::int64_t amt;
  bool is_dep;
  bool operator==(const Row&) const = default;
};

// Enough short lines for the window scan to take some of them at once.
std::string short_lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += std::to_string(i % 5) + "," + std::to_string(i) + (i % 2 ? ",D\n" : ",W\n");
  return out;
}

std::vector<Row> short_rows(int from, int to) {
  std::vector<Row> out;
  for (int i = from; i < to; ++i) out.push_back({static_cast<std::uint64_t>(i % 5), i, i % 2 == 1});
  return out;
}

// STRICT has to agree with the strict flag inside rules; the caller picks the instantiation from
// the same case field.
template <bool STRICT>
common::Result<job::ChunkRows> read_rows(const std::filesystem::path& path, const job::RowRules& rules,
                                         std::vector<Row>& taken, std::size_t stop_at) {
  auto plan = job::plan_chunks(path, 1);
  if (!plan) return std::unexpected(plan.error());
  return job::for_each_row<STRICT>(*plan, 0, rules, [&](const job::Transaction& t) {
    // The refusal comes before the push, so the row that triggers the stop is neither taken nor
    // counted.
    if (taken.size() == stop_at) return false;
    taken.push_back({t.acct, t.amt, t.is_dep});
    return true;
  });
}

TEST(ForEachRow, TakesCountsSkipsOrRefusesEveryRowOnce) {
  // The largest size_t, a count the vector cannot reach, so the callback accepts every row.
  constexpr std::size_t NEVER = ~std::size_t{0};
  struct Case {
    const char* name;
    std::string rows;  // after the header line
    bool strict;
    bool device;
    std::size_t stop_at;  // the callback refuses its call with this many rows taken
    std::vector<Row> taken;
    std::uint64_t skipped;
    std::string skipped_line;  // line of the first skipped record
    std::string error;
    bool stopped;
  };
  const std::string bad_middle = short_lines(0, 20) + "1,5,D,x\n" + short_lines(20, 40);
  // Lenient mode skips a wrong field count, yet an account out of range, a missing field or an
  // empty kind ends the run there too. It reads "5x" as 5 * 10 + 72 = 122. The amount 4294967296
  // is 2^32, one more than 32 bits hold, and must arrive whole under each setting. In the last
  // case the quoted record is the one the callback turns down, after 40 rows.
  const Case cases[] = {
      {"windows and lines", short_lines(0, 40) + "4,99,W\r\n3,1,D", false, false, NEVER,
       [] {
         auto r = short_rows(0, 40);
         r.push_back({4, 99, false});
         r.push_back({3, 1, true});
         return r;
       }(),
       0, "", "", false},
      {"lenient skips a rejected record", bad_middle, false, false, NEVER, short_rows(0, 40), 1, "22", "", false},
      {"strict refuses it", bad_middle, true, false, NEVER, short_rows(0, 20), 0, "",
       "transactions.csv line 22: expected 3 fields like the first data row, found 4: \"1,5,D,x\"", false},
      {"out of range", short_lines(0, 30) + "5,1,D\n", false, false, NEVER, short_rows(0, 30), 0, "",
       "transactions.csv line 32: account 5 is out of range (balances.csv has 5 account slots)", false},
      {"few fields", "1,5\n", false, false, NEVER, {}, 0, "", "transactions.csv line 2: expected 3 fields, found 2",
       false},
      {"empty kind", "1,5,\n", false, false, NEVER, {}, 0, "", "transactions.csv line 2: empty transaction type",
       false},
      {"lenient reads a malformed amount", "1,5x,D\n", false, false, NEVER, {{1, 5 * 10 + ('x' - '0'), true}}, 0, "",
       "", false},
      {"strict refuses it", "1,5x,D\n", true, false, NEVER, {}, 0, "",
       "transactions.csv line 2: amount \"5x\" is not a string of digits 0-9", false},
      {"a kind that strict refuses", "1,5,X\n", true, false, NEVER, {}, 0, "",
       "transactions.csv line 2: kind \"X\" does not start with D or W", false},
      {"amount past 32 bits on the device", "1,4294967296,D\n", true, true, NEVER, {{1, 4294967296, true}}, 0, "", "",
       false},
      {"the same off the device", "1,4294967296,D\n", true, false, NEVER, {{1, 4294967296, true}}, 0, "", "", false},
      {"and in lenient device runs", "1,4294967296,D\n", false, true, NEVER, {{1, 4294967296, true}}, 0, "", "",
       false},
      {"stopped in a window", short_lines(0, 40), false, false, 3, short_rows(0, 3), 0, "", "", true},
      {"stopped on a line", short_lines(0, 40) + "1,\"7\",D\n" + short_lines(40, 45), true, false, 40,
       short_rows(0, 40), 0, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "transactions.csv";
    write_file(path, "account_id,amount_cents,type\n" + c.rows);
    const job::RowRules rules{5, c.strict, 3, c.device};
    std::vector<Row> taken;
    auto got = c.strict ? read_rows<true>(path, rules, taken, c.stop_at) : read_rows<false>(path, rules, taken, c.stop_at);
    // Checked before the error, because rows ahead of a refused record must still have reached the
    // callback.
    EXPECT_EQ(taken, c.taken);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->stopped, c.stopped);
    EXPECT_EQ(got->rows, c.stopped ? c.stop_at : c.taken.size());
    EXPECT_EQ(got->skipped.rows, c.skipped);
    // The offset of the first skipped record is looked at only when something was skipped.
    if (c.skipped != 0) {
      EXPECT_EQ(job::line_text(path, got->skipped.first), c.skipped_line);
    }
  }
}

TEST(LineText, NamesTheLineOfAnOffsetOrAQuestionMark) {
  TempDir dir;
  write_file(dir / "f.csv", "a\r\nb\n\nc");
  struct Case {
    std::uint64_t offset;
    const char* line;
  };
  const Case cases[] = {{0, "1"}, {2, "1"}, {3, "2"}, {5, "3"}, {6, "4"}, {7, "4"}, {100, "4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(job::line_text(dir / "f.csv", c.offset), c.line);
  }
  EXPECT_EQ(job::line_text(dir / "missing.csv", 0), "?");
}

}  // namespace
