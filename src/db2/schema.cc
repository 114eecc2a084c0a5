#include "db2/schema.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/utf8.h"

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

// Walks the JSON grammar over `text` up to its first fault and names that
// fault in the words of the schema message. The reader has already refused
// the text and says where; the walk only finds what kind of fault stopped
// it, in the order the reader checks: a broken string or number token first,
// then the token that does not fit where it stands.
class FaultScan {
 public:
  explicit FaultScan(std::string_view text) : s_(text) {}

  std::string problem() {
    // A byte order mark at the start is skipped, as the reader does.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    for (;;) {
      skip_space();
      if (done_) return "trailing characters";
      if (i_ == s_.size()) return end_of_input();
      const char c = s_[i_];
      if (c == '"') {
        if (auto fault = string_token()) return fault;
        if (!fits(Token::string)) return misplaced();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number_token()) return "invalid number";
        if (!fits(Token::value)) return misplaced();
      } else if (literal_token()) {
        if (!fits(Token::value)) return misplaced();
      } else if (c == '[' || c == '{') {
        if (expect_ != Expect::value && expect_ != Expect::first_value) return misplaced();
        ++i_;
        stack_.push_back(c);
        expect_ = c == '[' ? Expect::first_value : Expect::first_key;
      } else if (c == ']' || c == '}') {
        const bool empty = c == ']' ? expect_ == Expect::first_value : expect_ == Expect::first_key;
        const bool after = c == ']' ? expect_ == Expect::array_next : expect_ == Expect::object_next;
        if (!empty && !after) return misplaced();
        ++i_;
        stack_.pop_back();
        after_value();
      } else if (c == ',') {
        if (expect_ != Expect::array_next && expect_ != Expect::object_next) return misplaced();
        ++i_;
        expect_ = expect_ == Expect::array_next ? Expect::value : Expect::key;
      } else if (c == ':') {
        if (expect_ != Expect::colon) return misplaced();
        ++i_;
        expect_ = Expect::value;
      } else {
        // Not the start of any token: the reader takes it for a bad literal.
        return misplaced();
      }
    }
  }

 private:
  enum class Expect { value, first_value, array_next, first_key, key, colon, object_next };
  enum class Token { value, string };

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Whether a value (or, where a key is due, a string) fits here; if so the
  // token has been consumed and the state moves on.
  bool fits(Token t) {
    switch (expect_) {
      case Expect::value:
      case Expect::first_value:
        after_value();
        return true;
      case Expect::first_key:
      case Expect::key:
        if (t != Token::string) return false;
        expect_ = Expect::colon;
        return true;
      default:
        return false;
    }
  }

  void after_value() {
    if (stack_.empty()) {
      done_ = true;
    } else {
      expect_ = stack_.back() == '[' ? Expect::array_next : Expect::object_next;
    }
  }

  // What the parser says in its current state where the input ends, and
  // where a token comes that the state does not take.
  struct Complaints {
    const char* end_of_input;
    const char* misplaced;
  };

  Complaints complaints() const {
    switch (expect_) {
      case Expect::value:
      case Expect::first_value:
        return {"EOF while parsing a value", "expected value"};
      case Expect::array_next:
        return {"EOF while parsing a list", "expected `,` or `]`"};
      case Expect::first_key:
      case Expect::key:
        return {"EOF while parsing an object", "key must be a string"};
      case Expect::colon:
        return {"EOF while parsing an object", "expected `:`"};
      case Expect::object_next:
        return {"EOF while parsing an object", "expected `,` or `}`"};
    }
    return {"EOF while parsing a value", "expected value"};
  }

  std::string end_of_input() const { return complaints().end_of_input; }
  std::string misplaced() const { return complaints().misplaced; }

  [[nodiscard]] bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  [[nodiscard]] bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  void digits() {
    while (digit()) ++i_;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; false when it breaks off.
  bool number_token() {
    if (at('-')) ++i_;
    if (!digit()) return false;
    if (at('0')) {
      ++i_;
    } else {
      digits();
    }
    if (at('.')) {
      ++i_;
      if (!digit()) return false;
      digits();
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digit()) return false;
      digits();
    }
    return true;
  }

  bool literal_token() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_).starts_with(word)) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  // Four hex digits after "\u", or nullopt.
  std::optional<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ == s_.size()) return std::nullopt;
      const char c = s_[i_];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // Consumes a string token; returns the fault inside it, or null when the
  // token is well formed.
  const char* string_token() {
    ++i_;
    for (;;) {
      if (i_ == s_.size()) return "EOF while parsing a string";
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return nullptr;
      }
      if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
      if (c == '\\') {
        if (const char* fault = escape()) return fault;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t bad = common::utf8_valid_up_to(s_.substr(i_, 4));
        if (bad == 0) return "invalid unicode code point";
        i_ += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        continue;
      }
      ++i_;
    }
  }

  const char* escape() {
    ++i_;
    if (i_ == s_.size()) return "invalid escape";
    const char e = s_[i_++];
    if (e != 'u') return std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos ? "invalid escape" : nullptr;
    const auto first = hex4();
    if (!first) return "invalid escape";
    if (*first >= 0xDC00 && *first <= 0xDFFF) return "invalid unicode code point";
    if (*first < 0xD800 || *first > 0xDBFF) return nullptr;
    if (!at('\\')) return "invalid unicode code point";
    ++i_;
    if (!at('u')) return "invalid unicode code point";
    ++i_;
    const auto second = hex4();
    if (!second) return "invalid escape";
    if (*second < 0xDC00 || *second > 0xDFFF) return "invalid unicode code point";
    return nullptr;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<char> stack_;
  Expect expect_ = Expect::value;
  bool done_ = false;
};

// The JSON reader's failure as one short statement.
std::string json_problem(std::string_view text, const common::JsonError& e) {
  switch (e.fault) {
    case common::JsonFault::too_deep:
      return "recursion limit exceeded";
    case common::JsonFault::out_of_range:
      return "number out of range";
    case common::JsonFault::syntax:
      break;
  }
  return FaultScan(text).problem();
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
  std::size_t at = e.fault == common::JsonFault::too_deep ? too_deep_offset(text, common::JSON_MAX_DEPTH) : (e.byte > 0 ? e.byte - 1 : 0);
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::size_t column = at - line_start + 1;
  return json_problem(text, e) + " at line " + std::to_string(line) + " column " + std::to_string(column);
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
