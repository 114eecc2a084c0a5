/*
 * Checks strict reading of job input against the lenient reading, from single balance fields to
 * the totals of a report. Balances are loaded as a table from a small file, while transactions
 * pass through a BatchStream set up from a chunk plan, a slot count and, in strict runs, a field
 * count. The stream has to be drained before its row count, error, high parts or skipped rows are
 * read. Error texts are compared whole, and repeating a case with several chunk counts shows that
 * the split changes neither the row named nor its line number.
 */
#include "job/strict.h"

#include <gtest/gtest.h>

#include <string>

#include "job/job.h"
#include "job/stream.h"
#include "support/strict_cases.h"
#include "support/support.h"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Loads the same balances.csv twice. The strict load has to fail in each case, while the lenient
// one either fails with its own text or gives a table whose length, the largest id plus one, and
// one slot are compared.
TEST(StrictBalances, RefusesMalformedRowsThatTheLenientRulesRead) {
  struct Case {
    const char* name;
    std::string content;
    std::string strict;  // the strict run's error
    // The lenient run: its error, or (when empty) the table's length and
    // the value of one slot.
    std::string lenient_error;
    std::size_t slots;
    std::size_t slot;
    std::int64_t value;
  };
  // The lenient values follow from taking each byte as the digit byte - '0' in 8 bits and letting
  // the number wrap in 64. In 1.5 the point becomes 46 - 48 = 254, so (1 * 10 + 254) * 10 + 5 =
  // 2645; a lone minus is 253, and the id ':' is 10. Twenty nines give 10^20 - 1 - 5 * 2^64 =
  // 7766279631452241919.
  const Case cases[] = {
      {"one field more than the header", "id,bal\n1,2\n3,4,5\n",
       "balances.csv line 3: expected 2 fields as in the header, found 3: \"3,4,5\"",
       "CSV error: record 2 (line: 3, byte: 11): found record with 3 fields, but the previous record has 2 fields", 0,
       0, 0},
      {"one field fewer than the header, first row", "id,bal\n7\n1,2\n",
       "balances.csv line 2: expected 2 fields as in the header, found 1: \"7\"",
       "CSV error: record 1 (line: 2, byte: 7): found record with 1 fields, but the previous record has 2 fields", 0, 0,
       0},
      {"fewer than two fields", "id\n5\n", "balances.csv line 2: expected at least 2 fields, found 1: \"5\"",
       "balances.csv line 2: expected 2 fields, found 1", 0, 0, 0},
      {"empty id", "id,bal\n1,1\n,5\n", "balances.csv line 3: account id is empty", "", 2, 0, 5},
      {"id with a non-digit", "id,bal\n:,5\n", "balances.csv line 2: account id \":\" is not a string of digits 0-9",
       "", 11, 10, 5},
      {"id past 63 bits", "id,bal\n9223372036854775808,5\n",
       "balances.csv line 2: account id \"9223372036854775808\" does not fit in 63 bits",
       "balances.csv line 2: account id 9223372036854775808 is too large: its account tables cannot be allocated", 0, 0,
       0},
      {"id too large for the tables", "id,bal\n1099511627776,1\n",
       "balances.csv line 2: account id 1099511627776 is too large: its account tables cannot be allocated",
       "balances.csv line 2: account id 1099511627776 is too large: its account tables cannot be allocated", 0, 0, 0},
      {"balance with a point", "id,bal\n0,1.5\n",
       "balances.csv line 2: balance \"1.5\" is not an optional - followed by digits 0-9", "", 1, 0, 2645},
      {"balance with a blank", "id,bal\n0, 7\n",
       "balances.csv line 2: balance \" 7\" is not an optional - followed by digits 0-9", "", 1, 0, 2407},
      {"minus sign alone", "id,bal\n0,-\n",
       "balances.csv line 2: balance \"-\" is not an optional - followed by digits 0-9", "", 1, 0, 253},
      {"empty balance", "id,bal\n0,\n", "balances.csv line 2: balance is empty", "", 1, 0, 0},
      {"balance past 63 bits", "id,bal\n0,99999999999999999999\n",
       "balances.csv line 2: balance \"99999999999999999999\" does not fit in 63 bits", "", 1, 0,
       7766279631452241919},
      {"negative balance of magnitude 2^63", "id,bal\n0,-9223372036854775808\n",
       "balances.csv line 2: balance \"-9223372036854775808\" does not fit in 63 bits", "", 1, 0,
       -6427310135063347200},
      {"repeated id", "id,bal\n1,5\n2,6\n1,7\n", "balances.csv line 4: account id \"1\" already appeared on line 2",
       "", 3, 1, 7},
      {"repeated id with a leading zero, crlf", "id,bal\r\n1,5\r\n\r\n01,7\r\n",
       "balances.csv line 4: account id \"01\" already appeared on line 2", "", 2, 1, 7},
      {"control byte in the id", "id,bal\n1\x01,5\n",
       "balances.csv line 2: account id \"1\\x01\" is not a string of digits 0-9", "", 220, 219, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "balances.csv", c.content);
    auto strict = job::load_balances(dir.path(), true);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message, c.strict);
    auto lenient = job::load_balances(dir.path());
    // An empty lenient_error stands for success; the cases that fail leave slots, slot and value
    // at 0, unread.
    if (!c.lenient_error.empty()) {
      ASSERT_FALSE(lenient);
      EXPECT_EQ(lenient.error().message, c.lenient_error);
    } else {
      ASSERT_TRUE(lenient) << lenient.error().message;
      ASSERT_EQ(lenient->size(), c.slots);
      EXPECT_EQ((*lenient)[c.slot], c.value);
    }
  }
}

