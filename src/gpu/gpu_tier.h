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

namespace gpu {

struct Api;

// Rows per host batch and upload slot. Host batches, staging and input
// buffers all scale with it (lavapipe's device buffers are host memory too).
// Measured on 1M accounts x 100M rows, lavapipe, 2 chunks: 8M rows gave a
// peak RSS of 1024 MB, 1M rows 286 MB with less CPU time (10 s against
// 13.6 s user+sys) and the same wall time; 500k rows 234 MB but more CPU.
inline constexpr std::size_t GPU_BATCH_ROWS = 1'000'000;

struct RunOptions {
  std::optional<std::size_t> chunks;          // the job's chunk rule when unset
  std::size_t batch_rows = GPU_BATCH_ROWS;    // tests lower it to cross batch boundaries
  // The WebGPU library to load instead of the usual search.
  std::optional<std::filesystem::path> library;
  // Called once with the loaded function table before any WebGPU call, so a
  // test can replace single functions to make them fail.
  std::function<void(Api&)> adjust_api;
  bool strict = false;  // refuse malformed input, and counters that pass 2^32
  // Tests only: the value every count starts from, so that a few rows can
  // carry an account's count past 2^32.
  std::uint32_t counts_start = 0;
  // Tests only: the most account slots one range may hold (0: what one
  // storage binding of the adapter holds), so that a small job crosses
  // range boundaries.
  std::uint64_t range_slots = 0;
  // Tests only: counters per piece of the read-back (0: READ_BACK_ROWS),
  // lowered to cross pieces.
  std::uint64_t read_back_rows = 0;
};

// Aggregates the job's share on adapter `adapter`: prints the adapter line
// and, once the device is idle, the read+dispatch line to `console`.
[[nodiscard]] common::Result<job::Totals> aggregate(const job::TierJob& job, std::uint64_t adapter,
                                                   const common::Console& console, const RunOptions& options = {});

// Runs the job on adapter `adapter` and prints the adapter line and the two
// timing lines to `console`. Every WebGPU call is made on the calling thread;
// chunk tasks only parse. Thread safety: one call at a time per output
// directory.
[[nodiscard]] common::Result<void> run(const std::filesystem::path& input_dir,
                                       const std::filesystem::path& output_dir, std::uint64_t adapter,
                                       const common::Console& console = {}, const RunOptions& options = {});

}  // namespace gpu
