// The short-line kernels of the transactions reader, one per vector level
// (simd_level.h), and the dispatch between them. A kernel classifies 64
// bytes at a time into masks of line feeds and non-digits, walks the lines
// that end in them by their LFs, reads each number with one eight-byte load
// whose length comes from the masks, and hands each row on at once, so that
// the caller's table update of one row overlaps the loads of the next ones.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "job/scan.h"
#include "job/simd_level.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace job::detail {

// Where a kernel stopped: the first line it did not take, and how many it took.
struct ShortTake {
  const char* next;
  std::uint64_t taken;
};

// The bytes a kernel reads from the start of a window: the LF it may skip,
// the window, and the digit load of a field that starts at its last byte.
inline constexpr std::size_t DIGIT_LOAD_BYTES = 8;
inline constexpr std::size_t SHORT_SCAN_READ_BYTES = 1 + (WINDOW_BYTES - 1) + DIGIT_LOAD_BYTES;
// A kernel starts a window only with more than WINDOW_READ_BYTES bytes left
// in the buffer, which covers every read above: none goes past the buffer.
static_assert(SHORT_SCAN_READ_BYTES <= WINDOW_READ_BYTES + 1);

// A window's classes, bit i for byte i of the window.
struct LineMasks {
  std::uint64_t non_digits;  // anything but '0'-'9'
  std::uint64_t lfs;         // '\n'
  std::uint64_t commas;      // ','
  std::uint64_t others;      // the bytes only the general path reads: '"', '\r', non-ASCII
};

// The byte loop form, the reference of the kernels' vector forms.
inline LineMasks line_masks_bytewise(const char* p) {
  LineMasks m{0, 0, 0, 0};
  for (unsigned i = 0; i < WINDOW_BYTES; ++i) {
    const auto b = static_cast<std::uint8_t>(p[i]);
    m.non_digits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(b - '0') > 9) << i;
    m.lfs |= static_cast<std::uint64_t>(b == '\n') << i;
    m.commas |= static_cast<std::uint64_t>(b == ',') << i;
    m.others |= static_cast<std::uint64_t>(PLAIN_CLASS[b] == 3) << i;
  }
  return m;
}

// The shape of the line that starts at w[line] and ends at the LF w[lf], as
// the masks tell it: the lengths of its two numbers and where its kind is.
// `ok` when it is a short line: an account id and an amount of 1 to 8
// digits each, a one-byte kind that is a plain byte, and LF or CRLF.
struct ShortLine {
  unsigned acct_len;
  unsigned amt_len;
  unsigned kind;  // from the window's start
  bool ok;
};

[[gnu::always_inline]] inline ShortLine short_line(const char* w, const LineMasks& masks, unsigned line,
                                                   unsigned lf) {
  // A short line's first two non-digits are its commas, and its kind is the
  // byte after them. The LF is a non-digit, so the first one is in the line;
  // the positions past it only ever fail the tests below.
  const std::uint64_t rest = masks.non_digits >> line;
  const auto comma1 = static_cast<unsigned>(std::countr_zero(rest));
  const auto comma2 = comma1 + 1 + static_cast<unsigned>(std::countr_zero(rest >> comma1 >> 1));
  ShortLine s{comma1, comma2 - comma1 - 1, line + comma2 + 1, false};
  // The line's bytes before its LF hold exactly these two commas, and no
  // byte of the general path but the CR of a CRLF (read to tell it from a
  // quote or a non-ASCII byte). One branch for all tests: shifts and the
  // byte read stay in range whatever the positions.
  const unsigned length = lf - line;
  const unsigned cr = length - comma2 - 2;  // 1 when a CR comes before the LF
  const std::uint64_t in_line = (std::uint64_t{1} << length) - 1;
  const std::uint64_t two_commas = (std::uint64_t{1} << comma1) | (std::uint64_t{1} << (comma2 & 63));
  constexpr unsigned IN_WINDOW = WINDOW_BYTES - 1;
  s.ok = (s.acct_len - 1 < 8) & (s.amt_len - 1 < 8) & (cr < 2) &
         (((masks.commas >> line) & in_line) == two_commas) &
         (((masks.others >> line) & in_line) == std::uint64_t{cr} << ((length - 1) & IN_WINDOW)) &
         ((cr == 0) | (w[(lf - 1) & IN_WINDOW] == '\r'));
  return s;
}

