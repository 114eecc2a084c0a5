/*
 * Imports DEL text through import_del into files in a temporary directory and checks the record
 * count or error message, the bytes written and that no extra file stays behind. Failing table
 * cases run a second time into a FIFO, which exposes the records written ahead of the error that a
 * regular output file hides. Further tests use outputs larger than the write buffer, paths that
 * cannot be created or written, and a stored fixture. csv_quote, which decides when an output
 * field needs quotes, is tested on its own at the end.
 */
#include "db2/import.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/direct_writer.h"
#include "common/file.h"
#include "db2/del.h"
#include "db2/schema.h"
#include "support/support.h"

namespace db2 {
namespace {

namespace fs = std::filesystem;

// Parses a schema that the test expects to be valid. It returns a value, so it cannot use ASSERT;
// a parse failure is recorded and an empty column list goes on to the caller.
std::vector<Db2Column> schema(const char* json) {
  auto r = parse_schema(json);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.value_or(std::vector<Db2Column>{});
}

class ImportDel : public testing::Test {
 protected:
  // Must be declared before dir_, whose initializer reads its path.
  testing_support::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

// Two nullable text columns, a nullable DECIMAL(9,2) and a strict one.
constexpr const char* TEXT2 =
    R"([{"name":"a","db2_type":"CHAR","nullable":true},{"name":"b","db2_type":"VARCHAR","nullable":true}])";
// The spaces in " Amt " matter: they are kept in the output header and in error messages but
// ignored when an input line is compared with the column names. Id and note omit "nullable", which
// makes them strict.
constexpr const char* MIXED = R"([
  {"name":"Id","db2_type":"INTEGER"},
  {"name":" Amt ","db2_type":"DECIMAL","precision":9,"scale":2,"nullable":true},
  {"name":"note","db2_type":"CHAR"}])";

struct ImportCase {
  const char* name;
  const char* schema;
  std::string del;
  const char* error;  // nullptr when the import succeeds
  // Counts data records, without the header line and blank lines. Not compared for a failing case.
  std::uint64_t count;
  // The output file after a successful import; for a failing one, what a
  // device written straight through would have received. A failed import
  // leaves a regular output file as it was.
  std::string csv;
};

// What the output file held before each import; a failed one leaves it.
const std::string PREVIOUS = "previous output\n";

TEST_F(ImportDel, ConvertsOrFailsLeavingThePreviousFile) {
  // The header comes from the schema and not from the input, so it is expected even when the input
  // has no lines.
  const std::string H2 = "a,b\n";
  const std::string HM = "Id, Amt ,note\n";
  // A record of two text fields, `bytes` long without its line feed.
  const auto record = [](std::size_t bytes) { return std::string(bytes - 2, 'x') + ",y"; };
  // The limit of 1048576 bytes includes the line ending: a record of one byte less plus a line
  // feed fits, but with a carriage return and line feed it does not. Row numbers count blank lines
  // and the header, so a record after "1,2" and a blank line is row 3. A header is recognized on
  // the first line that is not blank; later it is data. Both ? and "?" mean NULL, written as an
  // empty field, whereas quoted spaces in a DECIMAL are an error.
  const ImportCase cases[] = {
      {"a record of the limit with its line feed", TEXT2, record(MAX_RECORD_BYTES - 1) + "\n", nullptr, 1,
       H2 + record(MAX_RECORD_BYTES - 1) + "\n"},
      {"a last record of the limit without one", TEXT2, "1,2\n" + record(MAX_RECORD_BYTES), nullptr, 2,
       H2 + "1,2\n" + record(MAX_RECORD_BYTES) + "\n"},
      {"a record one byte over the limit", TEXT2, "1,2\n\n" + record(MAX_RECORD_BYTES) + "\n3,4\n",
       "row 3: record longer than 1048576 bytes", 0, H2 + "1,2\n"},
      {"the carriage return before the line feed counts", TEXT2, record(MAX_RECORD_BYTES - 1) + "\r\n",
       "row 1: record longer than 1048576 bytes", 0, H2},
      {"a last record over the limit", TEXT2, record(MAX_RECORD_BYTES + 1), "row 1: record longer than 1048576 bytes",
       0, H2},
      {"no lines", TEXT2, "", nullptr, 0, H2},
      {"only blank lines", TEXT2, "\n  \r\n\t\n\xE3\x80\x80\n", nullptr, 0, H2},
      {"last line without line feed", TEXT2, "1,2\n3,4", nullptr, 2, H2 + "1,2\n3,4\n"},
      {"crlf like lf", TEXT2, "1,2\r\n3,\"4\"\r\n", nullptr, 2, H2 + "1,2\n3,4\n"},
      {"lone cr is text", TEXT2, "x\ry,\"p\rq\"\n", nullptr, 1, H2 + "\"x\ry\",\"p\rq\"\n"},
      {"header skipped ignoring case and spaces", MIXED, "  ID ,amt,\"NOTE \"\n1,2.5,x\n", nullptr, 1,
       HM + "1,250,x\n"},
      {"header after blank lines still first", TEXT2, "\n \nA,B\n1,2\n", nullptr, 1, H2 + "1,2\n"},
      {"header on second line is data", TEXT2, "1,2\na,b\n", nullptr, 2, H2 + "1,2\na,b\n"},
      {"header-like line with other names is data", TEXT2, "a,c\n", nullptr, 1, H2 + "a,c\n"},
      {"header row bad value on row 3", MIXED, "id,amt,note\n1,1.00,x\n2,abc,y\n4,1,z\n",
       "row 3: field  Amt : invalid DECIMAL value 'abc'", 0, HM + "1,100,x\n"},
      {"blank lines count as rows", MIXED, "\n1,1,a\n\n\n2,1.001,b\n",
       "row 5: field  Amt : DECIMAL value '1.001' has more than 2 fractional digits", 0, HM + "1,100,a\n"},
      {"trailing comma gives empty field", TEXT2, "a,\n", nullptr, 1, H2 + "a,\n"},
      {"comma and space gives one field", TEXT2, "x,y\na, \n", "row 2: expected 2 fields, found 1", 0,
       H2 + "x,y\n"},
      {"too many fields", TEXT2, "1,2,3\n", "row 1: expected 2 fields, found 3", 0, H2},
      {"doubled quote written back doubled", TEXT2, "\"say \"\"hi\"\"\",\"\"\"\"\n", nullptr, 1,
       H2 + "\"say \"\"hi\"\"\",\"\"\"\"\n"},
      {"quoted comma written quoted", TEXT2, "\"1,5\",x\n", nullptr, 1, H2 + "\"1,5\",x\n"},
      {"quoted spaces kept for text", TEXT2, "\"   \", \" b \" \n", nullptr, 1, H2 + "   , b \n"},
      {"quoted spaces in DECIMAL", MIXED, "1,\"   \",x\n", "row 1: field  Amt : empty DECIMAL value", 0, HM},
      {"quoted comma in DECIMAL", MIXED, "1,\"1,5\",x\n", "row 1: field  Amt : invalid DECIMAL value '1,5'", 0,
       HM},
      {"decimal keeps untrimmed text in message", MIXED, "1,\" 1.234 \",x\n",
       "row 1: field  Amt : DECIMAL value ' 1.234 ' has more than 2 fractional digits", 0, HM},
      {"decimal overflow", R"([{"name":"d","db2_type":"DECIMAL","scale":1}])", "1\n922337203685477580.8\n",
       "row 2: field d: DECIMAL value '922337203685477580.8' overflows i64", 0, "d\n10\n"},
      {"nulls in nullable columns", MIXED, "1,?,x\n2,\"?\",y\n3,,z\n4, ? ,w\n", nullptr, 4,
       HM + "1,,x\n2,,y\n3,,z\n4,,w\n"},
      {"unquoted null in strict column", MIXED, "1,1,x\n2,1,?\n", "row 2: field note: NULL in non-nullable column", 0,
       HM + "1,100,x\n"},
      {"quoted null in strict column", MIXED, "\"?\",1,x\n", "row 1: field Id: NULL in non-nullable column", 0, HM},
      {"quoted empty in strict column", MIXED, "1,1,\"\"\n", "row 1: field note: NULL in non-nullable column", 0,
       HM},
      {"first bad field from the left", MIXED, "?,x,?\n", "row 1: field Id: NULL in non-nullable column", 0, HM},
      {"tab before quote keeps the quotes", TEXT2, "\t\"a\",b\n", nullptr, 1, H2 + "\"\"\"a\"\"\",b\n"},
      {"text passed through unchanged", R"([{"name":"d","db2_type":"DATE"},{"name":"r","db2_type":"REAL"}])",
       "2024-1-5 ,  +1.50E+01\n", nullptr, 1, "d,r\n2024-1-5,+1.50E+01\n"},
      {"decimal forms", R"([{"name":"d","db2_type":"DECIMAL","scale":2}])", "12.5\n-0.07\n+3\n007.\n.5\n-0.00\n",
       nullptr, 6, "d\n1250\n-7\n300\n700\n50\n0\n"},
      {"unterminated quote", TEXT2, "1,2\n\n\"x,y\n", "row 3: unterminated quoted field at column 1", 0,
       H2 + "1,2\n"},
      {"text after closing quote", TEXT2, "1,\"2\"x\n", "row 1: expected ',' after quoted field at column 2", 0, H2},
      {"split error on first line beats header check", TEXT2, "\"a\"b,b\n",
       "row 1: expected ',' after quoted field at column 1", 0, H2},
      {"header names quoted in output", R"([{"name":"a,b","db2_type":"CHAR"},{"name":"q\"","db2_type":"CHAR"}])",
       "\"a,b\",\"q\"\"\"\n1,2\n", nullptr, 1, "\"a,b\",\"q\"\"\"\n1,2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / "out.csv";
    // Rewritten for every case, so the output of an earlier success cannot pass for this case's
    // result.
    testing_support::write_file(out, PREVIOUS);
    auto r = import_del(schema(c.schema), c.del, out);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.count);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(testing_support::read_file(out), c.error == nullptr ? c.csv : PREVIOUS);
    // The output must be the directory's sole entry, which shows that a temporary file is gone
    // after success and failure alike. This has to run before the FIFO below adds a second entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    if (c.error != nullptr) {
      const fs::path fifo = dir_ / "pipe";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      // The read end is opened first and without blocking. A blocking open would wait here for a
      // writer, and the import's own open could wait for a reader; with this descriptor held, both
      // proceed in one thread.
      common::File reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
      auto piped = import_del(schema(c.schema), c.del, fifo);
      ASSERT_FALSE(piped.has_value());
      EXPECT_EQ(piped.error().message, c.error);
      std::string got(4096, '\0');
      // Nothing drains the pipe during the import, so the output has to fit its buffer; the
      // failing cases expect a few dozen bytes at most. Data stays readable after the writer
      // closes because the reader is still open.
      const ssize_t n = ::read(reader.fd(), got.data(), got.size());
      // Zero or a negative result means that nothing arrived, which becomes an empty string and
      // fails the comparison below.
      got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      EXPECT_EQ(got, c.csv);
      // Without this the next failing case could not create its FIFO, and the count of directory
      // entries would be off.
      fs::remove(fifo);
    }
  }
}

