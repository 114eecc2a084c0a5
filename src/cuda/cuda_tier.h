// The CUDA tier: the batch job on device 0 through the CUDA driver API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/console.h"
#include "common/error.h"
#include "cpu/stream.h"

namespace cuda {

struct RunOptions {
  std::optional<std::size_t> chunks;          // the job's chunk rule when unset
  std::size_t batch_rows = cpu::BATCH_ROWS;   // tests lower it to cross batch boundaries
};

// Runs the job on device ordinal 0 (the adapter index is accepted and not
// used) and prints the two timing lines to `console`.
[[nodiscard]] common::Result<void> run(const std::filesystem::path& input_dir,
                                       const std::filesystem::path& output_dir, std::uint64_t adapter,
                                       const common::Console& console = {}, const RunOptions& options = {});

}  // namespace cuda
