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

struct RunOptions {
  std::optional<std::size_t> chunks;          // the job's chunk rule when unset
  std::size_t batch_rows = job::BATCH_ROWS;   // tests lower it to cross batch boundaries
  // The WebGPU library to load instead of the usual search.
  std::optional<std::filesystem::path> library;
  // Called once with the loaded function table before any WebGPU call, so a
  // test can replace single functions to make them fail.
  std::function<void(Api&)> adjust_api;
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