using testing_support::strict_case_line;
using testing_support::strict_cases;
using testing_support::strict_transactions;

// Streams transactions.csv in `dir` as the device tiers do, in strict mode;
// the parsed row count or the stream's error.
common::Result<std::uint64_t> stream_strict(const TempDir& dir, std::size_t chunks, std::uint64_t slots) {
  const auto path = dir / "transactions.csv";
  auto plan = job::plan_chunks(path, chunks);
  if (!plan) return std::unexpected(plan.error());
  auto fields = job::strict_fields(path);
  if (!fields) return std::unexpected(fields.error());
  job::StreamJob sj;
  sj.plan = std::move(*plan);
  sj.slots = slots;
  sj.batch_rows = 8;
  sj.strict = true;
  // Taken from the file as a whole, since a chunk past the first does not hold the header line.
  sj.fields = *fields;
  job::BatchStream stream(std::move(sj));
  while (auto batch = stream.next()) stream.recycle(std::move(*batch));
  // The loop ends when next() has no batch, which does not tell a complete read from a refused
  // row. finish() does, with the row count or the error.
  return stream.finish();
}

// The bad row sits near the start or further down, so it can fall into different chunks. The line
// reported must still count from the top of the file, which a reader starting in mid-file cannot
// know from its own chunk.
TEST(StrictStream, RefusesTheFirstMalformedRowWhateverTheChunkCount) {
  for (const auto& c : strict_cases()) {
    for (bool late : {false, true}) {
      for (std::size_t chunks : {1, 4, 8}) {
        SCOPED_TRACE(std::string(c.name) + (late ? ", late" : ", early") + ", " + std::to_string(chunks) + " chunks");
        TempDir dir;
        write_file(dir / "transactions.csv", strict_transactions(c.row, late));
        auto rows = stream_strict(dir, chunks, 12);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message,
                  "transactions.csv line " + std::to_string(strict_case_line(late)) + ": " + c.fault);
      }
    }
  }
}

// The account column keeps the deposit flag in the same 32-bit word as the id, which leaves 31
// bits: 2147483647 goes through and 2147483648 does not.
TEST(StrictStream, RefusesOnlyIdsPastTheDeviceIdColumn) {
  struct Case {
    const char* name;
    std::string row;
    // Larger than the row's id, so that the slot count is not what refuses it.
    std::uint64_t slots;
    std::string fault;  // empty when the row fits
  };
  const Case cases[] = {
      // Amounts of any width reach the device exactly (job::HighParts).
      {"largest 32-bit amount", "1,4294967295,D", 12, ""},
      {"amount of 2^32", "1,4294967296,D", 12, ""},
      {"amount of five billion", "1,5000000000,W", 12, ""},
      {"largest strict amount", "1,9223372036854775807,W", 12, ""},
      {"largest account id", "2147483647,1,D", 2147483648ULL, ""},
      {"account id of 2^31", "2147483648,1,D", 4294967296ULL,
       "account id \"2147483648\" is 2^31 or more, past the device's 32-bit column"},
  };
  for (const auto& c : cases) {
    for (bool late : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (late ? ", late" : ", early"));
      TempDir dir;
      write_file(dir / "transactions.csv", strict_transactions(c.row, late));
      auto rows = stream_strict(dir, 4, c.slots);
      if (c.fault.empty()) {
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(*rows, 35u);  // 34 good rows and this one
      } else {
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message, "transactions.csv line " + std::to_string(strict_case_line(late)) + ": " + c.fault);
      }
    }
  }
}

