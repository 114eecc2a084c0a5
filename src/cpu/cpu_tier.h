// The CPU tier: the reference implementation of the batch job.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "common/console.h"
#include "common/error.h"

namespace cpu {

struct RunOptions {
  // Chunk count; the job's own rule (the smaller of 8 and the CPUs this
  // process may use) when unset. Tests set it to compare chunkings.
  std::optional<std::size_t> chunks;
};

// Runs the job from `input_dir` into `output_dir` and prints the timing line
// to `console`. Thread safety: one call at a time per output directory.
[[nodiscard]] common::Result<void> run(const std::filesystem::path& input_dir,
                                       const std::filesystem::path& output_dir,
                                       const common::Console& console = {}, const RunOptions& options = {});

}  // namespace cpu
