/*
 * Sizes a job by the CPUs the process may use, and turns a refused thread start into an empty
 * result.
 */
#include "common/parallel.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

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
  // 4 CPUs give 4 chunks, 64 give 8.
  return n ? std::min<std::size_t>(8, *n) : 8;
}

std::optional<std::jthread> try_thread(std::function<void()> fn) {
  try {
    // A refused start destroys `fn` too, so the caller must keep its own means of running the
    // work.
    return std::jthread(std::move(fn));
  } catch (const std::system_error&) {
    return std::nullopt;  // pthread_create refused: EAGAIN for threads, ENOMEM for stacks
  }
}

}  // namespace common
