#include "job/csv_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "common/file.h"
#include "job/simd_level.h"
#include "job/strict.h"
#include "support/support.h"

namespace {

using job::CsvReader;
using job::CsvStatus;
using testing_support::TempDir;
using testing_support::write_file;

// One line per record: status letter, then the fields joined with '|'.
// R = record, L = unequal lengths, U = invalid UTF-8.
std::string read_all(const std::string& content, std::size_t buffer_bytes = CsvReader::BUFFER_BYTES,
                     bool transactions = false) {
  TempDir dir;
  write_file(dir / "f.csv", content);
  auto file = common::open_read(dir / "f.csv");
  EXPECT_TRUE(file.has_value());
  CsvReader reader(std::move(*file), 0, CsvReader::NO_LIMIT, buffer_bytes);
  std::string out;
  for (;;) {
    job::TxnFields row;
    CsvStatus st = transactions ? reader.next_transaction(row) : reader.next();
    if (st == CsvStatus::end) break;
    if (st == CsvStatus::io_error) return out + "IO";
    out += st == CsvStatus::record ? 'R' : st == CsvStatus::unequal_lengths ? 'L' : 'U';
    out += "@" + std::to_string(reader.record().start);
    if (transactions) {
      if (st == CsvStatus::record) {
        out += " " + std::to_string(row.fields) + ":" + std::to_string(row.acct) + "," + std::to_string(row.amt) +
               "," + std::to_string(row.kind);
      }
    } else {
      for (auto f : reader.record().fields) out += "|" + std::string(f);
    }
    out += "\n";
  }
  return out;
}

TEST(CsvReader, FollowsTheReaderSettings) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "a,b\n1,2\n", "R@0|a|b\nR@4|1|2\n"},
      {"no final line feed", "a,b\n1,2", "R@0|a|b\nR@4|1|2\n"},
      {"crlf", "a,b\r\n1,2\r\n", "R@0|a|b\nR@5|1|2\n"},
      {"lone cr ends a record", "a,b\r1,2\r", "R@0|a|b\nR@4|1|2\n"},
      {"blank lines skipped", "\n\na,b\n\n\r\n1,2\n\n", "R@2|a|b\nR@9|1|2\n"},
      {"quoted field", "\"1,2\",x\n", "R@0|1,2|x\n"},
      {"doubled quote", "\"a\"\"b\",c\n", "R@0|a\"b|c\n"},
      {"line break inside quotes", "\"a\nb\",c\nd,e\n", "R@0|a\nb|c\nR@8|d|e\n"},
      {"quote inside unquoted field is data", "a\"b,c\n", "R@0|a\"b|c\n"},
      {"text after closing quote joins the field", "\"ab\"cd,e\n", "R@0|abcd|e\n"},
      {"unterminated quote runs to the end", "a,\"bc\n", "R@0|a|bc\n\n"},
      {"empty fields", ",,\n", "R@0|||\n"},
      {"trailing comma at end of input", "a,", "R@0|a|\n"},
      {"no trimming", " a , b \n", "R@0| a | b \n"},
      {"field count fixed by the first record", "a,b\n1,2,3\n4,5\n6\n", "R@0|a|b\nL@4|1|2|3\nR@10|4|5\nL@14|6\n"},
      {"invalid utf-8 reported", "a,b\n1,\xff\n\xc3\xa9,2\n", "R@0|a|b\nU@4|1|\xff\nR@8|\xc3\xa9|2\n"},
      {"surrogate is invalid", "\xed\xa0\x80\n", "U@0|\xed\xa0\x80\n"},
      {"empty input", "", ""},
      {"only blank lines", "\n\r\n\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.input), c.expected);
    // The buffer size must never change what is read.
    EXPECT_EQ(read_all(c.input, 16), c.expected);
  }
}

