/*
 * Pins the behaviour of digit parsing, of cutting a CSV file into chunks at line starts, of
 * loading balances.csv into a table indexed by account id, of the rules for one transaction row,
 * and of opening input files. Tests that need a file write it into a TempDir of their own and
 * compare byte offsets, wrapped numbers and whole error messages exactly, so a reworded message
 * fails here. load_balances_in_order is the reference for load_balances: for the same content and
 * strictness both must give the same table or the same message, whatever the chunk count.
 */
#include "job/job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/file.h"
#include "support/support.h"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// The expected values follow from total * 10 + (byte - '0'), with the difference kept to 8 bits
// and the total to 64. A blank is 32 - 48 = -16, which becomes 240, so " 7" gives 240 * 10 + 7 =
// 2407; "1a" gives 1 * 10 + 49 = 59. An empty field adds nothing and stays 0.
TEST(ParseDigits, AppliesTheDigitRuleWithoutValidation) {
  struct Case {
    std::string field;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {"0012", 12},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},  // wraps modulo 2^64
      {" 7", 2407},                 // a blank counts as the digit 240
      {"-5", 2535},                 // a minus sign counts as 253
      {"1a", 59},                   // 'a' is 49
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(job::parse_digits(c.field), c.expected);
  }
}

TEST(ChunkStarts, CutsAtLineStartsAfterTheHeader) {
  struct Case {
    const char* name;
    std::string content;
    std::size_t n;
    // Holds one start per chunk, so n entries. Equal neighbours mark an empty chunk: with starts
    // 2, 2, 8 the single row at bytes 2 to 7 belongs to the second chunk alone.
    std::vector<std::uint64_t> expected;
  };
  // In the last case the header takes 3 bytes and the rows start at 3, 9 and 15, so the cut at 15
  // leaves two rows before it and one after. Content without a line feed counts as all header,
  // which puts the first start at the file size: 3 for "abc", 0 for the empty file.
  const Case cases[] = {
      {"one row, eight chunks", "h\n1,5,D\n", 8, {2, 2, 8, 8, 8, 8, 8, 8}},
      {"empty file", "", 3, {0, 0, 0}},
      {"header only", "h\n", 2, {2, 2}},
      {"no line feed at all", "abc", 1, {3}},
      {"one chunk", "h\n1,1,D\n2,2,W\n", 1, {2}},
      {"shorter than n", "h\n1", 8, {2, 2, 2, 2, 2, 2, 2, 2}},
      {"two chunks", "hh\n1,1,D\n2,2,W\n3,3,D\n", 2, {3, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "t.csv", c.content);
    auto starts = job::chunk_starts(dir / "t.csv", c.n);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(starts) << starts.error().message;
    EXPECT_EQ(*starts, c.expected);
  }
}

// The line feeds sit at offsets 2, 5, 6 and 5007, and the file is 5009 bytes long.
TEST(LineStartAfter, GivesTheOffsetPastTheFirstLineFeedInTheRange) {
  TempDir dir;
  // A line feed past the first 4096 bytes takes a second read.
  const std::string content = "ab\ncd\n\n" + std::string(5000, 'x') + "\nz";
  write_file(dir / "t.csv", content);
  auto file = common::open_read(dir / "t.csv");
  ASSERT_TRUE(file);
  const std::uint64_t size = content.size();
  struct Case {
    // The range includes from and excludes end. When it holds no line feed, the result is end
    // itself.
    std::uint64_t from, end, expected;
  };
  // From 2 the line feed at 2 itself counts and gives 3, while the range 0 to 2 stops just short
  // of it and gives 2. An end past the file is allowed: from 5009 nothing is left to read, and the
  // result is still the given end, not the file size.
  const Case cases[] = {
      {0, size, 3},        {2, size, 3},        {3, size, 6},    {6, size, 7},
      {7, size, 5008},     {5008, size, size},  {0, 2, 2},       {0, 3, 3},
      {size, size, size},  {8, size + 100, 5008}, {5009, size + 100, size + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.end));
    auto start = job::line_start_after(*file, c.from, c.end);
    ASSERT_TRUE(start) << start.error().message;
    EXPECT_EQ(*start, c.expected);
  }
}

