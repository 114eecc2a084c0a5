// The vector instruction level that the short-line kernels run at, chosen
// once from what the processor reports: AVX-512BW, AVX2, or the portable
// form (SSE2 on x86-64, which every such processor has; a byte loop
// elsewhere). These machines differ: some have AVX-512, some only AVX2. The
// build needs no -march, since each kernel carries its own target.
#pragma once

#include <atomic>
#include <string_view>

// Code between TALLYVEX_TARGET_AVX2 (or TALLYVEX_TARGET_AVX512BW) and
// TALLYVEX_TARGET_END is compiled for that level whatever the build's -march:
// functions, templates and their instances alike, so that a level's loop
// inlines its level's helpers. Used at namespace scope only.
#if defined(__clang__)
#define TALLYVEX_TARGET_AVX2 \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2\"))), apply_to = function)")
#define TALLYVEX_TARGET_AVX512BW \
  _Pragma("clang attribute push(__attribute__((target(\"avx512bw,avx512f,avx2,bmi,bmi2\"))), apply_to = function)")
#define TALLYVEX_TARGET_END _Pragma("clang attribute pop")
#else
#define TALLYVEX_TARGET_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2\")")
#define TALLYVEX_TARGET_AVX512BW \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx512bw,avx512f,avx2,bmi,bmi2\")")
#define TALLYVEX_TARGET_END _Pragma("GCC pop_options")
#endif

namespace job {

// Narrowest first.
enum class SimdLevel { portable, avx2, avx512bw };
inline constexpr SimdLevel SIMD_LEVELS[] = {SimdLevel::portable, SimdLevel::avx2, SimdLevel::avx512bw};

[[nodiscard]] std::string_view simd_level_name(SimdLevel level);
// Whether this processor (and its system, which must save the wide
// registers) can run the level's kernels.
[[nodiscard]] bool simd_level_supported(SimdLevel level);
// Makes the kernels run at `level` from now on or, when the processor cannot
// run it, at the widest level below it that it can; returns the level now in
// use. For tests, benchmarks and the fuzz target, which run every kernel on
// one machine; not meant to race with running scans.
SimdLevel force_simd_level(SimdLevel level);

namespace detail {
// The level in use; -1 until the first scan picks the widest supported one.
inline std::atomic<int> active_simd_level{-1};
[[gnu::cold]] SimdLevel pick_simd_level();
}  // namespace detail

// The level the kernels run at: the widest supported one, unless
// force_simd_level chose another. One relaxed load after the first call.
[[nodiscard]] inline SimdLevel simd_level() {
  const int level = detail::active_simd_level.load(std::memory_order_relaxed);
  if (level < 0) [[unlikely]] return detail::pick_simd_level();
  return static_cast<SimdLevel>(level);
}

}  // namespace job
