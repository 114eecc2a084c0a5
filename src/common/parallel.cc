#include "common/parallel.h"

#include <sched.h>

#include <algorithm>

namespace common {

std::optional<std::size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  if (hw > 0) return hw;
  return std::nullopt;
}

std::size_t chunk_count() {
  auto n = available_parallelism();
  return n ? std::min<std::size_t>(8, *n) : 8;
}

}  // namespace common