TEST(CsvReader, BufferBoundariesDoNotChangeRecords) {
  std::string input = "h1,h2,h3\n";
  for (int i = 0; i < 300; ++i) {
    input += std::to_string(i * 7919) + "," + std::to_string(i) + (i % 3 ? ",D\n" : ",W\r\n");
    if (i % 17 == 0) input += "\"q,\"\"uoted\"\"\nline\",2,D\n";
    if (i % 23 == 0) input += "\n";
    if (i % 29 == 0) input += "1,2\n";
  }
  const std::string reference = read_all(input);
  const std::string reference_txn = read_all(input, CsvReader::BUFFER_BYTES, true);
  for (std::size_t size : {16u, 17u, 31u, 64u, 100u, 257u, 4096u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(read_all(input, size), reference);
    EXPECT_EQ(read_all(input, size, true), reference_txn);
  }
}

TEST(CsvReader, TransactionScanMatchesTheGeneralPath) {
  // Each line is read once through the fast scan (plain lines) and its
  // result compared with the general reader on the same bytes.
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain row", "12,0034,D\n", "R@0 3:12,34,68\n"},
      {"more fields", "1,2,W,x,y\n", "R@0 5:1,2,87\n"},
      {"two fields", "1,2\n", "R@0 2:1,2,-1\n"},
      {"empty kind", "1,2,\n", "R@0 3:1,2,-1\n"},
      {"one field", "7\n", "R@0 1:7,0,-1\n"},
      {"quoted amount", "1,\"12\",D\n", "R@0 3:1,12,68\n"},
      {"quoted kind", "1,2,\"Dep\"\n", "R@0 3:1,2,68\n"},
      {"crlf", "1,2,D\r\n3,4,W\r\n", "R@0 3:1,2,68\nR@7 3:3,4,87\n"},
      {"blank before", "\n\n1,2,D\n", "R@2 3:1,2,68\n"},
      {"digit rule without validation", " 7,-5,D\n", "R@0 3:2407,2535,68\n"},
      {"field count mismatch", "1,2,D\n1,2,D,E\n", "R@0 3:1,2,68\nL@6\n"},
      {"non-ascii kind", "1,2,\xc3\x89\n", "R@0 3:1,2,195\n"},
      {"invalid utf-8 skipped", "1,2,D\n1,2,\xff\n3,4,W\n", "R@0 3:1,2,68\nU@6\nR@12 3:3,4,87\n"},
      {"last line without lf", "1,2,D\n3,4,W", "R@0 3:1,2,68\nR@6 3:3,4,87\n"},
      {"wrapping", "18446744073709551616,18446744073709551617,D\n", "R@0 3:0,1,68\n"},
      {"long numbers", "1234567890123,12345678901234567,W\n", "R@0 3:1234567890123,12345678901234567,87\n"},
      {"leading zeros", "00000000,00000001,D\n", "R@0 3:0,1,68\n"},
      {"empty numbers", ",,D\n", "R@0 3:0,0,68\n"},
      {"comma as the kind's first byte", "1,2,,D\n", "R@0 4:1,2,-1\n"},
      {"many fields", "1,2,D,,,,,,,\n", "R@0 10:1,2,68\n"},
      {"quote past the first field", "1,2,D\"\n", "R@0 3:1,2,68\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.input, CsvReader::BUFFER_BYTES, true), c.expected);
    EXPECT_EQ(read_all(c.input, 16, true), c.expected);
  }
}

TEST(CsvReader, TransactionScanAgreesWithTheGeneralReaderOnRandomLines) {
  // Lines from bytes that hit every branch of the plain-line scan and of the
  // general path: digits, the separators, kinds, quotes, CR, non-ASCII and
  // invalid UTF-8, read through small and large buffers. The reference is
  // next() with the string form of the digit rule, lenient and strict.
  const std::string alphabet[] = {"0", "1", "5", "9", "4294967", ",", ",", "\n", "D", "W", " ",
                                  "-", "\"", "\r", "\xc3\x89", "\xff"};
  std::mt19937 rng(20261215);
  for (int round = 0; round < 200; ++round) {
    std::string input;
    const int lines = 1 + static_cast<int>(rng() % 40);
    for (int l = 0; l < lines; ++l) {
      const bool plain = rng() % 3 != 0;
      const std::size_t len = rng() % 48;
      for (std::size_t i = 0; i < len; ++i) {
        input += plain ? alphabet[rng() % 11] : alphabet[rng() % std::size(alphabet)];
      }
      input += '\n';
    }
    SCOPED_TRACE(input);
    for (std::size_t buffer : {std::size_t{16}, std::size_t{37}, CsvReader::BUFFER_BYTES}) {
      for (bool strict : {false, true}) {
        std::string out[2];
        for (bool general : {false, true}) {
          CsvReader reader(std::string_view(input), 0, CsvReader::NO_LIMIT, buffer);
          std::string& o = out[general ? 1 : 0];
          for (;;) {
            job::TxnFields row;
            CsvStatus st;
            if (general) {
              st = reader.next();
              if (st == CsvStatus::record) row = job::txn_fields(reader.record().fields, strict);
            } else {
              st = strict ? reader.next_transaction<true>(row) : reader.next_transaction<false>(row);
            }
            if (st == CsvStatus::end || st == CsvStatus::io_error) break;
            o += std::to_string(static_cast<int>(st)) + "@" + std::to_string(reader.record().start) + ">" +
                 std::to_string(reader.offset());
            if (st == CsvStatus::record) {
              o += " " + std::to_string(row.fields) + ":" + std::to_string(row.acct) + "," +
                   std::to_string(row.amt) + "," + std::to_string(row.kind) + (row.fault ? "!" : "");
            }
            o += "\n";
          }
        }
        ASSERT_EQ(out[0], out[1]) << "buffer " << buffer << (strict ? " strict" : " lenient");
      }
    }
  }
}

TEST(CsvReader, BalanceScanReadsRowsAsTheOrderedLoadDoes) {
  // next_balance (the parallel load's reader) against next() and the
  // ordered load's rules on the same record: the digit rule when lenient,
  // strict_balances_row when strict. Lines from bytes that hit every branch
  // of both paths, the sign included, through small and large buffers.
  const std::string alphabet[] = {"0", "1", "7", "9", "123456789", ",", ",", "\n", "-", "-", " ", "x",
                                  "\"", "\r", "\xc3\x89", "\xff"};
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    const int lines = 1 + static_cast<int>(rng() % 30);
    for (int l = 0; l < lines; ++l) {
      const bool plain = rng() % 3 != 0;
      const std::size_t len = rng() % 40;
      for (std::size_t i = 0; i < len; ++i) {
        input += plain ? alphabet[rng() % 12] : alphabet[rng() % std::size(alphabet)];
      }
      input += '\n';
    }
    SCOPED_TRACE(input);
    for (std::size_t buffer : {std::size_t{16}, std::size_t{41}, CsvReader::BUFFER_BYTES}) {
      for (bool strict : {false, true}) {
        std::string out[2];
        for (bool ordered : {false, true}) {
          CsvReader reader(std::string_view(input), 0, CsvReader::NO_LIMIT, buffer);
          std::string& o = out[ordered ? 1 : 0];
          for (;;) {
            job::BalanceFields row;
            CsvStatus st;
            if (ordered) {
              st = reader.next();
              if (st == CsvStatus::record) {
                const auto& f = reader.record().fields;
                row.fields = f.size();
                if (f.size() >= 2 && strict) {
                  row.fault = !job::strict_balances_row(f, row.id, row.balance).empty();
                } else if (f.size() >= 2) {
                  row.id = job::parse_digits(f[0]);
                  row.balance = static_cast<std::int64_t>(job::parse_digits(f[1]));
                }
              }
            } else {
              st = strict ? reader.next_balance<true>(row) : reader.next_balance<false>(row);
            }
            if (st == CsvStatus::end || st == CsvStatus::io_error) break;
            o += std::to_string(static_cast<int>(st)) + "@" + std::to_string(reader.record().start) + ">" +
                 std::to_string(reader.offset());
            // Only what the loaders use: a row of two fields or more, and
            // its values when it has no fault.
            if (st == CsvStatus::record && row.fields >= 2) {
              o += " " + std::to_string(row.fields) + (row.fault ? "!" : ":" + std::to_string(row.id) + "," +
                                                                       std::to_string(row.balance));
            }
            o += "\n";
          }
        }
        ASSERT_EQ(out[0], out[1]) << "buffer " << buffer << (strict ? " strict" : " lenient");
      }
    }
  }
}

