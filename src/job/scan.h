// The byte scanning that every parser of the job's input files shares: the
// number rule, the byte classes of plain lines, the SWAR digit loads, the
// SSE2 window masks, and the scan of one plain line of numbers.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace job {

// The one number rule of both input files: v = v * 10 + (b - '0') for every
// byte b, in wrapping unsigned 64-bit arithmetic, with no validation at all.
//
// The same pass notes whether the field is one that strict input refuses:
// empty, a byte outside 0-9, or a value past 2^63 - 1. The per-byte cost is
// one compare OR-ed into a flag, where a separate validation pass would read
// every byte twice. Any 18 digits stay below 10^18 < 2^63 - 1, so only a
// longer all-digit field (rare: leading zeros or a real overflow) needs the
// exact range check, made off the loop. Faults are OR-ed into `fault`, never
// cleared.
//
// This form reads bytes from `p` while `more(p)` holds and returns where it
// stopped; the reader's plain lines use detail::parse_plain_digits, which
// gives the same value and fault.
namespace detail {
inline constexpr std::uint64_t MAX_63_BIT = std::numeric_limits<std::int64_t>::max();
inline constexpr std::ptrdiff_t ALWAYS_FITS_DIGITS = 18;

// Whether the digits [first, last) stand for a value past 2^63 - 1.
[[gnu::cold]] inline bool past_63_bits(const char* first, const char* last) {
  std::uint64_t v = 0;
  for (const char* q = first; q != last; ++q) {
    if (v > (MAX_63_BIT - static_cast<std::uint64_t>(*q - '0')) / 10) return true;
    v = v * 10 + static_cast<std::uint64_t>(*q - '0');
  }
  return false;
}
}  // namespace detail

template <class More>
[[gnu::always_inline]] inline const char* parse_digits(const char* p, More more, std::uint64_t& value,
                                                       bool& fault) {
  const char* const first = p;
  std::uint64_t v = 0;
  unsigned bad = 0;
  for (; more(p); ++p) {
    const auto digit = static_cast<std::uint8_t>(static_cast<std::uint8_t>(*p) - 48);
    bad |= static_cast<unsigned>(digit > 9);
    v = v * 10 + digit;
  }
  value = v;
  fault = fault || bad != 0 || p == first ||
          (p - first > detail::ALWAYS_FITS_DIGITS && detail::past_63_bits(first, p));
  return p;
}

// The digit rule over a whole field.
[[nodiscard]] inline std::uint64_t parse_digits(std::string_view field, bool& fault) {
  const char* const end = field.data() + field.size();
  std::uint64_t v = 0;
  (void)parse_digits(field.data(), [end](const char* q) { return q != end; }, v, fault);
  return v;
}
[[nodiscard]] inline std::uint64_t parse_digits(std::string_view field) {
  bool fault = false;
  return parse_digits(field, fault);
}

