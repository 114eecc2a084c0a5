/*
 * Cuts one DEL line into field views and turns a field's text into a scaled 64-bit integer.
 * Splitting makes a single pass over the line: a view points into the line itself unless its
 * quoted text held doubled quotes, when the text is rebuilt in the scratch string that the line's
 * fields share. Number parsing keeps no state between calls. Both report a fault code, which the
 * message functions turn into text.
 */
#include "db2/del.h"

#include <cstring>
#include <limits>

#include "common/utf8.h"

namespace db2 {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty view, so "5." and ".5" both pass as numbers.
inline bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

SplitResult split_line(std::string_view line, std::vector<std::string_view>& fields, std::string& scratch) {
  fields.clear();
  scratch.clear();
  // Unquoted text never outgrows the line, so one reserve keeps every view
  // into `scratch` valid for the whole line.
  if (scratch.capacity() < line.size()) scratch.reserve(line.size());
  const char* p = line.data();
  const char* const end = p + line.size();
  for (;;) {
    while (p != end && *p == ' ') ++p;
    if (p == end) break;
    // Taken before the field is pushed, so a fault names the field being read, counted from 1.
    const std::size_t n = fields.size() + 1;
    if (*p == '"') {
      ++p;
      auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      if (q == nullptr) return {SplitFault::unterminated_quote, n};
      std::string_view text;
      if (q + 1 == end || q[1] != '"') {
        text = std::string_view(p, static_cast<std::size_t>(q - p));
        p = q + 1;
      } else {
        // Doubled quotes: the text is rebuilt in `scratch`, one quote each.
        const std::size_t start = scratch.size();
        for (;;) {
          // The + 1 keeps the first quote of the pair and the step of 2 skips both: "a""b" appends
          // a" here, then b below.
          scratch.append(p, static_cast<std::size_t>(q - p) + 1);
          p = q + 2;
          q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          if (q == nullptr) return {SplitFault::unterminated_quote, n};
          if (q + 1 != end && q[1] == '"') continue;
          scratch.append(p, static_cast<std::size_t>(q - p));
          p = q + 1;
          break;
        }
        // Earlier fields of the line may already have text in `scratch`, so the view begins at
        // this field's own offset.
        text = std::string_view(scratch).substr(start);
      }
      while (p != end && *p == ' ') ++p;
      if (p != end && *p != ',') return {SplitFault::text_after_quote, n};
      fields.push_back(text);
      if (p != end) ++p;
    } else if (*p == ',') {
      fields.emplace_back();
      ++p;
    } else {
      auto* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
      const char* field_end = comma != nullptr ? comma : end;
      // A quote inside an unquoted field is ordinary text: a"b comes back unchanged.
      fields.push_back(common::trim_white_space(std::string_view(p, static_cast<std::size_t>(field_end - p))));
      p = comma != nullptr ? comma + 1 : end;
    }
    if (p == end) break;
  }
  // A comma that ends the line opens one more, empty, field; spaces after
  // that comma were skipped above and add nothing.
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return {};
}

std::string split_message(SplitResult r) {
  switch (r.fault) {
    case SplitFault::unterminated_quote:
      return "unterminated quoted field at column " + std::to_string(r.column);
    case SplitFault::text_after_quote:
      return "expected ',' after quoted field at column " + std::to_string(r.column);
    case SplitFault::none:
      break;
  }
  return {};
}

Decimal parse_decimal(std::string_view field, std::uint32_t scale) {
  std::string_view t = common::trim_white_space(field);
  if (t.empty()) return {DecimalFault::empty, 0};
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  std::string_view whole = t;
  std::string_view fraction;
  if (std::size_t dot = t.find('.'); dot != std::string_view::npos) {
    whole = t.substr(0, dot);
    fraction = t.substr(dot + 1);
  }
  // A lone sign or "." ends here; the digit test below would accept two empty parts.
  if (whole.empty() && fraction.empty()) return {DecimalFault::invalid, 0};
  if (!all_digits(whole) || !all_digits(fraction)) return {DecimalFault::invalid, 0};
  // Counts digits, not value: "1.50" at scale 1 is refused although its last digit is zero.
  if (fraction.size() > scale) return {DecimalFault::too_many_fraction_digits, 0};

  constexpr std::uint64_t MAX = std::numeric_limits<std::int64_t>::max();
  std::uint64_t v = 0;
  auto push = [&v](char c) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` never passes MAX: after 922337203685477580 a 7 still fits
    // and an 8 is refused.
    if (v > (MAX - d) / 10) return false;
    v = v * 10 + d;
    return true;
  };
  for (char c : whole) {
    if (!push(c)) return {DecimalFault::overflow, 0};
  }
  for (char c : fraction) {
    if (!push(c)) return {DecimalFault::overflow, 0};
  }
  // The padding zeros can number in the billions for a large scale; a zero
  // stays zero, and anything else overflows within 19 of them.
  if (v != 0) {
    // The fraction is no longer than `scale` here, so the subtraction cannot wrap. "1.5" at scale
    // 3 has v = 15 and gains two zeros: 1500.
    for (std::size_t pad = scale - fraction.size(); pad > 0; --pad) {
      if (v > MAX / 10) return {DecimalFault::overflow, 0};
      v *= 10;
    }
  }
  const auto magnitude = static_cast<std::int64_t>(v);
  // The magnitude is at most 2^63-1, so negating it cannot overflow; -2^63 itself was already
  // reported as an overflow.
  return {DecimalFault::none, negative ? -magnitude : magnitude};
}

std::string decimal_message(DecimalFault fault, std::string_view field, std::uint32_t scale) {
  std::string m;
  switch (fault) {
    case DecimalFault::empty:
      m = "empty DECIMAL value";
      break;
    case DecimalFault::invalid:
      m.append("invalid DECIMAL value '").append(field).append("'");
      break;
    case DecimalFault::too_many_fraction_digits:
      m.append("DECIMAL value '").append(field).append("' has more than ");
      m.append(std::to_string(scale)).append(" fractional digits");
      break;
    case DecimalFault::overflow:
      m.append("DECIMAL value '").append(field).append("' overflows i64");
      break;
    case DecimalFault::none:
      break;
  }
  return m;
}

}  // namespace db2