TEST(ChunkStarts, ReportsAMissingFile) {
  TempDir dir;
  auto starts = job::chunk_starts(dir / "missing.csv", 2);
  ASSERT_FALSE(starts);
  EXPECT_EQ(starts.error().message, "No such file or directory (os error 2)");
}

struct BalancesCase {
  const char* name;
  std::string content;
  // The index is the account id. The table reaches up to the highest id named, and ids without a
  // row hold 0, so ids 1 and 3 give four slots.
  std::vector<std::int64_t> expected;
};

TEST(LoadBalances, BuildsTheDenseTable) {
  // Balances go through the same unchecked digit rule: "-1" is 253 * 10 + 1 = 2531. The unsigned
  // result is then stored as signed, which turns 2^64 - 1 into -1.
  const BalancesCase cases[] = {
      {"header only", "id,bal\n", {}},
      {"empty file", "", {}},
      {"ids 1 and 3", "id,bal\n1,10\n3,30\n", {0, 10, 0, 30}},
      {"last row wins", "id,bal\n0,1\n0,2\n", {2}},
      {"extra column named in the header", "id,bal,note\n1,5,x\n", {0, 5}},
      {"quoted number", "id,bal\n\"1\",\"12\"\n", {0, 12}},
      {"crlf and blank lines", "id,bal\r\n\r\n1,7\r\n\n", {0, 7}},
      {"minus sign read as a digit", "id,bal\n0,-1\n", {2531}},
      {"wrapping balance is negative", "id,bal\n0,18446744073709551615\n", {-1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "balances.csv", c.content);
    auto table = job::load_balances(dir.path());
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(std::vector<std::int64_t>(table->span().begin(), table->span().end()), c.expected);
  }
}

// A load that fails must give the exact text, including where the fault lies. Records are counted
// from 0 with the header as record 0, whereas lines are counted from 1.
TEST(LoadBalances, RejectsBadFilesWithPositions) {
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  // In the first case the header takes 6 bytes and the first row 4, hence byte 10 for the faulty
  // record. The file "id\n5\n" is consistent with its own header, so it passes the field count
  // comparison and fails on the separate need for two fields. Id 2^64 - 1 would need 2^64 slots, a
  // count that wraps to 0, and must be refused before it passes for a tiny table.
  const Case cases[] = {
      {"one field more than the header", "h1,h2\n1,2\n3,4,5\n",
       "CSV error: record 2 (line: 3, byte: 10): found record with 3 fields, but the previous record has 2 fields"},
      // Positions are where the reader stood: after the CR that ended the
      // previous record, before the LF of its CRLF pair.
      {"crlf position", "h1,h2\r\n1,2\r\n3,4,5\r\n",
       "CSV error: record 2 (line: 2, byte: 11): found record with 3 fields, but the previous record has 2 fields"},
      {"invalid utf-8", "id,bal\n1,\xff\n",
       "CSV parse error: record 1 (line 2, field: 1, byte: 7): invalid utf-8: invalid UTF-8 in field 1 near byte "
       "index 0"},
      {"invalid utf-8 inside a field", "id,bal\n1,ab\xc3(\n",
       "CSV parse error: record 1 (line 2, field: 1, byte: 7): invalid utf-8: invalid UTF-8 in field 1 near byte "
       "index 2"},
      {"too few fields", "id\n5\n", "balances.csv line 2: expected 2 fields, found 1"},
      {"id whose slot count wraps", "id,bal\n1,1\n18446744073709551615,1\n",
       "balances.csv line 3: account id 18446744073709551615 is too large: its account tables cannot be allocated"},
      {"id too large to allocate", "id,bal\n1099511627776,1\n",
       "balances.csv line 2: account id 1099511627776 is too large: its account tables cannot be allocated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "balances.csv", c.content);
    auto table = job::load_balances(dir.path());
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message, c.message);
  }
}

// Resident memory of this process in KiB, or 0 when the status text has no such entry.
std::uint64_t resident_kib() {
  std::string status = testing_support::read_file("/proc/self/status");
  auto at = status.find("VmRSS:");
  // The offset 6 skips the label "VmRSS:"; stoull then passes over the padding and stops at the
  // unit.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

TEST(LoadBalances, SparseLargeIdsStayCheap) {
  // Growing the table for a large id must not copy (and so make resident)
  // the untouched slots before it: found by fuzzing as an out-of-memory.
  TempDir dir;
  // The ids rise, so the table has to grow again after the first large slot is already filled.
  write_file(dir / "balances.csv", "id,bal\n300000000,1\n600000000,2\n");
  const std::uint64_t before = resident_kib();
  auto table = job::load_balances(dir.path());
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->size(), 600000001u);
  EXPECT_EQ((*table)[300000000], 1);
  EXPECT_EQ((*table)[600000000], 2);
  // Reading an untouched slot between the two rows must give zero, although nothing ever wrote it.
  EXPECT_EQ((*table)[450000000], 0);
  // The limit is 256 MiB, against 600000001 slots of 8 bytes each.
  EXPECT_LT(resident_kib() - before, 256u * 1024) << "a 4.8 GB table became resident";
}

// A plain file big enough that every chunk count cuts it in many places:
// shuffled ids with gaps, extra columns and blank lines between rows.
std::string plain_balances(std::size_t rows) {
  std::string out = "id,bal,note\n";
  // A fixed seed gives the same file on each run. It must not be zero, since the shifts and xors
  // below would then yield zero forever.
  std::uint64_t x = 88172645463325252u;
  for (std::size_t i = 0; i < rows; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The modulus exceeds the row count by a third, which leaves the gaps. With 3000 rows it is
    // 4000, so row 1 gets id 3919. The ids stay distinct only while the modulus shares no factor
    // with 7919.
    const std::uint64_t id = (i * 7919) % (rows + rows / 3);  // distinct ids, with gaps
    out += std::to_string(id) + "," + std::to_string(x % 1000000000) + ",n" + std::to_string(i % 10) + "\n";
    if (x % 17 == 0) out += "\n";
  }
  return out;
}

TEST(LoadBalances, PartsGiveTheSameResultAsTheOrderedLoad) {
  // Every file loaded in parts must equal the load in file order: the same
  // table, or the same message for the first bad row. The faults sit late in
  // the file, in a later part than rows before them; the repeated id appears
  // in two parts.
  const std::string plain = plain_balances(3000);
  struct Case {
    const char* name;
    std::string content;
  };
  // Generated ids stay below 4000 for 3000 rows, so the ids from 4242 upwards in the rows added to
  // plain do not collide with them.
  const Case cases[] = {
      {"plain", plain},
      {"last line without a line feed", plain + "4242,17,x"},
      {"repeated id in two parts: the last row wins", "id,bal\n7,1\n" + plain_balances(500).substr(12) + "7,2\n"},
      {"quoted field late in the file", plain + "\"5000\",\"12\",x\n"},
      {"line break inside quotes", plain + "5001,\"1\n2\",x\n"},
      {"crlf late in the file", plain + "5002,3,x\r\n5003,4,x\r\n"},
      {"crlf throughout", [&] {
         std::string crlf;
         for (char ch : plain) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return crlf;
       }()},
      {"quoted line breaks over a part boundary",
       [] {
         // Rows of new ids inside the quoted note: a part that began among
         // them would take them as rows, where the ordered load reads one
         // note; every line keeps the header's field count.
         std::string quoted = plain_balances(1500) + "5010,1,\"n\n";
         // Ids 10000 to 11499 lie only inside the open quote, which the next line closes. If a
         // part took these lines for rows, the table would grow to hold them and differ from the
         // reference.
         for (int i = 0; i < 1500; ++i) quoted += std::to_string(10000 + i) + ",1,x\n";
         return quoted + "11500,1,x\"\n5011,2,x\n";
       }()},
      {"non-ascii note", plain + "5004,5,\xc3\xa9\n"},
      {"invalid utf-8", plain + "5005,5,\xff\n"},
      {"one field more", plain + "5006,5,x,y\n"},
      {"one field only", plain + "5007\n"},
      {"negative balance", plain + "5008,-25,x\n"},
      {"lone minus sign", plain + "5009,-,x\n"},
      {"letter in an id", plain + "50a0,25,x\n"},
      {"empty id", plain + ",25,x\n"},
      {"id past 63 bits", plain + "9223372036854775808,1,x\n"},
      {"id beyond the file's size", plain + "10000000,1,x\n"},
      {"header only", "id,bal\n"},
      {"header without a line feed", "id,bal"},
      {"empty file", ""},
      {"header in quotes over two lines", "\"id\nx\",bal\n1,2\n3,4\n"},
      {"blank lines only after the header", "id,bal\n\n\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "balances.csv", c.content);
    for (bool strict : {false, true}) {
      // The reference does not depend on the chunk count, so one ordered load serves all four
      // counts.
      auto ordered = job::load_balances_in_order(dir.path(), strict);
      for (std::size_t chunks : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::string(c.name) + (strict ? " strict" : " lenient") + " chunks " + std::to_string(chunks));
        auto parts = job::load_balances(dir.path(), strict, chunks);
        // Both loads must agree on success before either the error or the table is read below.
        ASSERT_EQ(parts.has_value(), ordered.has_value());
        if (!ordered) {
          EXPECT_EQ(parts.error().message, ordered.error().message);
          continue;
        }
        // With both end iterators given, std::equal also fails on tables of different length.
        EXPECT_TRUE(std::equal(parts->span().begin(), parts->span().end(), ordered->span().begin(),
                               ordered->span().end()));
      }
    }
  }
}

TEST(LoadBalances, ReportsAMissingFileWithoutNamingIt) {
  TempDir dir;
  auto table = job::load_balances(dir.path());
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message, "No such file or directory (os error 2)");
}

