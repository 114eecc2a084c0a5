/*
 * Runs tables of DEL lines and decimal fields through split_line and parse_decimal and compares
 * fields, values and message texts with written-out expectations. split_line fills a caller-owned
 * vector of views and may rebuild quoted text in a caller-owned scratch string, so the tests copy
 * the views into strings before the next call reuses either. Faults come back as enum values,
 * which split_message and decimal_message turn into the wording that import errors also carry.
 */
#include "db2/del.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace db2 {
namespace {

struct SplitCase {
  const char* name;
  // Owns the text, because views produced by split_line may point into it while the case is being
  // checked.
  std::string line;
  std::vector<std::string> fields;
};

TEST(SplitLine, SplitsFieldsByTheDelRules) {
  // Near neighbours pin the rules for the end of a line: "a," yields "a" and an empty field, while
  // "a, " yields just "a", and an empty line yields no field where a lone comma yields two.
  // Trimming covers tabs and Unicode spaces, yet a tab before a quote makes the field unquoted, so
  // its quotes stay as text.
  const SplitCase cases[] = {
      {"empty line", "", {}},
      {"plain", "1,abc,2024-01-02", {"1", "abc", "2024-01-02"}},
      {"trailing comma adds an empty field", "a,", {"a", ""}},
      {"comma then space adds nothing", "a, ", {"a"}},
      {"lone comma", ",", {"", ""}},
      {"empty middle fields", "a,,b", {"a", "", "b"}},
      {"double trailing comma", "a,,", {"a", "", ""}},
      {"spaces around unquoted trimmed", "  a  , b ", {"a", "b"}},
      {"unicode spaces trimmed", "\xC2\xA0" "a\xE3\x80\x80,\tb\t", {"a", "b"}},
      {"quoted keeps spaces", "\"  \",\" x \"", {"  ", " x "}},
      {"quoted comma", "\"a,b\",c", {"a,b", "c"}},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"", {"say \"hi\"", "\""}},
      {"quoted empty", "\"\",x", {"", "x"}},
      {"spaces after closing quote", "\"a\"   ,\"b\"  ", {"a", "b"}},
      {"quoted then trailing comma", "\"a\",", {"a", ""}},
      {"tab before quote keeps quotes", "\t\"a\",b", {"\"a\"", "b"}},
      {"quote inside unquoted field", "a\"b,c", {"a\"b", "c"}},
      {"question marks stay text", "?,\"?\", ? ", {"?", "?", "?"}},
      {"carriage return inside is text", "a\rb,c", {"a\rb", "c"}},
      {"non-ascii untouched", "\xC3\xA9t\xC3\xA9,\xE2\x82\xAC", {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}},
  };
  // Both buffers are shared by the cases, so leftovers of the previous line must not show: "plain"
  // leaves three fields behind, and the next case expects exactly two.
  std::vector<std::string_view> fields;
  std::string scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SplitResult r = split_line(c.line, fields, scratch);
    ASSERT_EQ(r.fault, SplitFault::none);
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), c.fields);
  }
}

TEST(SplitLine, KeepsViewsValidWhenManyFieldsNeedUnquoting) {
  // Every field is rebuilt in the scratch buffer; none may be invalidated by
  // a later one growing it.
  std::string line;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    if (i) line += ',';
    // Field 8 is written as "8""q" and must come back as 8"q. The doubled quote forces the
    // rebuilding, and the 0 to 6 trailing letters vary the lengths.
    line += "\"" + std::to_string(i) + "\"\"" + std::string(static_cast<std::size_t>(i % 7), 'q') + "\"";
    expected.push_back(std::to_string(i) + "\"" + std::string(static_cast<std::size_t>(i % 7), 'q'));
  }
  std::vector<std::string_view> fields;
  // Starts with a stale character and little capacity, while the 200 unquoted fields add up to
  // 1284 characters. The stale text must not leak into a field.
  std::string scratch = "x";
  scratch.shrink_to_fit();
  ASSERT_EQ(split_line(line, fields, scratch).fault, SplitFault::none);
  EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), expected);
}

struct SplitErrorCase {
  const char* line;
  const char* message;
};

TEST(SplitLine, ReportsQuoteErrorsWithTheFieldNumber) {
  // The column in these messages is the field's position counted from 1, not a byte offset:
  // a,b,"c"" fails in column 3. There the last two quotes read as one escaped quote, so the field
  // is still open at the end. After a closing quote spaces are accepted, but a tab or carriage
  // return is a fault.
  const SplitErrorCase cases[] = {
      {"\"abc", "unterminated quoted field at column 1"},
      {"a,b,\"c\"\"", "unterminated quoted field at column 3"},
      {"a,\"x\"\"y", "unterminated quoted field at column 2"},
      {"\"a\"b", "expected ',' after quoted field at column 1"},
      {",\"a\" x", "expected ',' after quoted field at column 2"},
      {"\"a\"\t,b", "expected ',' after quoted field at column 1"},
      {"\"a\"\r", "expected ',' after quoted field at column 1"},
  };
  std::vector<std::string_view> fields;
  std::string scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    SplitResult r = split_line(c.line, fields, scratch);
    ASSERT_NE(r.fault, SplitFault::none);
    EXPECT_EQ(split_message(r), c.message);
  }
}