// Amounts past 32 bits: the batches carry their low words and the stream
// their high parts per account and side, so that the device totals plus
// high * 2^32 are the exact sums, wrapping in 64 bits or, in strict runs,
// stopping at 2^63 as the cpu tier's do.
TEST(StreamHighParts, CompleteTheDeviceTotalsExactly) {
  // The weight of a high part: 5000000000 splits into high 1 and low word 705032704.
  constexpr std::uint64_t TWO_32 = std::uint64_t{1} << 32;
  struct Case {
    const char* name;
    std::string rows;
    bool strict;
    std::vector<std::int64_t> deposits, withdrawals;  // slots 0..2 once the high parts are added
  };
  const std::int64_t near = 9223372036854775807;  // 2^63 - 1
  // Slot 2 of the second case gets low words 3 and 1 and high part 2, so 4 + 2 * 2^32 =
  // 8589934596. Three times 2^63 - 1 wraps to 2^63 - 3. In the strict case 2^63 - 1 plus 2 stays
  // at 2^63, which a signed column shows as its lowest value.
  const Case cases[] = {
      {"no amount past 32 bits", "0,4294967295,D\n1,7,W\n", false, {4294967295, 0, 0}, {0, 7, 0}},
      {"deposits and withdrawals apart", "0,5000000000,D\n0,4294967296,W\n2,3,D\n2,8589934593,D\n", false,
       {5000000000, 0, 8589934596}, {4294967296, 0, 0}},
      {"sums past 2^64 wrap", "1,9223372036854775807,W\n1,9223372036854775807,W\n1,9223372036854775807,W\n",
       false, {0, 0, 0}, {0, static_cast<std::int64_t>(3 * static_cast<std::uint64_t>(near)), 0}},
      {"strict sums stop at 2^63", "1,9223372036854775807,W\n1,2,W\n", true, {0, 0, 0},
       {0, static_cast<std::int64_t>(std::uint64_t{1} << 63), 0}},
      {"strict sums below 2^63 stay exact", "1,9223372036854775807,W\n", true, {0, 0, 0}, {0, near, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "transactions.csv", "a,b,c\n" + c.rows);
    job::StreamJob sj;
    sj.plan = *job::plan_chunks(dir / "transactions.csv", 2);
    sj.slots = 3;
    sj.batch_rows = 2;
    sj.strict = c.strict;
    sj.fields = 3;
    job::BatchStream stream(std::move(sj));
    // What the device would sum: the low words, in 64 bits.
    auto totals = job::zeroed_totals(3);
    ASSERT_TRUE(totals);
    // Plays the device: the flag bit in acct picks the side, the other bits are the slot, and amt
    // is the low 32 bits of the amount.
    auto rows = stream.consume([&](const job::ColumnBatch& batch) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::uint32_t a = batch.acct[i] & ~job::DEPOSIT_FLAG;
        auto& side = (batch.acct[i] & job::DEPOSIT_FLAG) != 0 ? totals->deposits : totals->withdrawals;
        // Added as unsigned, so that passing 2^63 wraps; signed overflow would be undefined.
        side[a] = static_cast<std::int64_t>(static_cast<std::uint64_t>(side[a]) + batch.amt[i]);
      }
      return common::Result<void>{};
    });
    ASSERT_TRUE(rows) << rows.error().message;
    // Has to follow consume(), which gathers the high parts as it reads, and to run once, since it
    // adds to the totals in place.
    job::add_high_parts(*totals, stream.high_parts(), c.strict);
    EXPECT_EQ(std::vector<std::int64_t>(totals->deposits.span().begin(), totals->deposits.span().end()), c.deposits);
    EXPECT_EQ(std::vector<std::int64_t>(totals->withdrawals.span().begin(), totals->withdrawals.span().end()),
              c.withdrawals);
    // Strict runs also sum every amount, for the frame's check past 2^64.
    const job::AmountSum sum = stream.amounts();
    // In the one-row strict case the low word alone is 4294967295, below 2^32, so the lower bound
    // shows that whole amounts are summed. Both strict totals, 2^63 + 1 at most, fit in the low
    // half.
    if (c.strict) {
      EXPECT_EQ(sum.high, 0u);
      EXPECT_GT(sum.low, TWO_32);
    } else {
      EXPECT_EQ(sum.low, 0u);
    }
  }
}

TEST(StrictStream, ReportsTheEarliestOfSeveralFaults) {
  // Faults in the first and the last chunk: the first in file order wins.
  TempDir dir;
  std::string t = strict_transactions("1,5,X", false);
  t += "1,x,D\n";
  write_file(dir / "transactions.csv", t);
  for (std::size_t chunks : {1, 2, 4, 8}) {
    SCOPED_TRACE(chunks);
    auto rows = stream_strict(dir, chunks, 12);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message, "transactions.csv line 3: kind \"X\" does not start with D or W");
  }
}

}  // namespace

