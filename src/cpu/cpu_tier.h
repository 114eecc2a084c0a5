// The CPU tier: the reference implementation of the batch job.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "common/console.h"
#include "common/error.h"
#include "job/runner.h"
#include "job/tables.h"

namespace cpu {

struct RunOptions {
  // Chunk count; the job's own rule (the smaller of 8 and the CPUs this
  // process may use) when unset. Tests set it to compare chunkings.
  std::optional<std::size_t> chunks;
};

// Aggregates the job's share of transactions.csv on the host, in 64-bit
// wrapping arithmetic, one task per chunk. Prints nothing.
[[nodiscard]] common::Result<job::Totals> aggregate(const job::TierJob& job);

// Runs the job from `input_dir` into `output_dir` and prints the timing line
// to `console`. Thread safety: one call at a time per output directory.
[[nodiscard]] common::Result<void> run(const std::filesystem::path& input_dir,
                                       const std::filesystem::path& output_dir,
                                       const common::Console& console = {}, const RunOptions& options = {});

}  // namespace cpu