TEST_F(ImportDel, FailureAfterManyRecordsLeavesThePreviousFileAndNoTemporary) {
  // More records than one write buffer holds, so some of them have already
  // been written to the temporary file when the failure comes.
  std::string del;
  const int rows = 120000;
  for (int i = 0; i < rows; ++i) del += std::to_string(i) + "," + std::to_string(i) + ".5\n";
  // The right side is built from the old contents first, giving 120000 good rows, the bad one and
  // the same good rows again. The bad row is therefore number 120001, and good data after it must
  // not hide the error. Its x in the BIGINT column is not what gets reported.
  del += "x,1e5\n" + del;
  const fs::path out = dir_ / "big.csv";
  const std::string expected = "earlier import\n";
  testing_support::write_file(out, expected);
  auto r = import_del(schema(R"([{"name":"n","db2_type":"BIGINT"},{"name":"v","db2_type":"DECIMAL","scale":2}])"),
                      del, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "row " + std::to_string(rows + 1) + ": field v: invalid DECIMAL value '1e5'");
  EXPECT_EQ(testing_support::read_file(out), expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ImportDel, LargeImportsArriveWhole) {
  // An output of several write blocks and a partial last one, which take
  // different ways to the file.
  std::string del, want = "n,v\n";
  for (int i = 0; i < 300000; ++i) {
    del += std::to_string(i) + "," + std::to_string(i) + ".5\n";
    // DECIMAL values are written scaled: row 3 reads 3.5 and must come out as 350, which is 3 *
    // 100 + 50.
    want += std::to_string(i) + "," + std::to_string(std::int64_t{i} * 100 + 50) + "\n";
  }
  // Guards the test's purpose: if the buffer grew past a third of this output, the import would no
  // longer fill several blocks.
  ASSERT_GT(want.size(), 3 * common::DirectWriter::BUFFER_BYTES);
  const fs::path out = dir_ / "big.csv";
  auto r = import_del(schema(R"([{"name":"n","db2_type":"BIGINT"},{"name":"v","db2_type":"DECIMAL","scale":2}])"),
                      del, out);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 300000u);
  // A plain comparison keeps a mismatch from printing two strings of several megabytes.
  EXPECT_TRUE(testing_support::read_file(out) == want);
}

