// The CUDA driver API as the tier uses it: the driver library loaded at run
// time with every function looked up by name, the handful of driver types
// declared here (no toolkit header is needed), and owners for the context,
// the module and device buffers.
//
// Every operation returns a common::Result whose error message is the
// driver's result in its debug form, `DriverError(NAME, "description")`; the
// tier puts its operation prefix ("htod: " ...) in front.
//
// Thread safety: a Device and everything made from it belong to the thread
// that opened it; the context is made current on that thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"

namespace cuda {

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = std::uint64_t;
using CUcontext = struct CUctx_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;
using CUstream = struct CUstream_st*;
using CUjit_option = int;

inline constexpr CUresult CUDA_SUCCESS = 0;
inline constexpr int CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115;
// The waiting thread sleeps on a synchronisation primitive instead of
// spinning, leaving its core to the parsing threads.
inline constexpr unsigned CU_CTX_SCHED_BLOCKING_SYNC = 0x04;
inline constexpr CUjit_option CU_JIT_ERROR_LOG_BUFFER = 5;
inline constexpr CUjit_option CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6;
inline constexpr const char* DRIVER_LIBRARY = "libcuda.so.1";

// The driver functions the tier calls, resolved by their exported names.
struct DriverApi {
  CUresult (*cuInit)(unsigned flags);
  CUresult (*cuDeviceGet)(CUdevice* device, int ordinal);
  CUresult (*cuDevicePrimaryCtxSetFlags_v2)(CUdevice device, unsigned flags);
  CUresult (*cuDevicePrimaryCtxRetain)(CUcontext* ctx, CUdevice device);
  CUresult (*cuDeviceGetAttribute)(int* value, int attribute, CUdevice device);
  CUresult (*cuCtxSetCurrent)(CUcontext ctx);
  CUresult (*cuModuleLoadDataEx)(CUmodule* module, const void* image, unsigned count, CUjit_option* options,
                                 void** values);
  CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module, const char* name);
  CUresult (*cuMemAlloc_v2)(CUdeviceptr* ptr, std::size_t bytes);
  CUresult (*cuMemFree_v2)(CUdeviceptr ptr);
  CUresult (*cuMemAllocAsync)(CUdeviceptr* ptr, std::size_t bytes, CUstream stream);
  CUresult (*cuMemFreeAsync)(CUdeviceptr ptr, CUstream stream);
  CUresult (*cuMemsetD8Async)(CUdeviceptr ptr, unsigned char value, std::size_t bytes, CUstream stream);
  CUresult (*cuMemcpyHtoDAsync_v2)(CUdeviceptr dst, const void* src, std::size_t bytes, CUstream stream);
  CUresult (*cuMemcpyDtoHAsync_v2)(void* dst, CUdeviceptr src, std::size_t bytes, CUstream stream);
  CUresult (*cuStreamSynchronize)(CUstream stream);
  CUresult (*cuLaunchKernel)(CUfunction f, unsigned grid_x, unsigned grid_y, unsigned grid_z, unsigned block_x,
                             unsigned block_y, unsigned block_z, unsigned shared_bytes, CUstream stream,
                             void** params, void** extra);
  CUresult (*cuModuleUnload)(CUmodule module);
  CUresult (*cuDevicePrimaryCtxRelease_v2)(CUdevice device);
  CUresult (*cuGetErrorName)(CUresult result, const char** name);
  CUresult (*cuGetErrorString)(CUresult result, const char** text);
};

// `DriverError(CUDA_ERROR_OUT_OF_MEMORY, "out of memory")`. A code the driver
// cannot name appears as its number; a description the driver cannot give
// reads "<Failure when calling cuGetErrorString()>".
[[nodiscard]] std::string driver_error_text(const DriverApi& api, CUresult result);

// The retained primary context of device ordinal 0. The driver library is
// loaded on the first open and stays loaded until the process ends: the
// driver does not support being unloaded once initialised, and a later job
// in the same process (the MCP server) finds it ready. Destruction releases
// the retention. Modules and buffers made from a Device must be destroyed
// before it.
class Device {
 public:
  Device(Device&& o) noexcept
      : api_(o.api_),
        device_(o.device_),
        context_(o.context_),
        retained_(std::exchange(o.retained_, false)),
        pooled_(o.pooled_) {}
  Device& operator=(Device&&) = delete;
  ~Device();

