// The GPU tier: the batch job on a WebGPU adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/console.h"
#include "common/error.h"
#include "cpu/stream.h"

namespace gpu {

struct RunOptions {
  std::optional<std::size_t> chunks;          // the job's chunk rule when unset
  std::size_t batch_rows = cpu::BATCH_ROWS;   // tests lower it to cross batch boundaries
};

// Runs the job on adapter `adapter` and prints the adapter line and the two
// timing lines to `console`.
[[nodiscard]] common::Result<void> run(const std::filesystem::path& input_dir,
                                       const std::filesystem::path& output_dir, std::uint64_t adapter,
                                       const common::Console& console = {}, const RunOptions& options = {});

}  // namespace gpu
