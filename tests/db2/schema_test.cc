/*
 * Feeds JSON texts to parse_schema and checks either the exact error message or the columns it
 * returns. Two tables cover rejection, one for well-formed JSON that is no valid schema and one
 * for broken JSON, where the line and column are part of the message. The other tests cover what
 * is accepted: nesting depth, numbers and flags by JSON kind, DECIMAL capacity, column order and
 * type names. Each parse is independent, so cases can be added or reordered freely.
 */
#include "db2/schema.h"

#include <gtest/gtest.h>

#include <string>

namespace db2 {
namespace {

struct SchemaError {
  const char* name;
  // A std::string because the nesting cases build their text from repeated brackets.
  std::string text;
  const char* message;
};

TEST(ParseSchema, RejectsWithTheFirstBadElementsMessage) {
  // Elements are judged from left to right, so an unknown type in the second column is reported
  // although the third has no name. Type names are upper-cased for ASCII letters alone, which
  // turns chär into CHäR, and are neither trimmed nor stripped of parameters. Precision keeps its
  // low 32 bits before the capacity check: 4294967315 is 2^32 + 19 and is reported as 19.
  const SchemaError cases[] = {
      {"top-level object", R"({"name":"a","db2_type":"INTEGER"})", "schema must be a JSON array of columns"},
      {"top-level string", R"("[]")", "schema must be a JSON array of columns"},
      {"element string", R"(["a"])", "schema columns must be JSON objects"},
      {"element array", R"([[]])", "schema columns must be JSON objects"},
      {"no name", R"([{"db2_type":"INTEGER"}])", "schema column is missing a string 'name'"},
      {"name number", R"([{"name":1,"db2_type":"INTEGER"}])", "schema column is missing a string 'name'"},
      {"no type", R"([{"name":"a"}])", "column a: missing string 'db2_type'"},
      {"type null", R"([{"name":"a b","db2_type":null}])", "column a b: missing string 'db2_type'"},
      {"unknown type upper-cased", R"([{"name":"c","db2_type":"Numeric"}])", "column c: unknown db2 type 'NUMERIC'"},
      {"type with parameters", R"j([{"name":"c","db2_type":"decimal(10,2)"}])j",
       "column c: unknown db2 type 'DECIMAL(10,2)'"},
      {"type with spaces", R"([{"name":"c","db2_type":" char"}])", "column c: unknown db2 type ' CHAR'"},
      {"empty type", R"([{"name":"c","db2_type":""}])", "column c: unknown db2 type ''"},
      {"non-ascii letters keep their case", R"([{"name":"c","db2_type":"chär"}])", "column c: unknown db2 type 'CHäR'"},
      {"decimal 19 digits", R"([{"name":"c","db2_type":"DECIMAL","precision":19,"scale":0}])",
       "column c: DECIMAL(19,0) integer digits 19 exceed i64 capacity (18)"},
      {"decimal low 32 bits", R"([{"name":"c","db2_type":"DECIMAL","precision":4294967315}])",
       "column c: DECIMAL(19,0) integer digits 19 exceed i64 capacity (18)"},
      {"first error wins",
       R"([{"name":"a","db2_type":"INTEGER"},{"name":"b","db2_type":"BLOB"},{"db2_type":"INTEGER"}])",
       "column b: unknown db2 type 'BLOB'"},
      {"name kept unchanged", R"([{"name":" Mixed,Name ","db2_type":"x"}])",
       "column  Mixed,Name : unknown db2 type 'X'"},
      {"last duplicate key wins", R"([{"name":"a","db2_type":"INTEGER","db2_type":"BLOB"}])",
       "column a: unknown db2 type 'BLOB'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_schema(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    // The message has to be complete by itself, with no chain of causes behind it.
    EXPECT_TRUE(r.error().causes.empty());
  }
}

TEST(ParseSchema, ReportsJsonFailuresWithLineAndColumn) {
  // Lines and columns start at 1, and running out of input is reported one past the last
  // character: "[" ends at column 2. Columns count bytes, so a byte order mark is skipped but
  // moves the x in [x] from column 2 to 5. A complete but misplaced token is reported at its last
  // character: in {"a" "b"} the second string ends at column 8. A token broken in itself reports
  // its own fault, even where a comma was due.
  const SchemaError cases[] = {
      {"empty document", "", "schema is not valid JSON: EOF while parsing a value at line 1 column 1"},
      {"unclosed array", "[", "schema is not valid JSON: EOF while parsing a value at line 1 column 2"},
      {"unclosed after element", "[{\"name\":\"a\"}\n", "schema is not valid JSON: EOF while parsing a list at line 2 column 1"},
      {"unclosed object", "[{\"name\"", "schema is not valid JSON: EOF while parsing an object at line 1 column 9"},
      {"unclosed string", "[\"ab", "schema is not valid JSON: EOF while parsing a string at line 1 column 5"},
      {"bad literal", "[\n  x]", "schema is not valid JSON: expected value at line 2 column 3"},
      {"trailing comma", "[1,]", "schema is not valid JSON: expected value at line 1 column 4"},
      {"second document", "[]\n[]", "schema is not valid JSON: trailing characters at line 2 column 1"},
      {"text after array", "[] x", "schema is not valid JSON: trailing characters at line 1 column 4"},
      {"missing comma", "[1 2]", "schema is not valid JSON: expected `,` or `]` at line 1 column 4"},
      {"missing colon", "[{\"a\" 1}]", "schema is not valid JSON: expected `:` at line 1 column 7"},
      {"number key", "[{1:2}]", "schema is not valid JSON: key must be a string at line 1 column 3"},
      {"bad number", "[1.]", "schema is not valid JSON: invalid number at line 1 column 4"},
      {"bad escape", "[\"\\q\"]", "schema is not valid JSON: invalid escape at line 1 column 4"},
      {"short unicode escape", "[\"\\u12\"]", "schema is not valid JSON: invalid escape at line 1 column 7"},
      {"lone low surrogate", "[\"\\uDC00\"]", "schema is not valid JSON: invalid unicode code point at line 1 column 8"},
      {"number beyond double", "[1e999]", "schema is not valid JSON: number out of range at line 1 column 6"},
      {"raw line feed in string", "[\"a\nb\"]",
       "schema is not valid JSON: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      // Each state of the grammar meeting the end, a misplaced token or a
      // broken token.
      {"end after a comma", "[1,2", "schema is not valid JSON: EOF while parsing a list at line 1 column 5"},
      {"end after a colon", "{\"a\":", "schema is not valid JSON: EOF while parsing a value at line 1 column 6"},
      {"end after a member", "{\"a\":1", "schema is not valid JSON: EOF while parsing an object at line 1 column 7"},
      {"end after an open brace", "{", "schema is not valid JSON: EOF while parsing an object at line 1 column 2"},
      {"only white space", "  \n  ", "schema is not valid JSON: EOF while parsing a value at line 2 column 3"},
      {"cut literal", "[tru]", "schema is not valid JSON: expected value at line 1 column 5"},
      {"leading zero", "[01]", "schema is not valid JSON: expected `,` or `]` at line 1 column 3"},
      {"literal after a value", "[1 x]", "schema is not valid JSON: expected `,` or `]` at line 1 column 4"},
      {"comma before a closing brace", "[{\"a\":1,}]", "schema is not valid JSON: key must be a string at line 1 column 9"},
      {"closing bracket for a key", "[{]}", "schema is not valid JSON: key must be a string at line 1 column 3"},
      {"string for a colon", "{\"a\" \"b\"}", "schema is not valid JSON: expected `:` at line 1 column 8"},
      {"double colon", "{\"a\"::1}", "schema is not valid JSON: expected value at line 1 column 6"},
      {"members without a comma", "{\"a\":1 \"b\":2}", "schema is not valid JSON: expected `,` or `}` at line 1 column 10"},
      {"nested misplaced brace", "[{}, {\"a\":[1,{\"b\":}]}]", "schema is not valid JSON: expected value at line 1 column 19"},
      {"text after a string", "[] \"ab", "schema is not valid JSON: trailing characters at line 1 column 7"},
      {"extra bracket", "[1]]", "schema is not valid JSON: trailing characters at line 1 column 4"},
      {"broken string where a comma is due", "[1 \"a\\q\"]", "schema is not valid JSON: invalid escape at line 1 column 7"},
      {"escape at the end", "[\"a\\", "schema is not valid JSON: invalid escape at line 1 column 5"},
      {"non-hex unicode escape", "[\"\\u00zz\"]", "schema is not valid JSON: invalid escape at line 1 column 7"},
      {"high surrogate alone", "[\"\\uD800\"]", "schema is not valid JSON: invalid unicode code point at line 1 column 9"},
      {"high surrogate before a letter", "[\"\\uD800\\u0041\"]",
       "schema is not valid JSON: invalid unicode code point at line 1 column 14"},
      {"minus alone", "[-]", "schema is not valid JSON: invalid number at line 1 column 3"},
      {"exponent without digits", "[1.5e+]", "schema is not valid JSON: invalid number at line 1 column 7"},
      {"byte order mark then a bad literal", "\xEF\xBB\xBF[x]", "schema is not valid JSON: expected value at line 1 column 5"},
      {"every short escape", "[\"\\/\\b\\f\\n\\r\\t\\\"\\\\\" x]",
       "schema is not valid JSON: expected `,` or `]` at line 1 column 21"},
      {"too deep", std::string(129, '[') + std::string(129, ']'),
       "schema is not valid JSON: recursion limit exceeded at line 1 column 129"},
      {"too deep after a string with brackets", "[\"[[[\",\n" + std::string(128, '['),
       "schema is not valid JSON: recursion limit exceeded at line 2 column 128"},
  };
  // The expected texts are compared whole, so changing how positions are counted affects nearly
  // all of the table, not just the case at hand.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_schema(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The depth limit is inclusive. Content of members that the schema does not use still counts
// towards it, so ignoring "extra" does not exempt its value.
TEST(ParseSchema, AcceptsNestingUpToTheLimit) {
  // 128 levels: the array of columns inside 127 ignored levels of a member.
  std::string deep = R"([{"name":"a","db2_type":"INTEGER","extra":)" + std::string(126, '[') +
                     std::string(126, ']') + "}]";
  // The outer array and the column object are two levels, and 126 brackets bring the depth to 128.
  // With 129 levels the table above expects "recursion limit exceeded".
  auto r = parse_schema(deep);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->size(), 1u);
}

struct ColumnCase {
  const char* name;
  // Pasted behind db2_type in the object, so it must be a complete member without a leading comma.
  const char* member;  // one JSON member added to a DECIMAL column named c
  // The value expected in the parsed column, which is 0 when the member is absent or of an
  // unsuitable kind.
  std::uint32_t precision;
  std::uint32_t scale;
  bool nullable;
  bool key;
};

TEST(ParseSchema, ReadsNumbersAndFlagsByTheirJsonKind) {
  // Just non-negative JSON integers that fit 64 bits count as numbers; 10.0, 1e1, -5 and "10" all
  // give 0 without an error. Larger integers keep their low 32 bits: 4294967303 is 2^32 + 7 and
  // gives 7, and the 64-bit maximum gives 4294967295. Flags need a literal true, so "true" and 1
  // leave them false.
  const ColumnCase cases[] = {
      {"defaults", R"("other":1)", 0, 0, false, false},
      {"precision", R"("precision":18)", 18, 0, false, false},
      {"precision 10.0", R"("precision":10.0)", 0, 0, false, false},
      {"precision 1e1", R"("precision":1e1)", 0, 0, false, false},
      {"precision negative", R"("precision":-5)", 0, 0, false, false},
      {"precision string", R"("precision":"10")", 0, 0, false, false},
      {"precision 2^32 wraps to 0", R"("precision":4294967296)", 0, 0, false, false},
      {"precision 2^32+7 keeps low bits", R"("precision":4294967303)", 7, 0, false, false},
      {"scale u64 max keeps low bits", R"("scale":18446744073709551615)", 0, 4294967295u, false, false},
      {"precision beyond u64 counts 0", R"("precision":18446744073709551616)", 0, 0, false, false},
      {"scale", R"("scale":4)", 0, 4, false, false},
      {"scale null", R"("scale":null)", 0, 0, false, false},
      {"nullable true", R"("nullable":true)", 0, 0, true, false},
      {"nullable string", R"("nullable":"true")", 0, 0, false, false},
      {"nullable number", R"("nullable":1)", 0, 0, false, false},
      {"key true", R"("key":true)", 0, 0, false, true},
      {"key false", R"("key":false)", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type is DECIMAL so that the capacity check runs as well. It must let through a scale
    // larger than the precision, as with scale 4 and precision 0.
    auto r = parse_schema(std::string(R"([{"name":"c","db2_type":"DECIMAL",)") + c.member + "}]");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Guards the call to front() below, which is undefined on an empty vector.
    ASSERT_EQ(r->size(), 1u);
    const Db2Column& col = r->front();
    EXPECT_EQ(col.precision, c.precision);
    EXPECT_EQ(col.scale, c.scale);
    EXPECT_EQ(col.nullable, c.nullable);
    EXPECT_EQ(col.key, c.key);
  }
}

TEST(ParseSchema, AcceptsDecimalCapacityBoundaries) {
  // The capacity check limits precision minus scale to 18 digits: 18 - 0 and 20 - 2 both just fit.
  // With precision 5 and scale 40 the difference must not wrap around to a huge unsigned number.
  // The string "99" counts as 0, so it passes too.
  const char* accepted[] = {
      R"({"name":"c","db2_type":"DECIMAL","precision":18,"scale":0})",
      R"({"name":"c","db2_type":"DECIMAL","precision":20,"scale":2})",
      R"({"name":"c","db2_type":"DECIMAL","precision":5,"scale":40})",
      R"({"name":"c","db2_type":"DECIMAL","precision":"99"})",
      // precision is only checked for DECIMAL
      R"({"name":"c","db2_type":"INTEGER","precision":99})",
  };
  for (const char* column : accepted) {
    SCOPED_TRACE(column);
    auto r = parse_schema(std::string("[") + column + "]");
    // A non-fatal check, so one rejected column does not keep the remaining ones from being tried.
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }
}

TEST(ParseSchema, BuildsColumnsInOrderWithTypesUpperCased) {
  // Names are kept exactly, including outer spaces and the empty name of the third column, while
  // types are normalized to upper case. The unknown member "comment" is ignored.
  auto r = parse_schema(R"( [
    {"name":"Id","db2_type":"integer","key":true},
    {"name":" amt ","db2_type":"decimal","precision":12,"scale":2,"nullable":true},
    {"name":"","db2_type":"TimeStamp","comment":"ignored"}
  ] )");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Has to be fatal, because the references below index three elements.
  ASSERT_EQ(r->size(), 3u);
  const Db2Column& a = (*r)[0];
  const Db2Column& b = (*r)[1];
  const Db2Column& c = (*r)[2];
  EXPECT_EQ(a.name, "Id");
  EXPECT_EQ(a.db2_type, "INTEGER");
  EXPECT_TRUE(a.key);
  EXPECT_EQ(b.name, " amt ");
  EXPECT_EQ(b.db2_type, "DECIMAL");
  EXPECT_EQ(b.precision, 12u);
  EXPECT_EQ(b.scale, 2u);
  EXPECT_TRUE(b.nullable);
  EXPECT_EQ(c.name, "");
  EXPECT_EQ(c.db2_type, "TIMESTAMP");

  // DECIMAL appears here without precision or scale; both then default to 0, which the capacity
  // check accepts.
  const char* all_types[] = {"SMALLINT", "INTEGER", "BIGINT", "DECIMAL", "REAL", "DOUBLE",
                             "CHAR",     "VARCHAR", "DATE",   "TIME",    "TIMESTAMP"};
  for (const char* t : all_types) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(parse_schema(std::string(R"([{"name":"x","db2_type":")") + t + "\"}]").has_value());
  }
}

// An array without columns is a valid schema to the parser. Refusing it is left to import_del,
// which reports that there are no columns to import.
TEST(ParseSchema, AcceptsAnEmptyArray) {
  auto r = parse_schema(" [ ] ");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace db2
