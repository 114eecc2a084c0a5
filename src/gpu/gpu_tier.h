// The GPU tier: the batch job on a WebGPU adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/console.h"
#include "common/error.h"
#include "job/runner.h"
#include "job/stream.h"
#include "job/tables.h"
#include "gpu/api.h"
#include "gpu/groupby.h"

namespace gpu {

// Rows per host batch and upload slot. Host batches, staging and input
// buffers all scale with it (lavapipe's device buffers are host memory too).
// Measured on 1M accounts x 100M rows, lavapipe, 2 chunks: 8M rows gave a
// peak RSS of 1024 MB, 1M rows 286 MB with less CPU time (10 s against
// 13.6 s user+sys) and the same wall time; 500k rows 234 MB but more CPU.
inline constexpr std::size_t GPU_BATCH_ROWS = 1'000'000;

// The tier's seams: what tests substitute to reach paths that a real job
// hardly takes (a failing WebGPU call, batches and account ranges smaller
// than any adapter needs, counts near 2^32). A default table is the tier's
// own behaviour.
struct Seams {
  // The WebGPU library and its function table, loaded before any WebGPU
  // call; a test may load another library or replace single functions of
  // the table to make them fail.
  std::function<common::Result<LoadedApi>()> load = [] { return load_api(library_candidates(std::nullopt)); };
  // Rows per host batch and upload slot.
  std::function<std::size_t()> batch_rows = [] { return GPU_BATCH_ROWS; };
  // The most account slots one range may hold, given the slots that one
  // storage binding of the adapter holds.
  std::function<std::uint64_t(std::uint64_t binding_slots)> range_slots = [](std::uint64_t slots) { return slots; };
  // Counters per piece of the read-back.
  std::function<std::uint64_t()> read_back_rows = [] { return READ_BACK_ROWS; };
  // The value every count's low word starts from.
  std::function<std::uint32_t()> counts_start = [] { return std::uint32_t{0}; };
};

// Aggregates the job's share on adapter `job.adapter`: prints the adapter
// line and, once the device is idle, the read+dispatch line to `console`.
[[nodiscard]] common::Result<job::Totals> aggregate(const job::TierJob& job, const common::Console& console,
                                                   const Seams& seams = {});

// The tier as the frame runs it (job::run_job): "gpu", and a job without a
// parsed row writes its reports like any other. It runs on the adapter of the run's options and prints the adapter
// line and the two timing lines. Every WebGPU call is made on the thread
// that runs the job; chunk tasks only parse.
[[nodiscard]] job::Tier tier(Seams seams = {});

}  // namespace gpu