TEST_F(ImportDel, ReplacesAnExistingFile) {
  const fs::path out = dir_ / "old.csv";
  // The old content is far longer than the eight bytes that replace it, so a tail left behind
  // would show. The temporary stream closes at the end of the statement, before the import starts.
  std::ofstream(out) << std::string(10000, 'z');
  auto r = import_del(schema(TEXT2), "1,2\n", out);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(testing_support::read_file(out), "a,b\n1,2\n");
}

TEST_F(ImportDel, ReportsEmptySchemaAndFileErrors) {
  const fs::path none = dir_ / "none.csv";
  auto empty = import_del({}, "1,2\n", none);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "schema is empty: no columns to import");
  // An empty schema is refused without leaving an output file.
  EXPECT_FALSE(fs::exists(none));

  const fs::path missing_dir = dir_ / "no" / "such.csv";
  auto create = import_del(schema(TEXT2), "1,2\n", missing_dir);
  ASSERT_FALSE(create.has_value());
  // The message names the path the caller gave, so the name of a temporary file must not appear in
  // it.
  EXPECT_EQ(create.error().message, "cannot create " + missing_dir.string() + ": No such file or directory (os error 2)");

  // Linux offers this device, where writes fail for lack of space; elsewhere the checks are left
  // out.
  if (fs::exists("/dev/full")) {
    auto write = import_del(schema(TEXT2), "1,2\n", "/dev/full");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().message, "cannot write /dev/full: No space left on device (os error 28)");
    // A row error whose earlier records cannot be flushed reports the write.
    auto both = import_del(schema(TEXT2), "1,2\n1,2,3\n", "/dev/full");
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().message, "cannot write /dev/full: No space left on device (os error 28)");
  }
}

