// The GPU adapters this machine offers the tier, so that the suites run on
// whichever are there instead of naming one machine's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gpu/api.h"
#include "gpu/device.h"

namespace gpu_test {

struct PresentAdapter {
  std::uint64_t index = 0;  // as --adapter takes it
  WGPUBackendType backend = WGPUBackendType_Undefined;
  std::string backend_name;  // as the adapter line shows it: "Vulkan", "Gl"
};

struct Adapters {
  std::vector<PresentAdapter> list;  // in the tier's order
  std::string missing;               // why the list is empty
};

// Listed once per test process, the way the tier lists them.
inline const Adapters& present_adapters() {
  static const Adapters adapters = [] {
    Adapters out;
    auto loaded = gpu::load_api(gpu::library_candidates(std::nullopt));
    if (!loaded) {
      out.missing = "no WebGPU implementation on this machine: " + loaded.error().message;
      return out;
    }
    auto instance = gpu::create_instance(loaded->api);
    if (!instance) {
      out.missing = "no WebGPU instance: " + instance.error().message;
      return out;
    }
    auto listed = gpu::list_adapters(loaded->api, instance->get(), std::numeric_limits<std::size_t>::max());
    if (!listed) {
      out.missing = "the WebGPU adapters could not be listed: " + listed.error().message;
      return out;
    }
    for (const gpu::Adapter& a : *listed) {
      out.list.push_back({out.list.size(), a.backend, std::string(gpu::backend_name(a.backend))});
    }
    if (out.list.empty()) out.missing = "no GPU adapter on this machine";
    return out;
  }();
  return adapters;
}

}  // namespace gpu_test

// Skips the test, with the reason, on a machine without any GPU adapter.
#define SKIP_WITHOUT_GPU_ADAPTER()                                        \
  if (const auto& present = gpu_test::present_adapters(); present.list.empty()) \
  GTEST_SKIP() << present.missing
