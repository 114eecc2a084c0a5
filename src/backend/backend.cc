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
                         std::uint64_t adapter, const common::Console& console) {
  switch (tier) {
    case Tier::gpu:
      return gpu::run(input_dir, output_dir, adapter, console);
    case Tier::cuda:
      return cuda::run(input_dir, output_dir, adapter, console);
    case Tier::cpu:
      break;
  }
  return cpu::run(input_dir, output_dir, console);
}

}  // namespace backend