TEST(CsvReader, PlainDigitScanGivesTheDigitRuleForEveryFieldLength) {
  // The plain scan takes up to eight digits in one step where eight bytes
  // can be read, and byte by byte elsewhere. Both ways must give the digit
  // rule over the field's plain bytes: every digit count around the step's
  // width, each byte class that can end the digits (the characters either
  // side of '0'-'9', a byte that carries when 6 is added, a quote, the
  // separators), and runs that go on past a non-digit.
  const std::string digits = "98765432100123456789012";
  const std::string enders[] = {",", "\n", "/", ":", "x", "\xfa", "\xff", "\"", "7x,", "x5,"};
  for (std::size_t n = 0; n <= digits.size(); ++n) {
    for (const std::string& end : enders) {
      for (const std::string& lead : {std::string(), std::string("000")}) {
        const std::string field = lead + digits.substr(0, n) + end;
        const std::string bytes = field + "12345678,\n";
        std::size_t plain = 0;
        while (job::detail::plain_byte(bytes.data() + plain)) ++plain;
        bool want_fault = false;
        const std::uint64_t want = job::parse_digits(std::string_view(bytes.data(), plain), want_fault);
        SCOPED_TRACE(testing::PrintToString(field));
        for (bool whole_words : {true, false}) {
          const char* p = bytes.data();
          const char* readable_end = whole_words ? p + bytes.size() : p;
          std::uint64_t got = 0;
          bool fault = false;
          const char* stop = job::detail::parse_plain_digits(p, readable_end, got, fault);
          EXPECT_EQ(got, want) << (whole_words ? "words" : "bytes");
          EXPECT_EQ(fault, want_fault) << (whole_words ? "words" : "bytes");
          EXPECT_EQ(static_cast<std::size_t>(stop - p), plain) << (whole_words ? "words" : "bytes");
        }
      }
    }
  }
}