struct DecimalCase {
  std::uint32_t scale;
  const char* field;
  DecimalFault fault;
  // The field times ten to the power of scale, so 12.5 at scale 2 is 1250. Compared just for cases
  // without a fault.
  std::int64_t value;
  const char* message;  // for faults
};

TEST(ParseDecimal, ScalesWithoutRounding) {
  constexpr auto ok = DecimalFault::none;
  // The accepted range is symmetric: -9223372036854775808 would fit an int64_t but counts as
  // overflow. Fraction digits are counted even when they are zeros, so 42.0 fails at scale 0 while
  // "1." passes. Bad characters take precedence over digit counts, as x.999 shows, and zero is
  // accepted at a huge scale because there is nothing to multiply.
  const DecimalCase cases[] = {
      {2, "12.5", ok, 1250, ""},
      {2, "-0.07", ok, -7, ""},
      {2, "+3", ok, 300, ""},
      {2, "007.", ok, 700, ""},
      {2, ".5", ok, 50, ""},
      {2, "-0.00", ok, 0, ""},
      {0, "42", ok, 42, ""},
      {2, " \xC2\xA0" "1.5\t", ok, 150, ""},
      {0, "9223372036854775807", ok, INT64_MAX, ""},
      {0, "-9223372036854775807", ok, -INT64_MAX, ""},
      {0, "0009223372036854775807", ok, INT64_MAX, ""},
      {2, "92233720368547758.07", ok, INT64_MAX, ""},
      {4000000000u, "0", ok, 0, ""},
      {4000000000u, "-0.000", ok, 0, ""},
      {2, "1.234", DecimalFault::too_many_fraction_digits, 0, "DECIMAL value '1.234' has more than 2 fractional digits"},
      {0, "42.0", DecimalFault::too_many_fraction_digits, 0, "DECIMAL value '42.0' has more than 0 fractional digits"},
      {0, "1.", ok, 1, ""},
      {2, "1,5", DecimalFault::invalid, 0, "invalid DECIMAL value '1,5'"},
      {2, "1e3", DecimalFault::invalid, 0, "invalid DECIMAL value '1e3'"},
      {2, "+", DecimalFault::invalid, 0, "invalid DECIMAL value '+'"},
      {2, "-.", DecimalFault::invalid, 0, "invalid DECIMAL value '-.'"},
      {2, ".", DecimalFault::invalid, 0, "invalid DECIMAL value '.'"},
      {2, "--1", DecimalFault::invalid, 0, "invalid DECIMAL value '--1'"},
      {2, "+-1", DecimalFault::invalid, 0, "invalid DECIMAL value '+-1'"},
      {2, "1.2.3", DecimalFault::invalid, 0, "invalid DECIMAL value '1.2.3'"},
      {2, "1 000", DecimalFault::invalid, 0, "invalid DECIMAL value '1 000'"},
      {2, " 1x ", DecimalFault::invalid, 0, "invalid DECIMAL value ' 1x '"},
      {2, "\xD9\xA1", DecimalFault::invalid, 0, "invalid DECIMAL value '\xD9\xA1'"},
      {2, "   ", DecimalFault::empty, 0, "empty DECIMAL value"},
      {2, "1.999", DecimalFault::too_many_fraction_digits, 0, "DECIMAL value '1.999' has more than 2 fractional digits"},
      {2, "x.999", DecimalFault::invalid, 0, "invalid DECIMAL value 'x.999'"},
      {0, "9223372036854775808", DecimalFault::overflow, 0, "DECIMAL value '9223372036854775808' overflows i64"},
      {0, "-9223372036854775808", DecimalFault::overflow, 0, "DECIMAL value '-9223372036854775808' overflows i64"},
      {2, "92233720368547758.08", DecimalFault::overflow, 0, "DECIMAL value '92233720368547758.08' overflows i64"},
      {3, "92233720368547758.07", DecimalFault::overflow, 0, "DECIMAL value '92233720368547758.07' overflows i64"},
      {4000000000u, "1", DecimalFault::overflow, 0, "DECIMAL value '1' overflows i64"},
      {0, "99999999999999999999999", DecimalFault::overflow, 0, "DECIMAL value '99999999999999999999999' overflows i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " field '" << c.field << "'");
    Decimal d = parse_decimal(c.field, c.scale);
    EXPECT_EQ(d.fault, c.fault);
    if (c.fault == DecimalFault::none) {
      EXPECT_EQ(d.value, c.value);
    } else {
      // The message is built from the field as it was passed in, so ' 1x ' keeps its spaces there
      // although parsing trims them.
      EXPECT_EQ(decimal_message(d.fault, c.field, c.scale), c.message);
    }
  }
}

}  // namespace
}  // namespace db2
