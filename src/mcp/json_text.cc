#include "mcp/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "job/csv_reader.h"

namespace mcp {

namespace {

void append_escaped_valid(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

// Strings that reach the writer come from parsed requests (always UTF-8) or
// from error messages, which may carry raw path bytes; those bytes are
// replaced so that every response stays valid UTF-8 for the client.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const std::size_t bad = job::utf8_valid_up_to(s);
    if (bad == std::string_view::npos) {
      append_escaped_valid(out, s);
      break;
    }
    append_escaped_valid(out, s.substr(0, bad));
    out += "\xEF\xBF\xBD";
    std::size_t skip = 1;
    while (bad + skip < s.size() && skip < 3 && (static_cast<unsigned char>(s[bad + skip]) & 0xC0) == 0x80) ++skip;
    s.remove_prefix(bad + skip);
  }
  out += '"';
}

template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_double(std::string& out, double d) {
  // to_chars in scientific form yields the shortest round-trip digits;
  // only their layout is chosen here.
  if (!std::isfinite(d)) {
    // Unreachable from parsed input: the reader rejects numbers out of range.
    out += "null";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int len = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  if (point > 0 && point <= 16) {
    if (point >= len) {
      out += digits;
      out.append(static_cast<std::size_t>(point - len), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    append_integer(out, exp10);
  }
}

void append_json(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case T::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case T::number_float:
      append_double(out, value.get<double>());
      return;
    case T::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case T::binary:
      out += "null";
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, element);
      }
      out += ']';
      return;
    }
    case T::object: {
      // nlohmann's object is a std::map keyed by std::string, whose ordering
      // compares bytes as unsigned: ascending byte order of the keys.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_json(out, member);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace mcp
