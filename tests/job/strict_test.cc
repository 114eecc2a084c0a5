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

TEST(DeviceOverflowError, NamesTheTotalAndTheSlot) {
  struct Case {
    job::DeviceTotal which;
    std::uint64_t slot;
    const char* message;
  };
  const Case cases[] = {
      {job::DeviceTotal::deposits, 0, "account slot 0: deposits pass 2^32 cents on the device"},
      {job::DeviceTotal::withdrawals, 7, "account slot 7: withdrawals pass 2^32 cents on the device"},
      {job::DeviceTotal::counts, 4294967294, "account slot 4294967294: transaction count passes 2^32 on the device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(job::device_overflow_error(c.which, c.slot).message, c.message);
  }
}

TEST(QuotedField, EscapesAndShortens) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"12a", "\"12a\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"tab\there\r\n", "\"tab\\x09here\\x0d\\x0a\""},
      {"\xc3\xa9\xff", "\"\\xc3\\xa9\\xff\""},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {std::string(job::FIELD_TEXT_BYTES, '9'), "\"" + std::string(job::FIELD_TEXT_BYTES, '9') + "\""},
      {std::string(job::FIELD_TEXT_BYTES + 1, '9'), "\"" + std::string(job::FIELD_TEXT_BYTES, '9') + "\"..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(job::quoted_field(c.text), c.quoted);
  }
}

}  // namespace

namespace {

TEST(StrictBalances, AcceptsNegativeBalancesAndTheFullRange) {
  TempDir dir;
  write_file(dir / "balances.csv",
             "id,bal,note\n\"2\",-500,x\n0,9223372036854775807,\n1,-9223372036854775807,y\n3,0012,z\n");
  auto table = job::load_balances(dir.path(), true);
  ASSERT_TRUE(table) << table.error().message;
  const std::vector<std::int64_t> expected = {9223372036854775807LL, -9223372036854775807LL, -500, 12};
  EXPECT_EQ(std::vector<std::int64_t>(table->span().begin(), table->span().end()), expected);
}

TEST(TransactionsHead, RefusesADataLikeFirstLineAndGivesTheFirstRowsFieldCount) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;   // empty when the head is good
    std::size_t fields;  // the first data row's field count
  };
  const Case cases[] = {
      {"a header", "acct,amt,kind\n1,5,D\n", "", 3},
      {"no header line", "1,500,D\n2,5,W\n",
       "transactions.csv line 1: \"1,500,D\" looks like a transaction, but the first line is skipped as the header", 0},
      {"no header line, crlf", "7,0,W,x\r\n",
       "transactions.csv line 1: \"7,0,W,x\" looks like a transaction, but the first line is skipped as the header", 0},
      {"quoted digits", "\"1\",\"2\"\n",
       "transactions.csv line 1: \"\\\"1\\\",\\\"2\\\"\" looks like a transaction, but the first line is skipped as the "
       "header",
       0},
      {"records ended by a lone carriage return in the first line", "acct,amt,kind\r1,5,D\r2,5,W\n1,5,D\n",
       "transactions.csv line 1: the first line holds more than one record (a carriage return alone ends one), but "
       "it is skipped whole as the header",
       0},
      {"a carriage return inside quotes in the header", "\"ac\rct\",amt,kind\n1,5,D\n", "", 3},
      {"a header ending in two carriage returns", "acct,amt,kind\r\r\n1,5,D\n", "", 3},
      {"second field empty", "1,,D\n1,5,D,x\n", "", 4},
      {"first field not digits", "a1,5,D\n1,5,D\n", "", 3},
      {"one field", "12\n1,5,D\n", "", 3},
      {"blank lines before the first row", "h,h\n\n\r\n1,2,D,e,f\n", "", 5},
      {"header only", "acct,amt,kind\n", "", 0},
      {"empty file", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "t.csv", c.content);
    auto starts = job::chunk_starts(dir / "t.csv", 1);
    ASSERT_TRUE(starts);
    auto fields = job::check_transactions_head(dir / "t.csv", (*starts)[0]);
    if (c.error.empty()) {
      ASSERT_TRUE(fields) << fields.error().message;
      EXPECT_EQ(*fields, c.fields);
    } else {
      ASSERT_FALSE(fields);
      EXPECT_EQ(fields.error().message, c.error);
    }
  }
}

TEST(ParseDigits, FlagsWhatStrictInputRefuses) {
  struct Case {
    std::string field;
    bool fault;
  };
  const Case cases[] = {
      {"0", false},
      {"0012", false},
      {"9223372036854775807", false},
      {"00000000000000000000009223372036854775807", false},
      {"999999999999999999", false},   // 18 digits always fit
      {"1000000000000000000", false},  // 19 digits, checked exactly
      {"9999999999999999999", true},
      {"9223372036854775808", true},
      {"9223372036854775810", true},
      {"18446744073709551616", true},  // wraps to 0 by the digit rule
      {"184467440737095516160", true},
      {"", true},
      {"1a", true},
      {"/", true},  // the byte below '0'
      {":", true},  // the byte above '9'
      {" 7", true},
      {"-5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    bool fault = false;
    const std::uint64_t value = job::parse_digits(c.field, fault);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(value, job::parse_digits(c.field));  // the flag never changes the value
  }
}

}  // namespace

namespace {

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
  sj.fields = *fields;
  job::BatchStream stream(std::move(sj));
  while (auto batch = stream.next()) stream.recycle(std::move(*batch));
  return stream.finish();
}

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

TEST(StrictStream, RefusesValuesPastTheDeviceColumns) {
  struct Case {
    const char* name;
    std::string row;
    std::uint64_t slots;
    std::string fault;  // empty when the row fits
  };
  const Case cases[] = {
      {"largest amount", "1,4294967295,D", 12, ""},
      {"amount of 2^32", "1,4294967296,D", 12,
       "amount \"4294967296\" is 2^32 or more, past the device's 32-bit column"},
      {"amount of five billion", "1,5000000000,W", 12,
       "amount \"5000000000\" is 2^32 or more, past the device's 32-bit column"},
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

TEST(StrictReports, RefusesValuesPastTheSigned64BitNumbers) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::vector<std::int64_t> opening, deposits, withdrawals, counts;
    std::string error;  // empty: fits
  };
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
