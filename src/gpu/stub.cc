/*
 * Fails every call to the GPU tier's run with one fixed error.
 */
#include "gpu/gpu_tier.h"

namespace gpu {
common::Result<void> run(const std::filesystem::path&, const std::filesystem::path&, std::uint64_t,
                         const common::Console&, const RunOptions&) {
  return common::fail("the gpu tier is not built yet");
}
}  // namespace gpu
