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

// Starts `fn` on a thread of its own. Returns nullopt when the system will
// start no more threads (a limit on processes or on address space); the
// caller then runs the work itself or does without it.
[[nodiscard]] std::optional<std::jthread> try_thread(std::function<void()> fn);

// Runs fn(0) ... fn(n-1) on n threads at once and returns their results in
// index order. The job's chunk count never exceeds the available parallelism,
// so one thread per task is the same as a pool of that size. Tasks that get
// no thread run on the calling thread, one after another, once the others
// have started: the results are the same, only later. What a task throws
// (std::bad_alloc, for one) is thrown again here, on the calling thread,
// after every task has ended.
template <class R>
[[nodiscard]] std::vector<R> parallel_map(std::size_t n, const std::function<R(std::size_t)>& fn) {
  std::vector<std::optional<R>> slots(n);
  std::vector<std::exception_ptr> thrown(n);
  const auto task = [&](std::size_t k) {
    try {
      slots[k].emplace(fn(k));
    } catch (...) {
      thrown[k] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    std::size_t k = 0;
    for (; k < n; ++k) {
      auto thread = try_thread([&task, k] { task(k); });
      if (!thread) break;
      threads.push_back(std::move(*thread));
    }
    for (; k < n; ++k) task(k);
  }
  for (const auto& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace common