TEST(CsvReader, WindowMasksClassifyEveryByteValue) {
  // The vector form of the window classes against the byte loop, on
  // windows of random bytes and on windows holding each byte value in
  // every lane.
  std::mt19937 rng(7);
  std::string bytes(job::detail::WINDOW_BYTES, '\0');
  const auto check = [&] {
    const job::detail::WindowMasks fast = job::detail::window_masks(bytes.data());
    const job::detail::WindowMasks slow = job::detail::window_masks_bytewise(bytes.data());
    ASSERT_EQ(fast.non_digits, slow.non_digits) << testing::PrintToString(bytes);
    ASSERT_EQ(fast.lfs, slow.lfs) << testing::PrintToString(bytes);
  };
  for (int round = 0; round < 200; ++round) {
    for (char& c : bytes) c = static_cast<char>(rng());
    check();
  }
  for (int b = 0; b < 256; ++b) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((b + i) % 256);
    check();
  }
  const std::string line = "0123456789\n,:/";
  EXPECT_EQ(job::detail::window_masks_bytewise((line + std::string(50, '5')).data()).non_digits, 0x3C00u);
  EXPECT_EQ(job::detail::window_masks_bytewise((line + std::string(50, '5')).data()).lfs, 0x400u);
}

// Every record read with next_transaction alone, or with the short-line
// windows first whenever they can take lines, as "status index: fields".
// `refuse` makes accept decline a taken row now and then, which must leave
// it to next_transaction; positions are compared wherever next_transaction
// returned the record.
std::vector<std::string> read_rows(const std::string& input, std::size_t buffer, bool strict, bool windows,
                                   std::mt19937* refuse) {
  CsvReader reader(std::string_view(input), 0, CsvReader::NO_LIMIT, buffer);
  std::vector<std::string> out;
  const auto show = [](int status, const job::TxnFields& row) {
    return std::to_string(status) + " " + std::to_string(row.fields) + ":" + std::to_string(row.acct) + "," +
           std::to_string(row.amt) + "," + std::to_string(row.kind) + (row.fault ? "!" : "");
  };
  const auto accept = [&](const job::TxnFields& row) {
    if (refuse && (*refuse)() % 8 == 0) return false;
    out.push_back(std::to_string(out.size()) + " " + show(static_cast<int>(CsvStatus::record), row));
    return true;
  };
  for (;;) {
    if (windows) {
      const std::size_t before = out.size();
      const std::uint64_t taken = reader.take_short_transactions(accept);
      EXPECT_EQ(taken, out.size() - before);
    }
    job::TxnFields row;
    const CsvStatus st = strict ? reader.next_transaction<true>(row) : reader.next_transaction<false>(row);
    if (st == CsvStatus::end || st == CsvStatus::io_error) break;
    if (st != CsvStatus::record) row = job::TxnFields{};
    out.push_back(std::to_string(reader.record().index) + " " + show(static_cast<int>(st), row) + " @" +
                  std::to_string(reader.record().start) + ">" + std::to_string(reader.offset()));
  }
  return out;
}

// n random decimal digits.
std::string random_digits(std::mt19937& rng, std::size_t n) {
  std::string d;
  for (std::size_t i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
  return d;
}

// The kernel levels this processor can run, narrowest first.
std::vector<job::SimdLevel> runnable_levels() {
  std::vector<job::SimdLevel> out;
  for (job::SimdLevel level : job::SIMD_LEVELS) {
    if (job::simd_level_supported(level)) out.push_back(level);
  }
  return out;
}

// Runs the reader's kernels at one level while it lives, then at the widest
// again.
struct ForcedLevel {
  explicit ForcedLevel(job::SimdLevel level) {
    EXPECT_EQ(job::force_simd_level(level), level);
    EXPECT_EQ(job::simd_level(), level);
  }
  ~ForcedLevel() { (void)job::force_simd_level(job::SimdLevel::avx512bw); }
  ForcedLevel(const ForcedLevel&) = delete;
  ForcedLevel& operator=(const ForcedLevel&) = delete;
};

TEST(CsvReader, SimdLevelsFallBackToWhatTheProcessorRuns) {
  const std::vector<job::SimdLevel> levels = runnable_levels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), job::SimdLevel::portable);
  for (job::SimdLevel level : job::SIMD_LEVELS) {
    const job::SimdLevel got = job::force_simd_level(level);
    // The level itself when it runs here, else the widest one below it.
    job::SimdLevel want = job::SimdLevel::portable;
    for (job::SimdLevel l : levels) {
      if (l <= level) want = l;
    }
    EXPECT_EQ(got, want) << job::simd_level_name(level);
    EXPECT_EQ(job::simd_level(), want) << job::simd_level_name(level);
  }
  EXPECT_EQ(job::force_simd_level(job::SimdLevel::avx512bw), levels.back());
}

