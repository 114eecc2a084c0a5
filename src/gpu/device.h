// Instance, adapters and device of one GPU job, and the waits on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "gpu/api.h"

namespace gpu {

using Instance = Handle<WGPUInstanceImpl>;
using Device = Handle<WGPUDeviceImpl>;

struct Adapter {
  Handle<WGPUAdapterImpl> handle;
  std::string name;
  WGPUBackendType backend = WGPUBackendType_Undefined;
  WGPULimits limits{};
};

// An instance with timed waits enabled, so that every wait of the tier can
// block in the implementation and a wait can also be bounded.
[[nodiscard]] common::Result<Instance> create_instance(const Api& api);

// One adapter per backend that can run the tier, in a fixed order: Vulkan at
// feature level core, then OpenGL ES and OpenGL at compatibility. The Null
// backend is never listed and an adapter already listed is not repeated.
// The list stops once it holds the adapter of index `wanted`.
[[nodiscard]] common::Result<std::vector<Adapter>> list_adapters(const Api& api, WGPUInstance instance,
                                                                 std::size_t wanted);

// "Vulkan", "Metal", "Dx12", "Gl", "BrowserWebGpu" (and "Dx11", "Null" for
// backends the tier never lists).
[[nodiscard]] std::string_view backend_name(WGPUBackendType backend);

// Errors the implementation reports outside any call's result: uncaptured
// errors (validation, out of memory, internal) and the loss of the device.
// The first one is kept. Thread safety: record() may be called from any
// thread, including the implementation's own.
class DeviceEvents {
 public:
  void record(std::string message);
  [[nodiscard]] bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The first recorded error, or success.
  [[nodiscard]] common::Result<void> status() const;

 private:
  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;
  std::optional<std::string> first_;
};

// Requests a device with the adapter's own limits and callbacks that report
// into `events`, which must outlive the device.
[[nodiscard]] common::Result<Device> request_device(const Api& api, WGPUInstance instance, const Adapter& adapter,
                                                    DeviceEvents& events);

// Blocks until `future` completes or `timeout_ns` passes; UINT64_MAX waits
// without bound. Returns false on a timeout or a failed wait.
[[nodiscard]] bool wait_for(const Api& api, WGPUInstance instance, WGPUFuture future, std::uint64_t timeout_ns);

// Blocks until the queue has finished all work submitted so far.
[[nodiscard]] common::Result<void> wait_queue_idle(const Api& api, WGPUInstance instance, WGPUQueue queue,
                                                   const DeviceEvents& events);

}  // namespace gpu
