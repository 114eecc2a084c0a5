/*
 * Names the vector levels, tests whether the processor can run one, and stores the level in use
 * where simd_level() reads it.
 */
#include "job/simd_level.h"

namespace job {

std::string_view simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::avx512bw: return "avx512bw";
    case SimdLevel::avx2: return "avx2";
    case SimdLevel::portable: break;
  }
  return "portable";
}

bool simd_level_supported(SimdLevel level) {
#if defined(__x86_64__)
  // __builtin_cpu_supports also asks whether the system saves the wide
  // registers, so a level it reports can run.
  switch (level) {
    case SimdLevel::avx512bw:
      // The AVX-512BW kernel borrows the AVX2 number reader, so it needs that level too.
      return __builtin_cpu_supports("avx512bw") != 0 && simd_level_supported(SimdLevel::avx2);
    case SimdLevel::avx2:
      return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi2") != 0;
    case SimdLevel::portable: return true;
  }
  return false;
#else
  return level == SimdLevel::portable;
#endif
}

SimdLevel force_simd_level(SimdLevel level) {
  while (level != SimdLevel::portable && !simd_level_supported(level)) {
    // Relies on the enumerators being consecutive, narrowest first: with AVX2 but no AVX-512BW,
    // avx512bw (2) steps down to avx2 (1).
    level = static_cast<SimdLevel>(static_cast<int>(level) - 1);
  }
  detail::active_simd_level.store(static_cast<int>(level), std::memory_order_relaxed);
  return level;
}

namespace detail {
SimdLevel pick_simd_level() { return force_simd_level(SimdLevel::avx512bw); }
}  // namespace detail

}  // namespace job
