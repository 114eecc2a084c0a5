/*
 * Fails every call at once with a fixed error and reads no argument.
 */
#include "cuda/cuda_tier.h"

namespace cuda {
common::Result<void> run(const std::filesystem::path&, const std::filesystem::path&, std::uint64_t,
                         const common::Console&, const RunOptions&) {
  return common::fail("the cuda tier is not built yet");
}
}  // namespace cuda
