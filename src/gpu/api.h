// The WebGPU library, loaded at run time, and owning handles to its objects.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/shared_library.h"
#include "gpu/webgpu.h"

namespace gpu {

// The name of the Dawn build that the project installs from npm.
inline constexpr std::string_view WEBGPU_LIBRARY = "libwebgpu_wrapper.so";

// Every function of the C API the tier calls: name and signature.
#define TALLYVEX_WGPU_FUNCTIONS(X)                                                                          \
  X(wgpuCreateInstance, WGPUInstance, const WGPUInstanceDescriptor*)                                       \
  X(wgpuInstanceRequestAdapter, WGPUFuture, WGPUInstance, const WGPURequestAdapterOptions*,                \
    WGPURequestAdapterCallbackInfo)                                                                        \
  X(wgpuInstanceWaitAny, WGPUWaitStatus, WGPUInstance, std::size_t, WGPUFutureWaitInfo*, std::uint64_t)    \
  X(wgpuInstanceRelease, void, WGPUInstance)                                                               \
  X(wgpuAdapterGetInfo, std::uint32_t, WGPUAdapter, WGPUAdapterInfo*)                                      \
  X(wgpuAdapterInfoFreeMembers, void, WGPUAdapterInfo)                                                     \
  X(wgpuAdapterGetLimits, std::uint32_t, WGPUAdapter, WGPULimits*)                                         \
  X(wgpuAdapterRequestDevice, WGPUFuture, WGPUAdapter, const WGPUDeviceDescriptor*,                        \
    WGPURequestDeviceCallbackInfo)                                                                         \
  X(wgpuAdapterRelease, void, WGPUAdapter)                                                                 \
  X(wgpuDeviceGetQueue, WGPUQueue, WGPUDevice)                                                             \
  X(wgpuDeviceCreateBuffer, WGPUBuffer, WGPUDevice, const WGPUBufferDescriptor*)                           \
  X(wgpuDeviceCreateShaderModule, WGPUShaderModule, WGPUDevice, const WGPUShaderModuleDescriptor*)         \
  X(wgpuDeviceCreateBindGroupLayout, WGPUBindGroupLayout, WGPUDevice, const WGPUBindGroupLayoutDescriptor*) \
  X(wgpuDeviceCreatePipelineLayout, WGPUPipelineLayout, WGPUDevice, const WGPUPipelineLayoutDescriptor*)    \
  X(wgpuDeviceCreateComputePipeline, WGPUComputePipeline, WGPUDevice,                                      \
    const WGPUComputePipelineDescriptor*)                                                                  \
  X(wgpuDeviceCreateBindGroup, WGPUBindGroup, WGPUDevice, const WGPUBindGroupDescriptor*)                  \
  X(wgpuDeviceCreateCommandEncoder, WGPUCommandEncoder, WGPUDevice, const WGPUCommandEncoderDescriptor*)    \
  X(wgpuDeviceRelease, void, WGPUDevice)                                                                   \
  X(wgpuQueueSubmit, void, WGPUQueue, std::size_t, const WGPUCommandBuffer*)                               \
  X(wgpuQueueOnSubmittedWorkDone, WGPUFuture, WGPUQueue, WGPUQueueWorkDoneCallbackInfo)                    \
  X(wgpuQueueRelease, void, WGPUQueue)                                                                     \
  X(wgpuBufferGetMappedRange, void*, WGPUBuffer, std::size_t, std::size_t)                                 \
  X(wgpuBufferGetConstMappedRange, const void*, WGPUBuffer, std::size_t, std::size_t)                      \
  X(wgpuBufferMapAsync, WGPUFuture, WGPUBuffer, WGPUFlags, std::size_t, std::size_t,                       \
    WGPUBufferMapCallbackInfo)                                                                             \
  X(wgpuBufferUnmap, void, WGPUBuffer)                                                                     \
  X(wgpuBufferRelease, void, WGPUBuffer)                                                                   \
  X(wgpuShaderModuleRelease, void, WGPUShaderModule)                                                       \
  X(wgpuBindGroupLayoutRelease, void, WGPUBindGroupLayout)                                                 \
  X(wgpuPipelineLayoutRelease, void, WGPUPipelineLayout)                                                   \
  X(wgpuComputePipelineRelease, void, WGPUComputePipeline)                                                 \
  X(wgpuBindGroupRelease, void, WGPUBindGroup)                                                             \
  X(wgpuCommandEncoderBeginComputePass, WGPUComputePassEncoder, WGPUCommandEncoder,                        \
    const WGPUComputePassDescriptor*)                                                                      \
  X(wgpuCommandEncoderCopyBufferToBuffer, void, WGPUCommandEncoder, WGPUBuffer, std::uint64_t, WGPUBuffer, \
    std::uint64_t, std::uint64_t)                                                                          \
  X(wgpuCommandEncoderFinish, WGPUCommandBuffer, WGPUCommandEncoder, const WGPUCommandBufferDescriptor*)    \
  X(wgpuCommandEncoderRelease, void, WGPUCommandEncoder)                                                   \
  X(wgpuComputePassEncoderSetPipeline, void, WGPUComputePassEncoder, WGPUComputePipeline)                  \
  X(wgpuComputePassEncoderSetBindGroup, void, WGPUComputePassEncoder, std::uint32_t, WGPUBindGroup,        \
    std::size_t, const std::uint32_t*)                                                                     \
  X(wgpuComputePassEncoderDispatchWorkgroups, void, WGPUComputePassEncoder, std::uint32_t, std::uint32_t,  \
    std::uint32_t)                                                                                         \
  X(wgpuComputePassEncoderEnd, void, WGPUComputePassEncoder)                                               \
  X(wgpuComputePassEncoderRelease, void, WGPUComputePassEncoder)                                           \
  X(wgpuCommandBufferRelease, void, WGPUCommandBuffer)

// The function table every WebGPU call of the tier goes through. Tests copy a
// loaded table and replace single entries to make one call fail on purpose.
struct Api {
#define TALLYVEX_WGPU_MEMBER(name, ret, ...) ret (*name)(__VA_ARGS__) = nullptr;
  TALLYVEX_WGPU_FUNCTIONS(TALLYVEX_WGPU_MEMBER)
#undef TALLYVEX_WGPU_MEMBER
};

struct LoadedApi {
  common::SharedLibrary library;
  Api api;
};

// Where the library is looked for, in order: beside the running executable,
// the installed private folder ../lib/tallyvex/ next to the executable's
// folder, the project's npm install fixed at build time, then the bare name
// through the system loader (which also follows the executable's run path).
// An explicit path replaces the whole list.
[[nodiscard]] std::vector<std::string> library_candidates(const std::optional<std::filesystem::path>& explicit_path);

// Loads the first candidate that opens and looks up every function of Api.
// When none opens, the error names every path tried with the loader's reason.
[[nodiscard]] common::Result<LoadedApi> load_api(const std::vector<std::string>& candidates);

// Owning handles: the deleter calls the object's wgpu...Release.
template <class T>
struct Releaser {
  void (*release)(T*) = nullptr;
  void operator()(T* p) const {
    if (p != nullptr && release != nullptr) release(p);
  }
};
template <class T>
using Handle = std::unique_ptr<T, Releaser<T>>;

template <class T>
[[nodiscard]] Handle<T> own(T* p, void (*release)(T*)) {
  return Handle<T>(p, Releaser<T>{release});
}

// Text of a string view passed by the implementation (WGPU_STRLEN means
// NUL-terminated).
[[nodiscard]] std::string to_string(WGPUStringView s);

// A string view the implementation reads; the text must outlive the call.
[[nodiscard]] inline WGPUStringView view(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }

}  // namespace gpu