TEST_F(ImportDel, MatchesTheGoldenFixture) {
  // DB2_TEST_DATA is a string literal supplied by the build and joined to "/small" by the
  // compiler.
  const fs::path data = DB2_TEST_DATA "/small";
  auto cols = parse_schema(testing_support::read_file(data / "schema.json"));
  ASSERT_TRUE(cols.has_value()) << cols.error().message;
  const fs::path out = dir_ / "small.csv";
  auto r = import_del(*cols, testing_support::read_file(data / "input.del"), out);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 6u);
  EXPECT_EQ(testing_support::read_file(out), testing_support::read_file(data / "expected.csv"));
}

TEST(CsvQuote, QuotesOnlyForCommaQuoteCarriageReturnAndLineFeed) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Spaces, tabs and non-ASCII bytes do not cause quoting by themselves. Inner quotes are doubled
  // and the whole is wrapped, so a single quote becomes four.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"  spaced  ", "  spaced  "},
      {"a,b", "\"a,b\""},
      {"say \"x\"", "\"say \"\"x\"\"\""},
      {"\"", "\"\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {"tab\there", "tab\there"},
      {"\xC3\xA9,", "\"\xC3\xA9,\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(csv_quote(c.in), c.out);
  }
  // An empty view without any data pointer, as NULL values are carried:
  // found by fuzzing under UBSan (memcpy from a null pointer).
  EXPECT_EQ(csv_quote(std::string_view()), "");
}

}  // namespace
}  // namespace db2