TEST(CsvReader, ShortLineKernelsClassifyEveryByteValue) {
  // Each level's window masks against the byte loop, on windows of random
  // bytes and on windows holding each byte value in every lane.
  std::mt19937 rng(64);
  std::string bytes(job::detail::WINDOW_BYTES, '\0');
  const auto check = [&](job::SimdLevel level) {
    const job::detail::LineMasks fast = job::detail::line_masks_at(level, bytes.data());
    const job::detail::LineMasks slow = job::detail::line_masks_bytewise(bytes.data());
    ASSERT_EQ(fast.non_digits, slow.non_digits) << testing::PrintToString(bytes);
    ASSERT_EQ(fast.lfs, slow.lfs) << testing::PrintToString(bytes);
    ASSERT_EQ(fast.commas, slow.commas) << testing::PrintToString(bytes);
    ASSERT_EQ(fast.others, slow.others) << testing::PrintToString(bytes);
  };
  for (job::SimdLevel level : runnable_levels()) {
    SCOPED_TRACE(std::string(job::simd_level_name(level)));
    for (int round = 0; round < 200; ++round) {
      for (char& c : bytes) c = static_cast<char>(rng());
      check(level);
    }
    for (int b = 0; b < 256; ++b) {
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((b + i) % 256);
      check(level);
    }
  }
  const std::string line = "12,\"3\",D\r\n\xc3\x89";
  const job::detail::LineMasks m = job::detail::line_masks_bytewise((line + std::string(52, '5')).data());
  EXPECT_EQ(m.non_digits, 0xFECu);
  EXPECT_EQ(m.lfs, 0x200u);
  EXPECT_EQ(m.commas, 0x44u);
  EXPECT_EQ(m.others, 0xD28u);
}

TEST(CsvReader, ShortLineKernelsReadEveryFieldLength) {
  // Each level's kernel on lines of every pair of number lengths (1 to 8
  // digits, leading zeros included), LF and CRLF, against the digit rule;
  // then on the forms it must leave to the line scan, each after one line
  // it takes.
  std::mt19937 rng(33);
  std::string input;
  std::vector<job::TxnFields> want;
  for (unsigned a = 1; a <= 8; ++a) {
    for (unsigned b = 1; b <= 8; ++b) {
      std::string acct, amt;
      for (unsigned i = 0; i < a; ++i) acct += static_cast<char>('0' + (i == 0 && b % 3 == 0 ? 0 : rng() % 10));
      for (unsigned i = 0; i < b; ++i) amt += static_cast<char>('0' + (i == 0 && a % 3 == 0 ? 0 : rng() % 10));
      const char kind = "DWX7"[(a + b) % 4];
      input += acct + "," + amt + "," + kind + ((a * b) % 5 == 0 ? "\r\n" : "\n");
      want.push_back({job::parse_digits(acct), job::parse_digits(amt), static_cast<std::uint8_t>(kind), 3, false});
    }
  }
  const std::string refused[] = {"123456789,1,D", "1,123456789,D", ",1,D",  "1,,D",     "1,2",      "1,2,",
                                 "1,2,DW",       "1,2,\"D\"",     "1-2,3,D", "1,2-3,D",  "1,2,D,4",  "1,2,\xc3",
                                 "1,2,D\r\r",   "1,2,\r",         "1;2,3,D", "\"1\",2,D", "1,2,,",    "12,34,D "};
  const std::string tail(job::detail::WINDOW_READ_BYTES + 1, 'x');
  for (job::SimdLevel level : runnable_levels()) {
    SCOPED_TRACE(std::string(job::simd_level_name(level)));
    std::vector<job::TxnFields> got;
    const auto accept = [&](const job::TxnFields& row) {
      got.push_back(row);
      return true;
    };
    const std::string all = input + tail;
    const job::detail::ShortTake t =
        job::detail::take_short_lines_at<job::TxnFields>(level, all.data(), all.data() + all.size(), accept);
    EXPECT_EQ(t.taken, want.size());
    EXPECT_EQ(t.next, all.data() + input.size());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].acct, want[i].acct) << i;
      EXPECT_EQ(got[i].amt, want[i].amt) << i;
      EXPECT_EQ(got[i].kind, want[i].kind) << i;
      EXPECT_EQ(got[i].fields, 3u) << i;
    }
    for (const std::string& line : refused) {
      SCOPED_TRACE(testing::PrintToString(line));
      const std::string bytes = "42,7,W\n" + line + "\n" + tail;
      got.clear();
      const job::detail::ShortTake one =
          job::detail::take_short_lines_at<job::TxnFields>(level, bytes.data(), bytes.data() + bytes.size(), accept);
      EXPECT_EQ(one.taken, 1u);
      EXPECT_EQ(one.next, bytes.data() + 7);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].acct, 42u);
      EXPECT_EQ(got[0].amt, 7u);
    }
  }
}