TEST(RowRules, GiveTheTripleOrTheFault) {
  struct Case {
    const char* name;
    job::TxnFields row;
    job::RowFault fault;
    bool is_dep;
  };
  // The fields are account, amount, kind and field count. A kind of -1 stands for no kind
  // character, and the count tells the two causes apart: 2 means the field is absent, 3 that it is
  // there but empty. A fourth field, as in "last slot", is no fault here.
  const Case cases[] = {
      {"deposit", {1, 5, 'D', 3}, job::RowFault::none, true},
      {"lower-case d is a withdrawal", {1, 5, 'd', 3}, job::RowFault::none, false},
      {"last slot", {3, 5, 'W', 4}, job::RowFault::none, false},
      {"no slot", {4, 5, 'D', 3}, job::RowFault::out_of_range, false},
      {"two fields", {1, 5, -1, 2}, job::RowFault::few_fields, false},
      {"empty kind", {1, 5, -1, 3}, job::RowFault::empty_type, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job::Transaction t{};
    // With 4 slots the valid accounts are 0 to 3, so account 3 passes and account 4 is out of
    // range.
    EXPECT_EQ(job::parse_transaction(c.row, 4, t), c.fault);
    // The transaction is compared only for rows without a fault; its content after a fault is left
    // open.
    if (c.fault == job::RowFault::none) {
      EXPECT_EQ(t.acct, c.row.acct);
      EXPECT_EQ(t.is_dep, c.is_dep);
    }
  }
}

// A plain blocking open of a FIFO for reading waits until a writer comes. None does here, so an
// implementation that waited would hang this test instead of failing it. The two devices open at
// once but never reach an end of file.
TEST(OpenInputFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir / "fifo.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero"), std::filesystem::path("/dev/urandom")}) {
    SCOPED_TRACE(path.string());
    auto file = job::open_input_file(path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "input file " + path.string() + " is not a regular file");
  }
  write_file(dir / "plain.csv", "x\n");
  // An ordinary file must still open, so refusing everything would not pass.
  EXPECT_TRUE(job::open_input_file(dir / "plain.csv"));
}

}  // namespace
