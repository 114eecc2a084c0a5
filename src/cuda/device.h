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
using CUevent = struct CUevent_st*;
using CUjit_option = int;

inline constexpr CUresult CUDA_SUCCESS = 0;
inline constexpr int CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115;
// The waiting thread sleeps on a synchronisation primitive instead of
// spinning, leaving its core to the parsing threads.
inline constexpr unsigned CU_CTX_SCHED_BLOCKING_SYNC = 0x04;
// A stream that does not wait for the legacy default stream, so that no
// other user of the context serialises the tier's copies and kernels.
inline constexpr unsigned CU_STREAM_NON_BLOCKING = 0x1;
// Events only order work; timing them would cost a clock read per record.
inline constexpr unsigned CU_EVENT_DISABLE_TIMING = 0x2;
inline constexpr CUjit_option CU_JIT_ERROR_LOG_BUFFER = 5;
inline constexpr CUjit_option CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6;
inline constexpr const char* DRIVER_LIBRARY = "libcuda.so.1";

// The driver functions the tier calls, resolved by their exported names.
// The memory-pool pair (cuMemAllocAsync, cuMemFreeAsync) arrived with CUDA
// 11.2 and is null on older drivers; every other entry is required.
struct DriverApi {
  CUresult (*cuDriverGetVersion)(int* version);
  CUresult (*cuInit)(unsigned flags);
  CUresult (*cuDeviceGetCount)(int* count);
  CUresult (*cuDeviceGet)(CUdevice* device, int ordinal);
  CUresult (*cuDeviceGetName)(char* name, int length, CUdevice device);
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
  CUresult (*cuStreamCreate)(CUstream* stream, unsigned flags);
  CUresult (*cuStreamDestroy_v2)(CUstream stream);
  CUresult (*cuStreamWaitEvent)(CUstream stream, CUevent event, unsigned flags);
  CUresult (*cuEventCreate)(CUevent* event, unsigned flags);
  CUresult (*cuEventRecord)(CUevent event, CUstream stream);
  CUresult (*cuEventSynchronize)(CUevent event);
  CUresult (*cuEventDestroy_v2)(CUevent event);
  CUresult (*cuMemHostAlloc)(void** ptr, std::size_t bytes, unsigned flags);
  CUresult (*cuMemFreeHost)(void* ptr);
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

// Loads the driver library (once per process), initialises it and gives the
// number of devices it offers; errors as for Device::open.
[[nodiscard]] common::Result<std::uint64_t> device_count();

// "11.2" for the 11020 that cuDriverGetVersion reports.
[[nodiscard]] std::string driver_version_text(int version);

// The retained primary context of one device. The driver library is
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
        pooled_(o.pooled_),
        name_(std::move(o.name_)) {}
  Device& operator=(Device&&) = delete;
  ~Device();

  // Loads the driver library (once per process) and sets up device
  // `ordinal` (below device_count()): cuInit, the device and its name,
  // blocking synchronisation for its primary context, the context's
  // retention, the memory-pool query, and the context made current on the
  // calling thread. The error names what failed (a library that cannot be
  // loaded, a missing function with the driver's version, or the driver's
  // error).
  [[nodiscard]] static common::Result<Device> open(int ordinal = 0);

  [[nodiscard]] const DriverApi& api() const { return *api_; }
  // True when allocations are stream-ordered (cuMemAllocAsync): the device
  // supports memory pools and the driver has the functions.
  [[nodiscard]] bool pooled() const { return pooled_; }
  // The device's name as the driver reports it.
  [[nodiscard]] const std::string& name() const { return name_; }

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
  std::string name_;
};

// Owns one driver handle and gives it back through the table's `Release`
// when the owner goes away; a moved-from owner holds nothing.
template <class Handle, CUresult (*DriverApi::*Release)(Handle)>
class DriverHandle {
 public:
  DriverHandle(const DriverApi* api, Handle h) : api_(api), handle_(h) {}
  DriverHandle(DriverHandle&& o) noexcept : api_(o.api_), handle_(std::exchange(o.handle_, nullptr)) {}
  DriverHandle& operator=(DriverHandle&&) = delete;
  ~DriverHandle() {
    if (handle_ != nullptr) (void)(api_->*Release)(handle_);
  }
  [[nodiscard]] Handle get() const { return handle_; }
  [[nodiscard]] const DriverApi& api() const { return *api_; }

