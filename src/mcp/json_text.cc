#include "mcp/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace mcp {

namespace {

using nlohmann::json;

// The library's own compact text: sorted keys, the escapes the protocol
// asks for, and U+FFFD for bytes that are not UTF-8 (error messages may
// carry raw path bytes). Only its layout of doubles differs from ours.
std::string library_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool holds_double(const json& value) {
  if (value.is_number_float()) return true;
  if (!value.is_structured()) return false;
  for (const auto& element : value) {
    if (holds_double(element)) return true;
  }
  return false;
}

void append_integer(std::string& out, int v) {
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

void append_json(std::string& out, const json& value) {
  if (value.is_number_float()) {
    append_double(out, value.get<double>());
    return;
  }
  if (!holds_double(value)) {
    out += library_text(value);
    return;
  }
  // A container with a double somewhere inside: walk down to it. Object
  // members are in ascending byte order of their keys, as the library keeps
  // them.
  const bool is_object = value.is_object();
  out += is_object ? '{' : '[';
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    if (!first) out += ',';
    first = false;
    if (is_object) {
      out += library_text(json(key));
      out += ':';
    }
    append_json(out, member);
  }
  out += is_object ? '}' : ']';
}

}  // namespace mcp