TEST(CsvReader, WholeWindowCheckAgreesWithTheLineByLineOne) {
  // short_window_firsts must pass a window exactly when the line-by-line
  // check takes every line that ends in it and none has a CR or a digit for
  // its kind (a kind the rules refuse anyway), and then name each line's
  // first comma. Windows of short lines among lines that differ from one in
  // a single way, at any place, the window's start included.
  std::mt19937 rng(64);
  const auto digits = [&](std::size_t n) { return random_digits(rng, n); };
  const std::string odd[] = {"",         "D",        "1,W",       "1,2,3,4,D", "1,2,3,D", "12,34D",  "1,2D,W",
                             "123456789,1,D", "1,123456789,D", ",1,D", "1,,D",   "1,2,DW",  "1,2,7",   "1,2,,",
                             "1,2,\"",  "1,2,D\r",  "1\xc3,2,D", "1,2",       "12",      "1,2,D,",  "\r"};
  std::size_t passed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string window;
    while (window.size() < job::detail::WINDOW_BYTES) {
      window += rng() % 4 == 0 ? odd[rng() % std::size(odd)]
                               : digits(1 + rng() % 8) + "," + digits(1 + rng() % 8) + (rng() % 2 ? ",D" : ",W");
      window += '\n';
    }
    window.resize(job::detail::WINDOW_READ_BYTES, '5');
    SCOPED_TRACE(testing::PrintToString(window.substr(0, job::detail::WINDOW_BYTES)));
    const job::detail::LineMasks masks = job::detail::line_masks_bytewise(window.data());
    bool all_short = masks.lfs != 0;
    std::uint64_t firsts = 0;
    unsigned line = 0;
    for (std::uint64_t lfs = masks.lfs; lfs != 0; lfs &= lfs - 1) {
      const auto lf = static_cast<unsigned>(std::countr_zero(lfs));
      const job::detail::ShortLine s = job::detail::short_line(window.data(), masks, line, lf);
      const bool digit_kind = lf > 0 && window[lf - 1] >= '0' && window[lf - 1] <= '9';
      all_short = all_short && s.ok && s.kind == lf - 1 && !digit_kind;
      firsts |= std::uint64_t{1} << ((line + s.acct_len) & 63);
      line = lf + 1;
    }
    EXPECT_EQ(job::detail::short_window_firsts(masks), all_short ? firsts : 0);
    passed += all_short;
  }
  EXPECT_GT(passed, 1000u);  // the windows of short lines only were not rare
}

