#include "cuda/device.h"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/shared_library.h"

namespace cuda {

namespace {

// Driver errors become text here and nowhere else.
common::Result<void> check(const DriverApi& api, CUresult result) {
  if (result == CUDA_SUCCESS) return {};
  return common::fail(driver_error_text(api, result));
}

struct Driver {
  common::SharedLibrary library;
  DriverApi api{};
};

common::Result<Driver> load_driver() {
  auto library = common::SharedLibrary::open(DRIVER_LIBRARY, common::SharedLibrary::Lifetime::process);
  if (!library) {
    return common::fail(std::string("cannot load the CUDA driver library ") + DRIVER_LIBRARY + ": " +
                        library.error().message);
  }
  Driver d{std::move(*library), {}};
  DriverApi& api = d.api;
  // The version comes first, so that a missing function can be blamed on
  // the driver's age; every driver since CUDA 2.2 has it.
  common::FunctionBinder first(d.library, "CUDA driver library");
  first("cuDriverGetVersion", api.cuDriverGetVersion);
  if (auto r = first.result(); !r) return std::unexpected(r.error());
  common::FunctionBinder bind(d.library, "CUDA driver library");
  // One line per function, in the order the tier first calls them.
  bind("cuInit", api.cuInit)("cuDeviceGetCount", api.cuDeviceGetCount)("cuDeviceGet", api.cuDeviceGet)(
      "cuDeviceGetName", api.cuDeviceGetName)("cuDevicePrimaryCtxSetFlags_v2", api.cuDevicePrimaryCtxSetFlags_v2)(
      "cuDevicePrimaryCtxRetain", api.cuDevicePrimaryCtxRetain)("cuDeviceGetAttribute", api.cuDeviceGetAttribute)(
      "cuCtxSetCurrent", api.cuCtxSetCurrent)("cuStreamCreate", api.cuStreamCreate)(
      "cuEventCreate", api.cuEventCreate)("cuModuleLoadDataEx", api.cuModuleLoadDataEx)(
      "cuModuleGetFunction", api.cuModuleGetFunction)("cuMemAlloc_v2", api.cuMemAlloc_v2)(
      "cuMemFree_v2", api.cuMemFree_v2)("cuMemHostAlloc", api.cuMemHostAlloc)("cuMemFreeHost", api.cuMemFreeHost)(
      "cuMemsetD8Async", api.cuMemsetD8Async)("cuMemcpyHtoDAsync_v2", api.cuMemcpyHtoDAsync_v2)(
      "cuEventRecord", api.cuEventRecord)("cuStreamWaitEvent", api.cuStreamWaitEvent)(
      "cuEventSynchronize", api.cuEventSynchronize)("cuMemcpyDtoHAsync_v2", api.cuMemcpyDtoHAsync_v2)(
      "cuStreamSynchronize", api.cuStreamSynchronize)("cuLaunchKernel", api.cuLaunchKernel)(
      "cuEventDestroy_v2", api.cuEventDestroy_v2)("cuStreamDestroy_v2", api.cuStreamDestroy_v2)(
      "cuModuleUnload", api.cuModuleUnload)("cuDevicePrimaryCtxRelease_v2", api.cuDevicePrimaryCtxRelease_v2)(
      "cuGetErrorName", api.cuGetErrorName)("cuGetErrorString", api.cuGetErrorString);
  if (auto r = bind.result(); !r) {
    int version = 0;
    const std::string running = api.cuDriverGetVersion(&version) == CUDA_SUCCESS
                                    ? "driver version " + driver_version_text(version)
                                    : std::string("driver version unknown");
    return common::fail(r.error().message + " (" + running + ")");
  }
  // Memory pools came with CUDA 11.2; older drivers allocate plainly.
  api.cuMemAllocAsync = reinterpret_cast<decltype(api.cuMemAllocAsync)>(dlsym(d.library.get(), "cuMemAllocAsync"));
  api.cuMemFreeAsync = reinterpret_cast<decltype(api.cuMemFreeAsync)>(dlsym(d.library.get(), "cuMemFreeAsync"));
  return d;
}

// Loaded on first use and never unloaded: the driver keeps threads and
// process-wide state after cuInit that must not outlive its code.
const common::Result<Driver>& driver() {
  static const common::Result<Driver> loaded = load_driver();
  return loaded;
}

// The default (null) stream, for callers that give no stream of their own.
constexpr CUstream DEFAULT_STREAM = nullptr;

// Room for a device name; the driver truncates longer ones.
constexpr int NAME_BYTES = 256;

// Room for the driver compiler's complaints about a refused module.
constexpr std::size_t JIT_LOG_BYTES = 8192;

}  // namespace

std::string driver_version_text(int version) {
  return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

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

Device::~Device() {
  if (retained_) (void)api_->cuDevicePrimaryCtxRelease_v2(device_);
}

common::Result<std::uint64_t> device_count() {
  const auto& loaded = driver();
  if (!loaded) return std::unexpected(loaded.error());
  const DriverApi& api = loaded->api;
  if (auto r = check(api, api.cuInit(0)); !r) return std::unexpected(r.error());
  int count = 0;
  if (auto r = check(api, api.cuDeviceGetCount(&count)); !r) return std::unexpected(r.error());
  return static_cast<std::uint64_t>(count);
}

common::Result<Device> Device::open(int ordinal) {
  const auto& loaded = driver();
  if (!loaded) return std::unexpected(loaded.error());
  Device d;
  d.api_ = &loaded->api;
  const DriverApi& api = *d.api_;

  if (auto r = check(api, api.cuInit(0)); !r) return std::unexpected(r.error());
  if (auto r = check(api, api.cuDeviceGet(&d.device_, ordinal)); !r) {
    return std::unexpected(r.error());
  }
  std::array<char, NAME_BYTES> name{};
  if (auto r = check(api, api.cuDeviceGetName(name.data(), static_cast<int>(name.size()) - 1, d.device_)); !r) {
    return std::unexpected(r.error());
  }
  d.name_.assign(name.data(), strnlen(name.data(), name.size()));
  // Set before the retention so that it holds even for drivers that refuse
  // to change the flags of an active context. Its failure is not the job's:
  // another user of the primary context may have chosen other scheduling,
  // and the job is as correct with a spinning wait, only hungrier for CPU.
  (void)api.cuDevicePrimaryCtxSetFlags_v2(d.device_, CU_CTX_SCHED_BLOCKING_SYNC);
  if (auto r = check(api, api.cuDevicePrimaryCtxRetain(&d.context_, d.device_)); !r) {
    return std::unexpected(r.error());
  }
  d.retained_ = true;
  int pools = 0;
  if (auto r = check(api, api.cuDeviceGetAttribute(&pools, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, d.device_));
      !r) {
    return std::unexpected(r.error());
  }
  d.pooled_ = pools > 0 && api.cuMemAllocAsync != nullptr && api.cuMemFreeAsync != nullptr;
  if (auto r = d.make_current(); !r) return std::unexpected(r.error());
  return d;
}

common::Result<void> Device::make_current() const { return check(*api_, api_->cuCtxSetCurrent(context_)); }

common::Result<void> Device::synchronize() const { return check(*api_, api_->cuStreamSynchronize(DEFAULT_STREAM)); }

namespace {

// A new handle from a driver call that writes it through its first argument.
template <class Handle, class... Args>
common::Result<Handle> made(const DriverApi& api, CUresult (*make)(Handle*, Args...), Args... args) {
  Handle h{};
  if (auto r = check(api, make(&h, args...)); !r) return std::unexpected(r.error());
  return h;
}

}  // namespace

common::Result<Stream> Stream::create(const Device& device) {
  auto s = made(device.api(), device.api().cuStreamCreate, CU_STREAM_NON_BLOCKING);
  if (!s) return std::unexpected(s.error());
  return Stream(&device.api(), *s);
}

common::Result<void> Stream::synchronize() const {
  return check(stream_.api(), stream_.api().cuStreamSynchronize(get()));
}

common::Result<void> Stream::wait(CUevent event) const {
  return check(stream_.api(), stream_.api().cuStreamWaitEvent(get(), event, 0));
}

common::Result<Event> Event::create(const Device& device) {
  auto e = made(device.api(), device.api().cuEventCreate, CU_EVENT_DISABLE_TIMING);
  if (!e) return std::unexpected(e.error());
  return Event(&device.api(), *e);
}

common::Result<void> Event::record(const Stream& stream) const {
  return check(event_.api(), event_.api().cuEventRecord(get(), stream.get()));
}

common::Result<void> Event::synchronize() const { return check(event_.api(), event_.api().cuEventSynchronize(get())); }

common::Result<PinnedBuffer> PinnedBuffer::allocate(const Device& device, std::size_t bytes) {
  auto p = made(device.api(), device.api().cuMemHostAlloc, bytes, 0u);
  if (!p) return std::unexpected(p.error());
  return PinnedBuffer(&device.api(), *p);
}

Module::~Module() {
  if (module_ != nullptr) (void)api_->cuModuleUnload(module_);
}

common::Result<Module> Module::load(const Device& device, const char* ptx) {
  const DriverApi& api = device.api();
  std::vector<char> log(JIT_LOG_BYTES, '\0');
  std::array<CUjit_option, 2> options{CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
  // The size travels in the pointer-sized slot itself, as the driver expects.
  std::array<void*, 2> values{log.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(log.size() - 1))};
  CUmodule m = nullptr;
  const CUresult r = api.cuModuleLoadDataEx(&m, ptx, static_cast<unsigned>(options.size()), options.data(),
                                            values.data());
  if (r != CUDA_SUCCESS) {
    common::Error e{driver_error_text(api, r), {}};
    std::string text(log.data(), strnlen(log.data(), log.size()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) e.causes.push_back(std::move(text));
    return std::unexpected(std::move(e));
  }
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
    pooled_ = o.pooled_;
    stream_ = o.stream_;
  }
  return *this;
}

DeviceBuffer::~DeviceBuffer() { release(); }

void DeviceBuffer::release() {
  // A pool allocation goes back in stream order, behind every earlier use;
  // a plain one through cuMemFree_v2, which the driver orders after the work
  // in flight. Pool releases of plain memory are refused by drivers without
  // pools, which would leak every buffer. Nothing can report a failure from
  // here; a context that fails this call is already broken, and its memory
  // goes with it.
  if (ptr_ != 0) {
    (void)(pooled_ ? api_->cuMemFreeAsync(ptr_, stream_) : api_->cuMemFree_v2(ptr_));
  }
  ptr_ = 0;
  bytes_ = 0;
}

common::Result<DeviceBuffer> DeviceBuffer::allocate(const Device& device, std::size_t bytes, CUstream stream) {
  const DriverApi& api = device.api();
  DeviceBuffer b;
  b.api_ = &api;
  b.pooled_ = device.pooled();
  b.stream_ = stream;
  CUdeviceptr ptr = 0;
  const CUresult r = b.pooled_ ? api.cuMemAllocAsync(&ptr, bytes, stream) : api.cuMemAlloc_v2(&ptr, bytes);
  if (auto c = check(api, r); !c) return std::unexpected(c.error());
  b.ptr_ = ptr;
  b.bytes_ = bytes;
  return b;
}

common::Result<void> DeviceBuffer::zero(CUstream stream) const {
  return check(*api_, api_->cuMemsetD8Async(ptr_, 0, bytes_, stream));
}

common::Result<void> DeviceBuffer::upload(const void* src, std::size_t bytes, CUstream stream) const {
  return check(*api_, api_->cuMemcpyHtoDAsync_v2(ptr_, src, bytes, stream));
}

common::Result<void> DeviceBuffer::download(void* dst, std::size_t bytes, CUstream stream) const {
  return check(*api_, api_->cuMemcpyDtoHAsync_v2(dst, ptr_, bytes, stream));
}

common::Result<void> launch(const Device& device, CUfunction function, std::uint32_t grid, std::uint32_t block,
                            std::span<std::uint64_t> params, CUstream stream) {
  std::vector<void*> pointers;
  pointers.reserve(params.size());
  for (auto& p : params) pointers.push_back(&p);
  const DriverApi& api = device.api();
  return check(api, api.cuLaunchKernel(function, grid, 1, 1, block, 1, 1, 0, stream, pointers.data(),
                                       nullptr));
}

}  // namespace cuda
