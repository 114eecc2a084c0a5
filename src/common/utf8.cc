#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace common {

namespace {

// The shape of a well-formed sequence that starts with `lead`: its length
// and the range its second byte must fall in (narrower than 0x80..0xBF where
// that excludes overlong forms, surrogates and code points past U+10FFFF).
// Length 0 for a byte that starts no sequence.
struct Utf8Lead {
  std::size_t len;
  unsigned char lo, hi;
};

inline Utf8Lead utf8_lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Bytes of the longest start of a well-formed sequence at `s[i]` (at least
// one). For a complete sequence this is its length.
inline std::size_t utf8_prefix(const unsigned char* s, std::size_t n, std::size_t i) {
  const Utf8Lead lead = utf8_lead(s[i]);
  if (lead.len == 0 || i + 1 >= n || s[i + 1] < lead.lo || s[i + 1] > lead.hi) return 1;
  std::size_t k = 2;
  while (k < lead.len && i + k < n && (s[i + k] & 0xC0) == 0x80) ++k;
  return k;
}

inline bool ascii_white_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

}  // namespace

std::size_t utf8_valid_up_to(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII is checked eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_lead(s[i]).len;
    if (len == 0 || utf8_prefix(s, n, i) != len) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string lossy_utf8(std::string_view bytes) {
  // One U+FFFD for each maximal start of a sequence that breaks off, and
  // for each byte that starts none: the Unicode standard's recommended
  // practice, which the JSON writer follows too.
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t bad = utf8_valid_up_to(bytes.substr(i));
    if (bad == std::string_view::npos) {
      out += bytes.substr(i);
      break;
    }
    out += bytes.substr(i, bad);
    out += "\xEF\xBF\xBD";
    i += bad + utf8_prefix(s, bytes.size(), i + bad);
  }
  return out;
}

std::size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  if (b[0] < 0x80) return ascii_white_space(b[0]) ? 1 : 0;
  if (b[0] == 0xC2) return s.size() >= 2 && (b[1] == 0x85 || b[1] == 0xA0) ? 2 : 0;
  if (s.size() < 3) return 0;
  switch (b[0]) {
    case 0xE1:  // U+1680
      return b[1] == 0x9A && b[2] == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b[1] == 0x80) return (b[2] <= 0x8A || b[2] == 0xA8 || b[2] == 0xA9 || b[2] == 0xAF) ? 3 : 0;
      return b[1] == 0x81 && b[2] == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return b[1] == 0x80 && b[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::size_t white_space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return ascii_white_space(last) ? 1 : 0;
  // Every multi-byte White_Space character is two or three bytes long and
  // begins with a lead byte, so its tail can be checked with the prefix rule.
  if (s.size() >= 2 && white_space_prefix(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && white_space_prefix(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

}  // namespace common