// Bit i of the result is the parity of bits 0..i of x.
[[gnu::always_inline]] inline std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The whole window at once: when every line that ends in it is a short line
// without CR, the mask of each line's first comma (one bit per line);
// otherwise 0, and the lines are checked one by one. A short line's only
// non-digits are its two commas, its kind and its LF, in that order, with
// 1 to 8 digits before each comma; in masks that reads:
//   - the non-digits that are neither comma nor LF (the kinds) are exactly
//     the bytes before the LFs, and a comma comes before each kind;
//   - the other commas (the first ones) and the LFs alternate, a first comma
//     first: the running parity of both is 1 at every first comma and at
//     every second one (so each line has one first comma before its second
//     one, and the parity is 0 again past its LF);
//   - no first comma at a line's start or just before a second one, and no
//     run of nine digits.
// No byte of the general path may be in the window's lines.
[[gnu::always_inline]] inline std::uint64_t short_window_firsts(const LineMasks& masks) {
  const std::uint64_t lfs = masks.lfs;
  if (lfs == 0) return 0;
  const std::uint64_t lines = ~std::uint64_t{0} >> std::countl_zero(lfs);  // up to the last LF
  const std::uint64_t non_digits = masks.non_digits & lines;
  const std::uint64_t commas = masks.commas & lines;
  const std::uint64_t kinds = non_digits & ~commas & ~lfs;
  const std::uint64_t seconds = kinds >> 1;
  const std::uint64_t firsts = commas & ~seconds;
  const std::uint64_t starts = (lfs << 1 | 1) & lines;
  const std::uint64_t digits = ~non_digits & lines;
  std::uint64_t nines = digits & digits >> 1;
  nines &= nines >> 2;
  nines &= nines >> 4;
  nines &= digits >> 8;
  const std::uint64_t after_first = prefix_xor(firsts | lfs);
  const std::uint64_t wrong = (masks.others & lines) | (kinds ^ lfs >> 1) | ((kinds | lfs) & 1) | (seconds & ~commas) |
                              (firsts & starts) | (firsts << 1 & seconds) | nines | (firsts & ~after_first) |
                              (seconds & ~after_first);
  return wrong == 0 ? firsts : 0;
}

namespace portable_kernel {
[[gnu::always_inline]] inline LineMasks block_masks(const char* p) {
#if defined(__SSE2__)
  // A byte b is a digit when min(b - '0', 9) == b - '0' (unsigned bytes);
  // movemask reads the top bit, which the non-ASCII bytes have.
  LineMasks m{0, 0, 0, 0};
  for (unsigned i = 0; i < WINDOW_BYTES / 16; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i v = _mm_sub_epi8(b, _mm_set1_epi8('0'));
    const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v);
    const __m128i others =
        _mm_or_si128(b, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\r'))));
    const auto at = [i](int bits) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(bits)) << (16 * i); };
    m.non_digits |= at(_mm_movemask_epi8(digits));
    m.lfs |= at(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))));
    m.commas |= at(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8(','))));
    m.others |= at(_mm_movemask_epi8(others));
  }
  m.non_digits = ~m.non_digits;
  return m;
#else
  return line_masks_bytewise(p);
#endif
}

[[gnu::always_inline]] inline void two_numbers(const char* a, unsigned a_len, const char* b, unsigned b_len,
                                               std::uint64_t& first, std::uint64_t& second) {
  first = short_digits(a, a_len);
  second = short_digits(b, b_len);
}

#include "job/short_lines_kernel.inc"
}  // namespace portable_kernel