 private:
  const DriverApi* api_;
  Handle handle_;
};

// A stream of the device's context that does not wait for the default
// stream; destroyed with the owner (work queued on it still runs).
class Stream {
 public:
  [[nodiscard]] static common::Result<Stream> create(const Device& device);
  [[nodiscard]] CUstream get() const { return stream_.get(); }
  // Waits until everything queued on the stream has run.
  [[nodiscard]] common::Result<void> synchronize() const;
  // Work queued on the stream after this call waits for `event`'s last record.
  [[nodiscard]] common::Result<void> wait(CUevent event) const;

 private:
  Stream(const DriverApi* api, CUstream s) : stream_(api, s) {}
  DriverHandle<CUstream, &DriverApi::cuStreamDestroy_v2> stream_;
};

// An event without timing; destroyed with the owner.
class Event {
 public:
  [[nodiscard]] static common::Result<Event> create(const Device& device);
  [[nodiscard]] CUevent get() const { return event_.get(); }
  // Marks the point reached by the work queued on `stream` so far.
  [[nodiscard]] common::Result<void> record(const Stream& stream) const;
  // Waits until the work before the last record has run; at once when the
  // event was never recorded.
  [[nodiscard]] common::Result<void> synchronize() const;

 private:
  Event(const DriverApi* api, CUevent e) : event_(api, e) {}
  DriverHandle<CUevent, &DriverApi::cuEventDestroy_v2> event_;
};

// Page-locked host memory (cuMemHostAlloc), which the device reads by DMA
// while the host goes on: a copy from it returns before it has read it.
// Freed with the owner; the caller waits for the copies that read it first.
class PinnedBuffer {
 public:
  [[nodiscard]] static common::Result<PinnedBuffer> allocate(const Device& device, std::size_t bytes);
  [[nodiscard]] std::byte* data() const { return static_cast<std::byte*>(memory_.get()); }

 private:
  PinnedBuffer(const DriverApi* api, void* p) : memory_(api, p) {}
  DriverHandle<void*, &DriverApi::cuMemFreeHost> memory_;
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
// (cuMemFreeAsync on the stream it was allocated on for a stream-ordered
// allocation, cuMemFree_v2 for a plain one) when the owner goes away. An
// empty buffer owns nothing. `stream` is null for the default stream.
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  DeviceBuffer(DeviceBuffer&& o) noexcept
      : api_(o.api_),
        ptr_(std::exchange(o.ptr_, 0)),
        bytes_(std::exchange(o.bytes_, 0)),
        pooled_(o.pooled_),
        stream_(o.stream_) {}
  DeviceBuffer& operator=(DeviceBuffer&& o) noexcept;
  ~DeviceBuffer();

  // cuMemAllocAsync on `stream` when the device supports memory pools,
  // cuMemAlloc_v2 otherwise.
  [[nodiscard]] static common::Result<DeviceBuffer> allocate(const Device& device, std::size_t bytes,
                                                             CUstream stream = nullptr);

  [[nodiscard]] CUdeviceptr address() const { return ptr_; }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

  // Fills the buffer with zero bytes on `stream`; not waited for.
  [[nodiscard]] common::Result<void> zero(CUstream stream = nullptr) const;
  // Queues a copy of `bytes` (at most bytes()) from host memory on `stream`.
  // `src` must stay untouched until the copy has run.
  [[nodiscard]] common::Result<void> upload(const void* src, std::size_t bytes, CUstream stream = nullptr) const;
  // Queues a copy of `bytes` (at most bytes()) to host memory on `stream`;
  // `dst` holds the data once the stream has been synchronised.
  [[nodiscard]] common::Result<void> download(void* dst, std::size_t bytes, CUstream stream = nullptr) const;

 private:
  void release();
  const DriverApi* api_ = nullptr;
  CUdeviceptr ptr_ = 0;
  std::size_t bytes_ = 0;
  bool pooled_ = false;
  CUstream stream_ = nullptr;
};

// Launches `function` on `stream` (null: the default stream) with a grid of `grid` x 1 x 1
// blocks of `block` x 1 x 1 threads, no shared memory, and the given 64-bit
// parameter values. Not waited for.
// The values must stay valid until the call returns.
[[nodiscard]] common::Result<void> launch(const Device& device, CUfunction function, std::uint32_t grid,
                                          std::uint32_t block, std::span<std::uint64_t> params,
                                          CUstream stream = nullptr);

}  // namespace cuda
