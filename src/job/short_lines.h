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

[[gnu::always_inline]] inline ShortLine short_line(const char* w, std::uint64_t non_digits, unsigned line,
                                                   unsigned lf) {
  // A short line's first two non-digits are its commas, and its kind is the
  // byte after them.
  const std::uint64_t rest = non_digits >> line;
  const auto comma1 = static_cast<unsigned>(std::countr_zero(rest));
  const auto comma2 = comma1 + 1 + static_cast<unsigned>(std::countr_zero(rest >> comma1 >> 1));
  ShortLine s{comma1, comma2 - comma1 - 1, line + comma2 + 1, false};
  // One branch for all tests: the byte tests read in the window whatever
  // the positions (a line of the right shape has them all in it), and only
  // the shape tests decide when they are out of it.
  constexpr unsigned IN_WINDOW = WINDOW_BYTES - 1;
  const unsigned cr = lf - s.kind - 1;  // 1 when a CR comes between
  s.ok = (s.acct_len - 1 < 8) & (s.amt_len - 1 < 8) & (cr < 2) &
         ((cr == 0) | (w[(lf - 1) & IN_WINDOW] == '\r')) & (w[(line + comma1) & IN_WINDOW] == ',') &
         (w[(line + comma2) & IN_WINDOW] == ',') & plain_byte(w + (s.kind & IN_WINDOW));
  return s;
}

namespace portable_kernel {
[[gnu::always_inline]] inline WindowMasks block_masks(const char* p) { return window_masks(p); }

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
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")
#endif
namespace avx2_kernel {
// The masks of 32 bytes, in the low halves of a window's masks; the
// non-digit mask holds the digits here.
[[gnu::always_inline]] inline WindowMasks half_masks(const char* q) {
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i v = _mm256_sub_epi8(b, _mm256_set1_epi8('0'));
  const __m256i digits = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(9)), v);
  return {static_cast<std::uint32_t>(_mm256_movemask_epi8(digits)),
          static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\n'))))};
}
[[gnu::always_inline]] inline WindowMasks block_masks(const char* p) {
  const WindowMasks low = half_masks(p);
  const WindowMasks high = half_masks(p + 32);
  return {~(low.non_digits | high.non_digits << 32), low.lfs | high.lfs << 32};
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
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The same for AVX-512BW.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512bw,avx512f,avx2,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512bw,avx512f,avx2,bmi,bmi2")
#endif
namespace avx512bw_kernel {
[[gnu::always_inline]] inline WindowMasks block_masks(const char* p) {
  const __m512i b = _mm512_loadu_si512(p);
  return {_mm512_cmpgt_epu8_mask(_mm512_sub_epi8(b, _mm512_set1_epi8('0')), _mm512_set1_epi8(9)),
          _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('\n'))};
}
// Its numbers take the same instructions (an AVX-512 form gains nothing on
// two 8-byte lanes).
using avx2_kernel::two_numbers;
#include "job/short_lines_kernel.inc"
}  // namespace avx512bw_kernel
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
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

}  // namespace job::detail