#if defined(__x86_64__)
// Compiled for AVX2, whatever the build's -march: functions, templates and
// their instances alike, so that the kernel inlines its level's masks and
// number reads, and the caller's row callback, into one loop.
TALLYVEX_TARGET_AVX2
namespace avx2_kernel {
// The masks of 32 bytes, in the low halves of a window's masks; the
// non-digit mask holds the digits here.
[[gnu::always_inline]] inline LineMasks half_masks(const char* q) {
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i v = _mm256_sub_epi8(b, _mm256_set1_epi8('0'));
  const __m256i digits = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(9)), v);
  const __m256i others = _mm256_or_si256(
      b, _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('\r'))));
  const auto bits = [](__m256i x) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(x)); };
  return {bits(digits), bits(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\n'))),
          bits(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(','))), bits(others)};
}
[[gnu::always_inline]] inline LineMasks block_masks(const char* p) {
  const LineMasks low = half_masks(p);
  const LineMasks high = half_masks(p + 32);
  return {~(low.non_digits | high.non_digits << 32), low.lfs | high.lfs << 32, low.commas | high.commas << 32,
          low.others | high.others << 32};
}
// Both numbers of a line at once, in the two halves of one vector register:
// each load moved so that its digits end at the top byte (the bytes below
// them become leading zeros), then pairs, quadruples and eights of digits
// by multiply-adds. Eight digits stay below 2^31, the multiply-adds' range.
[[gnu::always_inline]] inline void two_numbers(const char* a, unsigned a_len, const char* b, unsigned b_len,
                                               std::uint64_t& first, std::uint64_t& second) {
  std::uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  __m128i v = _mm_set_epi64x(static_cast<long long>(y << (64 - 8 * b_len)),
                             static_cast<long long>(x << (64 - 8 * a_len)));
  v = _mm_and_si128(v, _mm_set1_epi8(0x0F));
  v = _mm_maddubs_epi16(v, _mm_set1_epi16(0x010A));   // 10 * first digit + second
  v = _mm_madd_epi16(v, _mm_set1_epi32(0x00010064));  // 100 * first pair + second
  v = _mm_packus_epi32(v, v);
  v = _mm_madd_epi16(v, _mm_set1_epi32(0x00012710));  // 10000 * first quad + second
  const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
  first = both & 0xFFFFFFFF;
  second = both >> 32;
}
#include "job/short_lines_kernel.inc"
}  // namespace avx2_kernel
TALLYVEX_TARGET_END

// The same for AVX-512BW.
TALLYVEX_TARGET_AVX512BW
namespace avx512bw_kernel {
[[gnu::always_inline]] inline LineMasks block_masks(const char* p) {
  const __m512i b = _mm512_loadu_si512(p);
  const auto is = [&b](char c) { return _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(c)); };
  return {_mm512_cmpgt_epu8_mask(_mm512_sub_epi8(b, _mm512_set1_epi8('0')), _mm512_set1_epi8(9)), is('\n'),
          is(','), is('"') | is('\r') | _mm512_movepi8_mask(b)};
}
// Its numbers take the same instructions (an AVX-512 form gains nothing on
// two 8-byte lanes).
using avx2_kernel::two_numbers;
#include "job/short_lines_kernel.inc"
}  // namespace avx512bw_kernel
TALLYVEX_TARGET_END
#endif

// The short lines from `next` (the start of a line) up to the first line of
// another form, or up to where too few bytes are left before `data_end` for
// a window, each handed to accept(const Row&) (see
// CsvReader::take_short_transactions), by the kernel of `level`.
template <class Row, class Accept>
[[gnu::always_inline]] inline ShortTake take_short_lines_at(SimdLevel level, const char* next,
                                                            const char* data_end, Accept& accept) {
#if defined(__x86_64__)
  switch (level) {
    case SimdLevel::avx512bw: return avx512bw_kernel::take_short_lines<Row>(next, data_end, accept);
    case SimdLevel::avx2: return avx2_kernel::take_short_lines<Row>(next, data_end, accept);
    case SimdLevel::portable: break;
  }
#else
  (void)level;
#endif
  return portable_kernel::take_short_lines<Row>(next, data_end, accept);
}

// The masks of the window at p by the kernel of `level`.
inline LineMasks line_masks_at(SimdLevel level, const char* p) {
#if defined(__x86_64__)
  switch (level) {
    case SimdLevel::avx512bw: return avx512bw_kernel::window_line_masks(p);
    case SimdLevel::avx2: return avx2_kernel::window_line_masks(p);
    case SimdLevel::portable: break;
  }
#else
  (void)level;
#endif
  return portable_kernel::window_line_masks(p);
}

}  // namespace job::detail
