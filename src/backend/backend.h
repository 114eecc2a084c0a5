// Choosing and running a tier by its backend name, as the command line's
// `bench` and the MCP `bench` tool both do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/console.h"
#include "common/error.h"

namespace backend {

enum class Tier { cpu, gpu, cuda };

// Exactly "gpu" and "cuda" (case-sensitive) select the device tiers; every
// other name, "cpu", unknown and wrongly cased ones included, selects the
// CPU tier. An unknown name is not an error and nothing says it fell back.
[[nodiscard]] Tier tier_named(std::string_view backend);

// Runs `tier` from `input_dir` into `output_dir`, its console lines going to
// `console`. `adapter` picks the WebGPU adapter; the other tiers ignore it.
// `strict` refuses malformed input instead of reading it by the lenient rules.
[[nodiscard]] common::Result<void> run(Tier tier, const std::filesystem::path& input_dir,
                                       const std::filesystem::path& output_dir, std::uint64_t adapter,
                                       const common::Console& console, bool strict = false);

}  // namespace backend
