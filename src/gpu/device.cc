#include "gpu/device.h"

#include <cstdlib>
#include <tuple>

namespace gpu {

namespace {

// Waits of the tier hand one future at a time to the implementation.
constexpr std::size_t WAIT_ANY_MAX_COUNT = 1;

struct AdapterReply {
  bool done = false;
  std::uint32_t status = 0;
  WGPUAdapter adapter = nullptr;
};

void on_adapter(std::uint32_t status, WGPUAdapter adapter, WGPUStringView, void* userdata1, void*) {
  auto* reply = static_cast<AdapterReply*>(userdata1);
  reply->done = true;
  reply->status = status;
  reply->adapter = adapter;
}

struct DeviceReply {
  bool done = false;
  std::uint32_t status = 0;
  WGPUDevice device = nullptr;
  std::string message;
};

void on_device(std::uint32_t status, WGPUDevice device, WGPUStringView message, void* userdata1, void*) {
  auto* reply = static_cast<DeviceReply*>(userdata1);
  reply->done = true;
  reply->status = status;
  reply->device = device;
  reply->message = to_string(message);
}

void on_device_lost(const WGPUDevice*, WGPUDeviceLostReason reason, WGPUStringView message, void* userdata1,
                    void*) {
  // Releasing the device at the end of a job, or the instance going first,
  // also "loses" it; only a loss the job did not cause is an error.
  if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) return;
  static_cast<DeviceEvents*>(userdata1)->record("device lost: " + to_string(message));
}

void on_uncaptured_error(const WGPUDevice*, WGPUErrorType type, WGPUStringView message, void* userdata1, void*) {
  std::string_view kind = "device error";
  if (type == WGPUErrorType_Validation) kind = "validation error";
  if (type == WGPUErrorType_OutOfMemory) kind = "out of memory";
  if (type == WGPUErrorType_Internal) kind = "internal device error";
  static_cast<DeviceEvents*>(userdata1)->record(std::string(kind) + ": " + to_string(message));
}

void on_work_done(std::uint32_t, WGPUStringView, void*, void*) {
  // The wait itself is the signal; a lost device reports through DeviceEvents.
}

}  // namespace

common::Result<Instance> create_instance(const Api& api) {
  WGPUInstanceDescriptor desc{};
  desc.features.timedWaitAnyEnable = 1;
  desc.features.timedWaitAnyMaxCount = WAIT_ANY_MAX_COUNT;
  WGPUInstance instance = api.wgpuCreateInstance(&desc);
  if (instance == nullptr) return common::fail("cannot create a WebGPU instance");
  return own(instance, api.wgpuInstanceRelease);
}

std::string_view backend_name(WGPUBackendType backend) {
  switch (backend) {
    case WGPUBackendType_Vulkan: return "Vulkan";
    case WGPUBackendType_Metal: return "Metal";
    case WGPUBackendType_D3D12: return "Dx12";
    case WGPUBackendType_D3D11: return "Dx11";
    case WGPUBackendType_OpenGL:
    case WGPUBackendType_OpenGLES: return "Gl";
    case WGPUBackendType_WebGPU: return "BrowserWebGpu";
    default: return "Null";
  }
}

bool wait_for(const Api& api, WGPUInstance instance, WGPUFuture future, std::uint64_t timeout_ns) {
  WGPUFutureWaitInfo info{future, 0};
  const WGPUWaitStatus st = api.wgpuInstanceWaitAny(instance, 1, &info, timeout_ns);
  return st == WGPU_SUCCESS && info.completed != 0;
}

