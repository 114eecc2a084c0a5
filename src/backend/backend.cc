#include "backend/backend.h"

#include "cpu/cpu_tier.h"
#include "cuda/cuda_tier.h"
#include "gpu/gpu_tier.h"

namespace backend {

Tier tier_named(std::string_view backend) {
  if (backend == "gpu") return Tier::gpu;
  if (backend == "cuda") return Tier::cuda;
  return Tier::cpu;
}

common::Result<void> run(Tier tier, const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                         std::uint64_t adapter, const common::Console& console, bool strict) {
  switch (tier) {
    case Tier::gpu: {
      gpu::RunOptions options;
      options.strict = strict;
      return gpu::run(input_dir, output_dir, adapter, console, options);
    }
    case Tier::cuda: {
      cuda::RunOptions options;
      options.strict = strict;
      return cuda::run(input_dir, output_dir, adapter, console, options);
    }
    case Tier::cpu:
      break;
  }
  cpu::RunOptions options;
  options.strict = strict;
  return cpu::run(input_dir, output_dir, console, options);
}

}  // namespace backend
