// Threads for the chunk tasks of a job.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace common {

// Number of CPUs this process may run on (its affinity mask), or nullopt when
// the platform cannot tell.
[[nodiscard]] std::optional<std::size_t> available_parallelism();

// The chunk count of a job: the smaller of 8 and the available parallelism,
// 8 when it is unknown.
[[nodiscard]] std::size_t chunk_count();

// Runs fn(0) ... fn(n-1) on n threads at once and returns their results in
// index order. The job's chunk count never exceeds the available parallelism,
// so one thread per task is the same as a pool of that size.
template <class R>
[[nodiscard]] std::vector<R> parallel_map(std::size_t n, const std::function<R(std::size_t)>& fn) {
  std::vector<std::optional<R>> slots(n);
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      threads.emplace_back([&slots, &fn, k] { slots[k].emplace(fn(k)); });
    }
  }
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace common
