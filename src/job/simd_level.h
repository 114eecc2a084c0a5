// The vector instruction level that the short-line kernels run at, chosen
// once from what the processor reports: AVX-512BW, AVX2, or the portable
// form (SSE2 on x86-64, which every such processor has; a byte loop
// elsewhere). These machines differ: some have AVX-512, some only AVX2. The
// build needs no -march, since each kernel carries its own target.
#pragma once

#include <atomic>
#include <string_view>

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
