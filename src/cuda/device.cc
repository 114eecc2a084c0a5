#include "cuda/device.h"

#include <dlfcn.h>

#include <array>
#include <vector>

namespace cuda {

namespace {

// Driver errors become text here and nowhere else.
common::Result<void> check(const DriverApi& api, CUresult result) {
  if (result == CUDA_SUCCESS) return {};
  return common::fail(driver_error_text(api, result));
}

template <class Fn>
common::Result<void> bind(void* library, const char* name, Fn& slot) {
  dlerror();
  void* sym = dlsym(library, name);
  if (sym == nullptr) {
    const char* why = dlerror();
    return common::fail(std::string(DRIVER_LIBRARY) + " has no function " + name + ": " +
                        (why != nullptr ? why : "symbol is null"));
  }
  slot = reinterpret_cast<Fn>(sym);
  return {};
}

common::Result<void> bind_all(void* lib, DriverApi& api) {
  // One line per function, in the order the tier first calls them.
  const std::array<common::Result<void>, 19> bound{
      bind(lib, "cuInit", api.cuInit),
      bind(lib, "cuDeviceGet", api.cuDeviceGet),
      bind(lib, "cuDevicePrimaryCtxRetain", api.cuDevicePrimaryCtxRetain),
      bind(lib, "cuDeviceGetAttribute", api.cuDeviceGetAttribute),
      bind(lib, "cuCtxSetCurrent", api.cuCtxSetCurrent),
      bind(lib, "cuModuleLoadData", api.cuModuleLoadData),
      bind(lib, "cuModuleGetFunction", api.cuModuleGetFunction),
      bind(lib, "cuMemAlloc_v2", api.cuMemAlloc_v2),
      bind(lib, "cuMemAllocAsync", api.cuMemAllocAsync),
      bind(lib, "cuMemFreeAsync", api.cuMemFreeAsync),
      bind(lib, "cuMemsetD8Async", api.cuMemsetD8Async),
      bind(lib, "cuMemcpyHtoDAsync_v2", api.cuMemcpyHtoDAsync_v2),
      bind(lib, "cuMemcpyDtoHAsync_v2", api.cuMemcpyDtoHAsync_v2),
      bind(lib, "cuStreamSynchronize", api.cuStreamSynchronize),
      bind(lib, "cuLaunchKernel", api.cuLaunchKernel),
      bind(lib, "cuModuleUnload", api.cuModuleUnload),
      bind(lib, "cuDevicePrimaryCtxRelease_v2", api.cuDevicePrimaryCtxRelease_v2),
      bind(lib, "cuGetErrorName", api.cuGetErrorName),
      bind(lib, "cuGetErrorString", api.cuGetErrorString),
  };
  for (const auto& b : bound) {
    if (!b) return b;
  }
  return {};
}

// The tier uses the default (null) stream for everything.
constexpr CUstream DEFAULT_STREAM = nullptr;

}  // namespace

std::string driver_error_text(const DriverApi& api, CUresult result) {
  const char* name = nullptr;
  std::string name_text = (api.cuGetErrorName(result, &name) == CUDA_SUCCESS && name != nullptr)
                              ? std::string(name)
                              : std::to_string(result);
  const char* text = nullptr;
  std::string description = (api.cuGetErrorString(result, &text) == CUDA_SUCCESS && text != nullptr)
                                ? std::string(text)
                                : std::string("<Failure when calling cuGetErrorString()>");
  return "DriverError(" + name_text + ", \"" + description + "\")";
}

void Device::LibraryCloser::operator()(void* handle) const { dlclose(handle); }

Device::~Device() {
  if (retained_) (void)api_->cuDevicePrimaryCtxRelease_v2(device_);
}

common::Result<Device> Device::open() {
  Device d;
  void* lib = dlopen(DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return common::fail(std::string("cannot load the CUDA driver library ") + DRIVER_LIBRARY + ": " +
                        (why != nullptr ? why : "unknown reason"));
  }
  d.library_.reset(lib);
  d.api_ = std::make_unique<DriverApi>();
  if (auto b = bind_all(lib, *d.api_); !b) return std::unexpected(b.error());
  const DriverApi& api = *d.api_;

  if (auto r = check(api, api.cuInit(0)); !r) return std::unexpected(r.error());
  if (auto r = check(api, api.cuDeviceGet(&d.device_, 0)); !r) return std::unexpected(r.error());
  if (auto r = check(api, api.cuDevicePrimaryCtxRetain(&d.context_, d.device_)); !r) {
    return std::unexpected(r.error());
  }
  d.retained_ = true;
  int pools = 0;
  if (auto r = check(api, api.cuDeviceGetAttribute(&pools, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, d.device_));
      !r) {
    return std::unexpected(r.error());
  }
  d.pooled_ = pools > 0;
  if (auto r = d.make_current(); !r) return std::unexpected(r.error());
  return d;
}

common::Result<void> Device::make_current() const { return check(*api_, api_->cuCtxSetCurrent(context_)); }

Module::~Module() {
  if (module_ != nullptr) (void)api_->cuModuleUnload(module_);
}

common::Result<Module> Module::load(const Device& device, const char* ptx) {
  const DriverApi& api = device.api();
  CUmodule m = nullptr;
  if (auto r = check(api, api.cuModuleLoadData(&m, ptx)); !r) return std::unexpected(r.error());
  return Module(&api, m);
}

common::Result<CUfunction> Module::function(const char* name) const {
  CUfunction f = nullptr;
  if (auto r = check(*api_, api_->cuModuleGetFunction(&f, module_, name)); !r) return std::unexpected(r.error());
  return f;
}

DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& o) noexcept {
  if (this != &o) {
    release();
    api_ = o.api_;
    ptr_ = std::exchange(o.ptr_, 0);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

DeviceBuffer::~DeviceBuffer() { release(); }

void DeviceBuffer::release() {
  // Stream order delays the release until every earlier use has run, so no
  // wait is needed here, on any way out of the tier.
  if (ptr_ != 0) (void)api_->cuMemFreeAsync(ptr_, DEFAULT_STREAM);
  ptr_ = 0;
  bytes_ = 0;
}

common::Result<DeviceBuffer> DeviceBuffer::allocate(const Device& device, std::size_t bytes) {
  const DriverApi& api = device.api();
  DeviceBuffer b;
  b.api_ = &api;
  CUdeviceptr ptr = 0;
  const CUresult r =
      device.pooled() ? api.cuMemAllocAsync(&ptr, bytes, DEFAULT_STREAM) : api.cuMemAlloc_v2(&ptr, bytes);
  if (auto c = check(api, r); !c) return std::unexpected(c.error());
  b.ptr_ = ptr;
  b.bytes_ = bytes;
  return b;
}

common::Result<void> DeviceBuffer::zero() const {
  return check(*api_, api_->cuMemsetD8Async(ptr_, 0, bytes_, DEFAULT_STREAM));
}

common::Result<void> DeviceBuffer::upload(const void* src) const {
  if (auto r = check(*api_, api_->cuMemcpyHtoDAsync_v2(ptr_, src, bytes_, DEFAULT_STREAM)); !r) return r;
  return check(*api_, api_->cuStreamSynchronize(DEFAULT_STREAM));
}

common::Result<void> DeviceBuffer::download(void* dst) const {
  if (auto r = check(*api_, api_->cuMemcpyDtoHAsync_v2(dst, ptr_, bytes_, DEFAULT_STREAM)); !r) return r;
  return check(*api_, api_->cuStreamSynchronize(DEFAULT_STREAM));
}

common::Result<void> launch(const Device& device, CUfunction function, std::uint32_t grid, std::uint32_t block,
                            std::span<std::uint64_t> params) {
  std::vector<void*> pointers;
  pointers.reserve(params.size());
  for (auto& p : params) pointers.push_back(&p);
  const DriverApi& api = device.api();
  return check(api, api.cuLaunchKernel(function, grid, 1, 1, block, 1, 1, 0, DEFAULT_STREAM, pointers.data(),
                                       nullptr));
}

}  // namespace cuda