TEST(CsvReader, ShortLineWindowsAgreeWithTheLineScan) {
  // Mostly short lines, among lines of every other kind that can stop a
  // window: long numbers, empty fields and lines, more fields, CRLF,
  // quotes, non-digits, long kinds, non-ASCII, lines longer than a window.
  // Buffers from one window to many, so windows meet the buffer's end.
  std::mt19937 rng(20261216);
  const auto digits = [&](std::size_t n) { return random_digits(rng, n); };
  const std::string kinds[] = {"D",   "W",     "X",      "7",    " ",    "\xc3\x89", "\"D\"", "DW",
                               "",    ",",     "\"",     "\r",   "\xff", "D,",       "D\xff", "W,\r",
                               "D\r\r", "D\xff\r", "\r\r"};
  const std::vector<job::SimdLevel> levels = runnable_levels();
  for (int round = 0; round < 300; ++round) {
    std::string input = round % 3 == 0 ? "account_id,amount_cents,type\n" : "";
    const int lines = 1 + static_cast<int>(rng() % 60);
    // Odd rounds mix every form in; even ones hold one line of another form
    // among short lines only, so that a window of short lines must still
    // find the one line it cannot take.
    const int odd_line = round % 2 == 0 ? static_cast<int>(rng() % static_cast<unsigned>(lines)) : -1;
    for (int l = 0; l < lines; ++l) {
      const auto shape = static_cast<unsigned>(odd_line < 0 ? rng() % 24 : l == odd_line ? rng() % 13 : 13);
      std::string kind = shape == 0 ? kinds[rng() % std::size(kinds)] : (rng() % 2 ? "D" : "W");
      std::string line = digits(1 + rng() % 8) + "," + digits(1 + rng() % 8) + "," + kind;
      switch (shape) {
        case 1: line = digits(9 + rng() % 12) + "," + digits(rng() % 10) + ",D"; break;
        case 2: line = rng() % 2 ? "," + digits(3) + ",W" : digits(3) + ",,W"; break;
        case 3: line = ""; break;
        case 4: line += ",extra"; break;
        case 5: line += "\r"; break;
        case 6: line = digits(2) + "-1," + digits(3) + ",D"; break;
        case 7: line = digits(70) + ",1,D"; break;
        case 8: line = digits(3) + "," + digits(2); break;
        case 9: line = digits(2) + ",\"" + digits(2) + "\",W"; break;
        case 10: line = digits(1 + rng() % 3) + (rng() % 2 ? "," : "-") + digits(1 + rng() % 3) + "-W"; break;
        case 11: line = digits(1 + rng() % 3) + "-" + digits(1 + rng() % 3) + ",W"; break;
        case 12: line = digits(1 + rng() % 8) + "," + digits(1 + rng() % 8) + (rng() % 2 ? "D" : "W"); break;
        default: break;
      }
      input += line + "\n";
    }
    if (rng() % 4 == 0) input.pop_back();  // a last line without LF
    SCOPED_TRACE(testing::PrintToString(input));
    for (std::size_t buffer : {std::size_t{72}, std::size_t{100}, std::size_t{301}, CsvReader::BUFFER_BYTES}) {
      for (int mode = 0; mode < 2 * static_cast<int>(levels.size()); ++mode) {
        const bool strict = mode % 2 == 1;
        const ForcedLevel forced(levels[static_cast<std::size_t>(mode / 2)]);
        SCOPED_TRACE(std::to_string(buffer) + (strict ? " strict " : " lenient ") +
                     std::string(job::simd_level_name(job::simd_level())));
        const std::vector<std::string> want = read_rows(input, buffer, strict, false, nullptr);
        const std::vector<std::string> got = read_rows(input, buffer, strict, true, nullptr);
        std::mt19937 refuse(static_cast<unsigned>(round));
        const std::vector<std::string> refused = read_rows(input, buffer, strict, true, &refuse);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(refused.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          // A taken row has no position to show; its values must match.
          for (const std::string* g : {&got[i], &refused[i]}) {
            if (g->find('@') == std::string::npos) {
              EXPECT_EQ(*g, want[i].substr(0, want[i].find(" @"))) << i;
            } else {
              EXPECT_EQ(*g, want[i]) << i;
            }
          }
        }
      }
    }
  }
}

