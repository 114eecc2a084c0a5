#include "db2/schema.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "common/json.h"

namespace db2 {

namespace {

using nlohmann::json;

constexpr std::string_view KNOWN_TYPES[] = {
    "SMALLINT", "INTEGER", "BIGINT", "DECIMAL", "REAL", "DOUBLE",
    "CHAR",     "VARCHAR", "DATE",   "TIME",    "TIMESTAMP",
};

// A DECIMAL's integer digits must fit the 18 digits every signed 64-bit
// integer can hold.
constexpr std::uint32_t MAX_INTEGER_DIGITS = 18;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The JSON reader's failure as one short statement. The reader's own texts
// carry an exception prefix and its own line count; only the kind of
// failure is taken from them, and the position is counted separately.
std::string json_problem(const common::JsonError& e) {
  if (e.too_deep) return "recursion limit exceeded";
  const std::string_view w = e.what;
  if (contains(w, "; expected end of input")) return "trailing characters";
  if (contains(w, "missing closing quote")) return "EOF while parsing a string";
  if (contains(w, "unexpected end of input")) {
    if (contains(w, "while parsing object")) return "EOF while parsing an object";
    if (contains(w, "while parsing array")) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  if (contains(w, "control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (contains(w, "must be followed by 4 hex digits")) return "invalid escape";
  if (contains(w, "surrogate") || contains(w, "UTF-8")) return "invalid unicode code point";
  if (contains(w, "number overflow")) return "number out of range";
  if (contains(w, "invalid string")) return "invalid escape";
  if (contains(w, "invalid number")) return "invalid number";
  if (contains(w, "while parsing object key")) return "key must be a string";
  if (contains(w, "while parsing object separator")) return "expected `:`";
  if (contains(w, "while parsing array")) return "expected `,` or `]`";
  if (contains(w, "while parsing object")) return "expected `,` or `}`";
  return "expected value";
}

// Offset of the bracket that opens level `max_depth + 1`, found by tracking
// nesting outside strings. The reader stops exactly there but does not say
// where.
std::size_t too_deep_offset(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

std::string json_error_text(std::string_view text, const common::JsonError& e) {
  // The reader counts every byte it has taken, the failing one included, and
  // one more for running into the end; the failing byte is the one before.
  std::size_t at = e.too_deep ? too_deep_offset(text, common::JSON_MAX_DEPTH) : (e.byte > 0 ? e.byte - 1 : 0);
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::size_t column = at - line_start + 1;
  return json_problem(e) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Non-negative integers only, keeping the low 32 bits; the reader holds
// negative numbers, fractions, exponents and integers beyond 64 bits in
// other number kinds, all of which count as 0.
std::uint32_t read_count(const json& column, const char* key) {
  auto it = column.find(key);
  if (it == column.end() || !it->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

bool read_flag(const json& column, const char* key) {
  auto it = column.find(key);
  return it != column.end() && it->is_boolean() && it->get<bool>();
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

common::Result<std::vector<Db2Column>> parse_schema(std::string_view text) {
  auto doc = common::parse_json(text);
  if (!doc) return common::fail("schema is not valid JSON: " + json_error_text(text, doc.error()));
  if (!doc->is_array()) return common::fail("schema must be a JSON array of columns");

  std::vector<Db2Column> columns;
  columns.reserve(doc->size());
  for (const json& element : *doc) {
    if (!element.is_object()) return common::fail("schema columns must be JSON objects");
    auto name = element.find("name");
    if (name == element.end() || !name->is_string()) return common::fail("schema column is missing a string 'name'");
    Db2Column col;
    col.name = name->get<std::string>();
    auto type = element.find("db2_type");
    if (type == element.end() || !type->is_string()) {
      return common::fail("column " + col.name + ": missing string 'db2_type'");
    }
    col.db2_type = ascii_upper(type->get<std::string>());
    col.precision = read_count(element, "precision");
    col.scale = read_count(element, "scale");
    col.nullable = read_flag(element, "nullable");
    col.key = read_flag(element, "key");
    if (std::find(std::begin(KNOWN_TYPES), std::end(KNOWN_TYPES), col.db2_type) == std::end(KNOWN_TYPES)) {
      return common::fail("column " + col.name + ": unknown db2 type '" + col.db2_type + "'");
    }
    if (col.db2_type == "DECIMAL") {
      const std::uint32_t integer_digits = col.scale > col.precision ? 0 : col.precision - col.scale;
      if (integer_digits > MAX_INTEGER_DIGITS) {
        return common::fail("column " + col.name + ": DECIMAL(" + std::to_string(col.precision) + "," +
                            std::to_string(col.scale) + ") integer digits " + std::to_string(integer_digits) +
                            " exceed i64 capacity (18)");
      }
    }
    columns.push_back(std::move(col));
  }
  return columns;
}

}  // namespace db2