common::Result<std::vector<Adapter>> list_adapters(const Api& api, WGPUInstance instance, std::size_t wanted) {
  // Mesa's EGL looks for a display server unless told to run headless, and
  // Dawn prints its failure to stderr; a user's own setting is kept.
  setenv("EGL_PLATFORM", "surfaceless", 0);

  // There is no enumeration in the C API: one request per backend, each
  // forced to that backend so that nothing falls back to the Null adapter.
  constexpr std::tuple<WGPUBackendType, WGPUFeatureLevel> REQUESTS[] = {
      {WGPUBackendType_Vulkan, WGPUFeatureLevel_Core},
      {WGPUBackendType_OpenGLES, WGPUFeatureLevel_Compatibility},
      {WGPUBackendType_OpenGL, WGPUFeatureLevel_Compatibility},
  };
  std::vector<Adapter> out;
  for (const auto& [backend, level] : REQUESTS) {
    // The backends after the wanted adapter's are not even looked for:
    // Dawn's OpenGL discovery loads libEGL and starts a GL context, which
    // costs time and memory, and warns where libEGL.so is missing.
    if (out.size() > wanted) break;
    WGPURequestAdapterOptions options{};
    options.featureLevel = level;
    options.backendType = backend;
    AdapterReply reply;
    WGPURequestAdapterCallbackInfo cb{nullptr, WGPUCallbackMode_WaitAnyOnly, on_adapter, &reply, nullptr};
    const WGPUFuture future = api.wgpuInstanceRequestAdapter(instance, &options, cb);
    if (!wait_for(api, instance, future, UINT64_MAX) || !reply.done) {
      return common::fail("the WebGPU adapter request did not complete");
    }
    if (reply.status != WGPU_SUCCESS || reply.adapter == nullptr) continue;
    Adapter a;
    a.handle = own(reply.adapter, api.wgpuAdapterRelease);

    WGPUAdapterInfo info{};
    if (api.wgpuAdapterGetInfo(reply.adapter, &info) != WGPU_SUCCESS) continue;
    a.name = to_string(info.device);
    a.backend = info.backendType;
    api.wgpuAdapterInfoFreeMembers(info);
    if (a.backend == WGPUBackendType_Null || a.backend == WGPUBackendType_Undefined) continue;
    if (api.wgpuAdapterGetLimits(reply.adapter, &a.limits) != WGPU_SUCCESS) continue;

    bool listed = false;
    for (const Adapter& b : out) listed = listed || (b.backend == a.backend && b.name == a.name);
    if (!listed) out.push_back(std::move(a));
  }
  return out;
}

void DeviceEvents::record(std::string message) {
  std::lock_guard lock(mu_);
  if (!first_) first_ = std::move(message);
  failed_.store(true, std::memory_order_release);
}

common::Result<void> DeviceEvents::status() const {
  if (!failed()) return {};
  std::lock_guard lock(mu_);
  return common::fail(*first_);
}

common::Result<Device> request_device(const Api& api, WGPUInstance instance, const Adapter& adapter,
                                      DeviceEvents& events) {
  WGPUDeviceDescriptor desc{};
  desc.requiredLimits = &adapter.limits;
  desc.deviceLostCallbackInfo = {nullptr, WGPUCallbackMode_AllowSpontaneous, on_device_lost, &events, nullptr};
  desc.uncapturedErrorCallbackInfo = {nullptr, on_uncaptured_error, &events, nullptr};
  DeviceReply reply;
  WGPURequestDeviceCallbackInfo cb{nullptr, WGPUCallbackMode_WaitAnyOnly, on_device, &reply, nullptr};
  const WGPUFuture future = api.wgpuAdapterRequestDevice(adapter.handle.get(), &desc, cb);
  if (!wait_for(api, instance, future, UINT64_MAX) || !reply.done) {
    return common::fail("the WebGPU device request did not complete");
  }
  Device device = own(reply.device, api.wgpuDeviceRelease);
  if (reply.status != WGPU_SUCCESS || reply.device == nullptr) {
    return common::fail(reply.message.empty() ? "the WebGPU device request failed" : reply.message);
  }
  return device;
}

common::Result<void> wait_queue_idle(const Api& api, WGPUInstance instance, WGPUQueue queue,
                                     const DeviceEvents& events) {
  WGPUQueueWorkDoneCallbackInfo cb{nullptr, WGPUCallbackMode_WaitAnyOnly, on_work_done, nullptr, nullptr};
  const WGPUFuture future = api.wgpuQueueOnSubmittedWorkDone(queue, cb);
  const bool done = wait_for(api, instance, future, UINT64_MAX);
  if (auto st = events.status(); !st) return st;
  if (!done) return common::fail("waiting for the device failed");
  return {};
}

}  // namespace gpu