namespace detail {
// Byte classes of the plain-line scan: 0 ordinary, 1 comma, 2 line feed,
// 3 anything the general path must handle (quote, CR, non-ASCII).
inline constexpr auto PLAIN_CLASS = [] {
  std::array<std::uint8_t, 256> t{};
  t[','] = 1;
  t['\n'] = 2;
  t['"'] = 3;
  t['\r'] = 3;
  for (int b = 0x80; b < 0x100; ++b) t[static_cast<std::size_t>(b)] = 3;
  return t;
}();

// True for a byte the plain-line scan takes as field data. A lambda, so that
// parse_digits inlines it into its loop.
inline constexpr auto plain_byte = [](const char* p) { return PLAIN_CLASS[static_cast<std::uint8_t>(*p)] == 0; };

inline const char* skip_field(const char* p) {
  while (plain_byte(p)) ++p;
  return p;
}

// The value of eight digit values, one per byte, the first in the lowest
// byte: pairs, then quadruples, then all eight, one multiply each.
[[gnu::always_inline]] inline std::uint64_t eight_digits(std::uint64_t d) {
  d = (d * 2561) >> 8;  // 2561 = 10 * 256 + 1
  d = ((d & 0x00FF00FF00FF00FF) * 6553601) >> 16;  // 100 * 65536 + 1
  return ((d & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;  // 10000 * 2^32 + 1
}

// parse_digits over a field of plain bytes, stopping where the field ends.
// The loop's own stop test is the digit test, so strict reads get their
// check for free: any other field byte ends the digits early, and only then
// does the rest of the field take the general multiply-add, with the fault
// set. Digits are always plain bytes, so the digits cost no table lookup
// (measured: strict reads went from about 1.4x to 1.1x the lenient ones,
// and lenient ones got slightly faster).
//
// Where eight bytes can be read from `p` (before `readable_end`), the first
// up to eight digits are taken at once: one load, a mask of the non-digit
// bytes, whose lowest one ends the digits, and eight_digits over the digits
// moved to the top of the word (zero bytes below them are leading zeros).
// The per-byte loop would wait on one multiply-add per digit and mispredict
// its exit on every field whose length differs from the last one's. Only a
// field of more than eight digits goes on in the loop. The bytes read past
// the field are never used: an LF ends every plain line, so the field ends
// within the buffer's bytes.
[[gnu::always_inline]] inline const char* parse_plain_digits(const char* p, const char* readable_end,
                                                             std::uint64_t& value, bool& fault) {
  const char* const first = p;
  std::uint64_t v = 0;
  if (readable_end - p >= 8) [[likely]] {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr std::uint64_t HIGH_NIBBLES = 0xF0F0F0F0F0F0F0F0;
    constexpr std::uint64_t DIGIT_HIGH = 0x3030303030303030;
    // A byte is a digit when its high nibble is 3 both as it is and plus 6
    // ('0'-'9' stay in 0x3_, ':'-'?' move to 0x4_). A carry out of a byte
    // (0xFA-0xFF, not a digit) only reaches bytes above it, past the end.
    const std::uint64_t non_digits =
        ((x & HIGH_NIBBLES) ^ DIGIT_HIGH) | (((x + 0x0606060606060606) & HIGH_NIBBLES) ^ DIGIT_HIGH);
    const unsigned digits = non_digits == 0 ? 8 : static_cast<unsigned>(std::countr_zero(non_digits)) / 8;
    const std::uint64_t values = x & 0x0F0F0F0F0F0F0F0F;
    v = digits == 0 ? 0 : eight_digits(values << (64 - 8 * digits));
    p += digits;
  }
  for (unsigned d; (d = static_cast<unsigned>(static_cast<std::uint8_t>(*p)) - '0') <= 9; ++p) v = v * 10 + d;
  if (plain_byte(p)) [[unlikely]] {
    fault = true;
    for (; plain_byte(p); ++p) v = v * 10 + static_cast<std::uint8_t>(static_cast<std::uint8_t>(*p) - 48);
  }
  value = v;
  // One branch for the common field: only a long one needs the range check.
  const std::ptrdiff_t length = p - first;
  if (static_cast<std::size_t>(length - 1) >= ALWAYS_FITS_DIGITS) [[unlikely]] {
    fault = fault || length == 0 || past_63_bits(first, p);
  }
  return p;
}

// The bytes a window of take_short_transactions needs: the 64 it classifies
// and the eight-byte digit loads of its last possible line.
inline constexpr std::size_t WINDOW_BYTES = 64;
inline constexpr std::size_t WINDOW_READ_BYTES = WINDOW_BYTES + 8;

// A window's classes: bit i of `non_digits` is set when p[i] is not an
// ASCII digit, bit i of `lfs` when it is an LF.
struct WindowMasks {
  std::uint64_t non_digits;
  std::uint64_t lfs;
};

// The byte loop form: the reference, and the form of machines without SSE2.
inline WindowMasks window_masks_bytewise(const char* p) {
  WindowMasks m{0, 0};
  for (unsigned i = 0; i < WINDOW_BYTES; ++i) {
    const auto digit = static_cast<std::uint8_t>(static_cast<std::uint8_t>(p[i]) - '0');
    m.non_digits |= static_cast<std::uint64_t>(digit > 9) << i;
    m.lfs |= static_cast<std::uint64_t>(p[i] == '\n') << i;
  }
  return m;
}

[[gnu::always_inline]] inline WindowMasks window_masks(const char* p) {
#if defined(__SSE2__)
  // A byte b is a digit when min(b - '0', 9) == b - '0' (unsigned bytes).
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i lf = _mm_set1_epi8('\n');
  std::uint64_t digits = 0, lfs = 0;
  for (unsigned i = 0; i < WINDOW_BYTES / 16; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i v = _mm_sub_epi8(b, zero);
    const auto d = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, nine), v)));
    const auto l = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf)));
    digits |= static_cast<std::uint64_t>(d) << (16 * i);
    lfs |= static_cast<std::uint64_t>(l) << (16 * i);
  }
  return {~digits, lfs};
#else
  return window_masks_bytewise(p);
#endif
}

// The value of a field of `length` digits, 1 to 8, at p; eight bytes must be
// readable at p.
[[gnu::always_inline]] inline std::uint64_t short_digits(const char* p, unsigned length) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return eight_digits((x & 0x0F0F0F0F0F0F0F0F) << (64 - 8 * length));
}
}  // namespace detail

namespace detail {
// The numbers of one plain line as the line scans read them: the digit-rule
// values of the first two fields, the first byte of the third, the field
// count, and the strict faults of the two numbers.
struct PlainRow {
  std::uint64_t first = 0;
  std::uint64_t second = 0;  // with SIGNED, the digits after a leading '-'
  bool negative = false;     // SIGNED only: the second field began with '-'
  int kind = -1;             // first byte of field 3; -1 when it is missing or empty
  std::size_t fields = 1;
  bool fault = false;
};

// Scans the line at `p` by the plain-line rules and returns where the scan
// stopped: at the line's LF when the line is plain, at its first other
// byte (a quote, CR or non-ASCII byte) otherwise, in which case `row` means
// nothing. With SIGNED, a '-' before the second field's digits is a sign.
// REQUIRES: an LF before `readable_end` follows `p`.
template <bool SIGNED>
[[gnu::always_inline]] inline const char* scan_plain_row(const char* p, const char* readable_end, PlainRow& row) {
  p = parse_plain_digits(p, readable_end, row.first, row.fault);
  if (*p == ',') {
    row.fields = 2;
    ++p;
    if constexpr (SIGNED) {
      row.negative = *p == '-';
      p += row.negative ? 1 : 0;
    }
    p = parse_plain_digits(p, readable_end, row.second, row.fault);
    if (*p == ',') {
      row.fields = 3;
      ++p;
      if (plain_byte(p)) row.kind = static_cast<std::uint8_t>(*p);
      p = skip_field(p);
      while (*p == ',') {
        ++row.fields;
        p = skip_field(p + 1);
      }
    }
  }
  return p;
}
}  // namespace detail

}  // namespace job