  // Loads the driver library (once per process) and sets up device ordinal
  // 0: cuInit, the device, blocking synchronisation for its primary context,
  // the context's retention, the memory-pool query, and the context made
  // current on the calling thread. The error names what failed (a library
  // that cannot be loaded, a missing function, or the driver's error).
  [[nodiscard]] static common::Result<Device> open();

  [[nodiscard]] const DriverApi& api() const { return *api_; }
  // True when allocations are stream-ordered (cuMemAllocAsync).
  [[nodiscard]] bool pooled() const { return pooled_; }

  // Makes the context current on the calling thread again.
  [[nodiscard]] common::Result<void> make_current() const;
  // Waits until everything issued on the default stream has run: copies
  // have read their sources and written their destinations, and launched
  // kernels have finished.
  [[nodiscard]] common::Result<void> synchronize() const;

 private:
  Device() = default;

  const DriverApi* api_ = nullptr;  // the process-wide table
  CUdevice device_ = 0;
  CUcontext context_ = nullptr;
  bool retained_ = false;
  bool pooled_ = false;
};

// A module loaded from PTX text; unloaded on destruction, which needs the
// context current and no launch of the module still running.
class Module {
 public:
  Module(Module&& o) noexcept : api_(o.api_), module_(std::exchange(o.module_, nullptr)) {}
  Module& operator=(Module&&) = delete;
  ~Module();

  // `ptx` must be NUL-terminated. When the driver's compiler refuses the
  // text, the error carries its log as the cause.
  [[nodiscard]] static common::Result<Module> load(const Device& device, const char* ptx);
  [[nodiscard]] common::Result<CUfunction> function(const char* name) const;

 private:
  Module(const DriverApi* api, CUmodule m) : api_(api), module_(m) {}
  const DriverApi* api_;
  CUmodule module_;
};

// A device allocation, given back by the call that matches how it was made
// (cuMemFreeAsync on the default stream for a stream-ordered allocation,
// cuMemFree_v2 for a plain one) when the owner goes away. An empty buffer
// owns nothing.
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  DeviceBuffer(DeviceBuffer&& o) noexcept
      : api_(o.api_), ptr_(std::exchange(o.ptr_, 0)), bytes_(std::exchange(o.bytes_, 0)), pooled_(o.pooled_) {}
  DeviceBuffer& operator=(DeviceBuffer&& o) noexcept;
  ~DeviceBuffer();

  // cuMemAllocAsync on the default stream when the device supports memory
  // pools, cuMemAlloc_v2 otherwise.
  [[nodiscard]] static common::Result<DeviceBuffer> allocate(const Device& device, std::size_t bytes);

  [[nodiscard]] CUdeviceptr address() const { return ptr_; }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

  // Fills the buffer with zero bytes on the default stream; not waited for.
  [[nodiscard]] common::Result<void> zero() const;
  // Queues a copy of `bytes` (at most bytes()) from host memory on the
  // default stream. `src` must stay untouched until the stream has been
  // synchronised.
  [[nodiscard]] common::Result<void> upload(const void* src, std::size_t bytes) const;
  // Queues a copy of `bytes` (at most bytes()) to host memory on the default
  // stream; `dst` holds the data once the stream has been synchronised.
  [[nodiscard]] common::Result<void> download(void* dst, std::size_t bytes) const;

 private:
  void release();
  const DriverApi* api_ = nullptr;
  CUdeviceptr ptr_ = 0;
  std::size_t bytes_ = 0;
  bool pooled_ = false;
};

// Launches `function` on the default stream with a grid of `grid` x 1 x 1
// blocks of `block` x 1 x 1 threads, no shared memory, and the given 64-bit
// parameter values. Not waited for.
// The values must stay valid until the call returns.
[[nodiscard]] common::Result<void> launch(const Device& device, CUfunction function, std::uint32_t grid,
                                          std::uint32_t block, std::span<std::uint64_t> params);

}  // namespace cuda