namespace {

TEST(StrictStream, RefusesTheSameTransactionsOnOneAndTwoChunks) {
  for (const auto& c : testing_support::strict_file_cases()) {
    // The helper reads transactions.csv alone, so the other cases cannot be checked through it.
    if (!c.transactions_only) continue;
    for (std::size_t chunks : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(chunks) + " chunks");
      TempDir dir;
      write_file(dir / "transactions.csv", c.transactions);
      auto rows = stream_strict(dir, chunks, 4);
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message, c.message);
    }
  }
}

// Runs two checks in order: check_report_rows goes over the slots and gathers their sums, then
// check_report_sums judges the totals row from them. The 10 passed along is the number of the
// first slot, so index 2 is named account slot 12.
TEST(StrictReports, RefusesValuesPastTheSigned64BitNumbers) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::vector<std::int64_t> opening, deposits, withdrawals, counts;
    std::string error;  // empty: fits
  };
  // A sum that reached 2^63 shows as negative in a signed column, hence MIN and the count of -1.
  // Slots are judged in order, so the withdrawals of slot 10 are named before the deposits of slot
  // 11. An ending balance is opening + deposits - withdrawals: MIN + 1 - 1 still fits, MIN - 1
  // does not. In the totals cases the rows fit one by one and their sum does not, as with MAX + 1.
  const Case cases[] = {
      {"the largest values", {MIN + 1, MAX}, {MAX, 0}, {0, 0}, {MAX, 0}, ""},
      {"the lowest ending balance", {MIN + 1, 0}, {0, 0}, {1, 0}, {1, 0}, ""},
      {"deposits that reached 2^63", {0, 0, 0}, {0, 0, MIN}, {0, 0, 0}, {0, 0, 1}, "account slot 12: deposits pass 2^63 cents"},
      {"withdrawals before a later slot's deposits", {0, 0}, {0, MIN}, {MIN, 0}, {1, 1}, "account slot 10: withdrawals pass 2^63 cents"},
      {"count", {0}, {0}, {0}, {-1}, "account slot 10: transaction count passes 2^63"},
      {"ending balance above", {MAX}, {1}, {0}, {1}, "account slot 10: ending balance does not fit in 64 bits"},
      {"ending balance below", {MIN}, {0}, {1}, {1}, "account slot 10: ending balance does not fit in 64 bits"},
      {"deposits of the totals row", {0, 0}, {MAX, 1}, {0, 0}, {1, 1}, "totals row: deposits pass 2^63 cents"},
      {"withdrawals of the totals row", {0, 0}, {0, 0}, {MAX, 1}, {1, 1}, "totals row: withdrawals pass 2^63 cents"},
      {"count of the totals row", {0, 0}, {0, 0}, {0, 0}, {MAX, 1}, "totals row: transaction count passes 2^63"},
      {"ending balance of the totals row", {MIN, -1}, {0, 0}, {0, 0}, {0, 0},
       "totals row: ending balance does not fit in 64 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const job::AccountTables tables{c.opening, c.deposits, c.withdrawals, c.counts};
    job::ExactSums sums;
    auto rows = job::check_report_rows(tables, 10, sums);
    // After a failed row this is a plain success that nobody reads, because outcome then refers to
    // the row's error.
    auto totals = rows ? job::check_report_sums(sums) : common::Result<void>();
    const auto& outcome = rows ? totals : rows;
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error().message;
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, c.error);
    }
  }
}

TEST(LenientStream, CountsTheRecordsItSkipsAndFindsTheFirst) {
  TempDir dir;
  std::string t = "acct,amt,kind\n";
  for (int line = 2; line < 42; ++line) {
    if (line == 9) t += "1,5,D,x\n";
    else if (line == 25) t += "1,5,\"D\xff\"\n";
    else if (line == 37) t += "1\n";
    else t += std::to_string(line % 3) + ",7,W\n";
  }
  write_file(dir / "transactions.csv", t);
  for (std::size_t chunks : {1, 2, 4}) {
    SCOPED_TRACE(chunks);
    auto plan = job::plan_chunks(dir / "transactions.csv", chunks);
    ASSERT_TRUE(plan);
    job::StreamJob sj;
    sj.plan = std::move(*plan);
    sj.slots = 3;
    sj.batch_rows = 8;
    job::BatchStream stream(std::move(sj));
    auto rows = stream.consume([](const job::ColumnBatch&) { return common::Result<void>(); });
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, 37u);
    EXPECT_EQ(stream.skipped().rows, 3u);
    EXPECT_EQ(job::skipped_warning(dir / "transactions.csv", stream.skipped()),
              "warning: skipped 3 rows of transactions.csv (the first at line 9) that --strict refuses");
  }
}

}  // namespace