TEST(CsvReader, ShortLineWindowsTakeTheLinesTheyCan) {
  // The windows must take the common lines themselves (the agreement test
  // above would also pass if they took none): all lines up to the first of
  // another form; then, after it, LF and CRLF lines alike, up to where too
  // few bytes are left for a window, whose lines next_transaction reads.
  std::string input = "account_id,amount_cents,type\n";
  std::vector<std::uint64_t> starts;
  const auto add_lines = [&](int from, int to, const char* end) {
    for (int i = from; i < to; ++i) {
      starts.push_back(input.size());
      input += std::to_string(i * 7919 % 100000000) + "," + std::to_string(i) + (i % 2 ? ",D" : ",W") + end;
    }
  };
  add_lines(0, 30, "\n");
  input += "5,\"6\",W\r\n";  // read up to its CR, which leaves its LF to the next record
  add_lines(30, 40, "\r\n");
  add_lines(40, 70, "\n");
  // Every line that starts a window's read and a window before the end is
  // in a window that can be read.
  const std::size_t reach = job::detail::WINDOW_READ_BYTES + job::detail::WINDOW_BYTES;
  const auto sure = static_cast<std::uint64_t>(std::count_if(
      starts.begin() + 30, starts.end(), [&](std::uint64_t s) { return input.size() - s >= reach; }));
  ASSERT_GT(sure, 20u);  // the CRLF lines among them
  for (job::SimdLevel level : runnable_levels()) {
    SCOPED_TRACE(std::string(job::simd_level_name(level)));
    const ForcedLevel forced(level);
    CsvReader reader(std::string_view(input), 0);
    job::TxnFields row;
    ASSERT_EQ(reader.next_transaction(row), CsvStatus::record);  // the header fixes three fields
    std::uint64_t sum = 0;
    const auto accept = [&](const job::TxnFields& taken) {
      EXPECT_EQ(taken.fields, 3u);
      sum += taken.acct + taken.amt + static_cast<std::uint64_t>(taken.kind == 'D');
      return true;
    };
    EXPECT_EQ(reader.take_short_transactions(accept), 30u);
    ASSERT_EQ(reader.next_transaction(row), CsvStatus::record);
    EXPECT_EQ(row.amt, 6u);
    EXPECT_EQ(reader.record().index, 31u);
    const std::uint64_t taken = reader.take_short_transactions(accept);
    EXPECT_GE(taken, sure);
    EXPECT_LT(taken, 40u);
    std::uint64_t rest = 0;
    while (reader.next_transaction(row) == CsvStatus::record) {
      sum += row.acct + row.amt + static_cast<std::uint64_t>(row.kind == 'D');
      ++rest;
    }
    EXPECT_EQ(taken + rest, 40u);
    EXPECT_EQ(reader.record().index, 71u);
    std::uint64_t want = 0;
    for (int i = 0; i < 70; ++i) want += static_cast<std::uint64_t>(i * 7919 % 100000000 + i + i % 2);
    EXPECT_EQ(sum, want);
  }
}

TEST(CsvReader, ReadsOnlyItsByteRange) {
  TempDir dir;
  write_file(dir / "f.csv", "1,1\n2,2\n3,3\n");
  auto file = common::open_read(dir / "f.csv");
  ASSERT_TRUE(file);
  CsvReader reader(std::move(*file), 4, 4);
  ASSERT_EQ(reader.next(), CsvStatus::record);
  EXPECT_EQ(reader.record().fields[0], "2");
  EXPECT_EQ(reader.record().start, 4u);
  EXPECT_EQ(reader.next(), CsvStatus::end);
}

TEST(CsvReader, ReportsReadFailures) {
  TempDir dir;
  write_file(dir / "f.csv", "1,1\n");
  // A descriptor opened for writing cannot be read: the reader must say so
  // instead of reporting a clean end.
  int fd = ::open((dir / "f.csv").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  CsvReader reader{common::File(fd), 0};
  job::TxnFields row;
  EXPECT_EQ(reader.next_transaction(row), CsvStatus::io_error);
  EXPECT_EQ(reader.io_error().message, "Bad file descriptor (os error 9)");
}

TEST(CsvReader, RecordLongerThanTheLimitEndsTheReaderNamingFileAndLine) {
  constexpr std::size_t MAX = CsvReader::MAX_RECORD_BYTES;
  struct Case {
    const char* name;
    std::string text;
    std::size_t records;  // read before the end or the error
    const char* error;    // nullptr: a clean end
  };
  const Case cases[] = {
      {"longest record, its line feed included", "h\n" + std::string(MAX - 1, 'a') + "\n1\n", 3, nullptr},
      {"one byte over", "h\n\n" + std::string(MAX, 'a') + "\n1\n", 1,
       "t.csv line 3: record longer than 1048576 bytes"},
      {"no line break at all", std::string(MAX + 10, '\0'), 0, "t.csv line 1: record longer than 1048576 bytes"},
      {"open quote running on", "h\n\"" + std::string(MAX, '\n'), 1,
       "t.csv line 2: record longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "t.csv", c.text);
    for (bool from_file : {true, false}) {
      SCOPED_TRACE(from_file ? "file" : "memory");
      CsvReader reader = from_file ? CsvReader(common::File(::open((dir / "t.csv").c_str(), O_RDONLY)), 0)
                                   : CsvReader(std::string_view(c.text), 0);
      reader.set_name("t.csv");
      std::size_t records = 0;
      CsvStatus st;
      while ((st = reader.next()) == CsvStatus::record) ++records;
      EXPECT_EQ(records, c.records);
      if (c.error == nullptr) {
        EXPECT_EQ(st, CsvStatus::end);
      } else {
        ASSERT_EQ(st, CsvStatus::io_error);
        EXPECT_EQ(reader.io_error().message, c.error);
      }
    }
  }
}

}  // namespace
