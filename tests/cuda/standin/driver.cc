// A stand-in for the CUDA driver library, built as libcuda.so.1 for tests on
// machines without an NVIDIA device. Device memory is host memory with every
// allocation tracked; the one device is an sm_80 with memory pools and a
// driver that reads PTX ISA up to 8.0 (each configurable, see control.h);
// work on the default stream is queued and runs, in order, when the stream is
// synchronised or the context goes away. Kernels run through the PTX
// interpreter of ptx.h, so the results are whatever the loaded PTX computes,
// with the threads of a block interleaved.
//
// Where the driver's rules are easy to break without noticing, the stand-in
// refuses: a pool release without pools, a module unloaded with no current
// context or while a launch of it is queued, a grid or block beyond the
// device's or the function's limits, and flags set on an active primary
// context. What a caller leaves allocated when the last retention of the
// context goes is counted as leaked.
//
// The queue makes the stand-in stricter than the driver where the driver is
// lenient: a pageable host-to-device copy reads its source only at the next
// synchronisation, and a device-to-host copy lands only then, so a caller
// that releases or reads a host buffer too early sees wrong data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>

#include "standin/ptx.h"

namespace {

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = std::uint64_t;
struct CUctx_st {};
struct CUmod_st {
  standin::Module module;
  std::vector<std::shared_ptr<const standin::Kernel>> kernels;
};
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = const standin::Kernel*;
using CUstream = void*;
using CUevent = void*;

enum : CUresult {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_NO_DEVICE = 100,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_IMAGE = 200,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_NO_BINARY_FOR_GPU = 209,
  CUDA_ERROR_INVALID_PTX = 218,
  CUDA_ERROR_UNSUPPORTED_PTX_VERSION = 222,
  CUDA_ERROR_INVALID_HANDLE = 400,
  CUDA_ERROR_NOT_FOUND = 500,
  CUDA_ERROR_ILLEGAL_ADDRESS = 700,
  CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES = 701,
  CUDA_ERROR_LAUNCH_TIMEOUT = 702,
  CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE = 708,
  CUDA_ERROR_MISALIGNED_ADDRESS = 716,
  CUDA_ERROR_LAUNCH_FAILED = 719,
  CUDA_ERROR_NOT_PERMITTED = 800,
  CUDA_ERROR_NOT_SUPPORTED = 801,
  CUDA_ERROR_UNKNOWN = 999,
};

struct ErrorText {
  CUresult code;
  const char* name;
  const char* text;
};
constexpr ErrorText ERRORS[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUDA_ERROR_NO_BINARY_FOR_GPU, "CUDA_ERROR_NO_BINARY_FOR_GPU", "no kernel image is available for execution on the device"},
    {CUDA_ERROR_INVALID_PTX, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {CUDA_ERROR_UNSUPPORTED_PTX_VERSION, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION",
     "the provided PTX was compiled with an unsupported toolchain."},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES",
     "too many resources requested for launch"},
    {CUDA_ERROR_LAUNCH_TIMEOUT, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
    {CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE",
     "primary context active"},
    {CUDA_ERROR_MISALIGNED_ADDRESS, "CUDA_ERROR_MISALIGNED_ADDRESS", "misaligned address"},
    {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {CUDA_ERROR_NOT_PERMITTED, "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

constexpr std::size_t DEVICE_MEMORY = std::size_t{4} << 30;
constexpr std::size_t ALIGNMENT = 256;
constexpr int ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115;
constexpr int ATTRIBUTE_MAX_THREADS_PER_BLOCK = 1;
constexpr int ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75;
constexpr int ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76;
constexpr int JIT_ERROR_LOG_BUFFER = 5;
constexpr int JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6;
constexpr std::uint64_t GRID_X_LIMIT = 0x7FFFFFFF;
constexpr int MAX_DEVICES = 8;
constexpr int DEFAULT_DRIVER_VERSION = 12020;
// The first driver versions with the functions the stand-in can hide.
constexpr int VERSION_PRIMARY_CTX_V2 = 11000;
constexpr int VERSION_MEMORY_POOLS = 11020;

// STANDIN_CUDA_DRIVER, e.g. "11000" for CUDA 11.0: the version the stand-in
// reports, and the functions newer than it that it does not export.
int emulated_driver_version() {
  const char* v = std::getenv("STANDIN_CUDA_DRIVER");
  return v != nullptr ? std::atoi(v) : DEFAULT_DRIVER_VERSION;
}

struct Injection {
  std::string function;
  long occurrence;
  CUresult code;
};

struct Allocation {
  std::size_t bytes;
  bool free_queued;
};

// "8.0" -> {8, 0}; anything else keeps the fallback.
void parse_isa(const char* text, standin::Limits& limits) {
  if (text == nullptr) return;
  unsigned major = 0, minor = 0;
  if (std::sscanf(text, "%u.%u", &major, &minor) == 2) {
    limits.isa_major = major;
    limits.isa_minor = minor;
  }
}

struct State {
  std::mutex mu;
  // configuration
  std::vector<Injection> injections;
  bool pools = true;
  standin::Limits limits;        // driver ISA level and device architecture
  long fill_occurrence = 0;      // this cuMemsetD8Async call (from 1) writes fill_value instead
  unsigned char fill_value = 0;
  std::string log_path;
  int device_count = 1;
  int driver_version = DEFAULT_DRIVER_VERSION;
  // observation
  std::map<std::string, long> calls;
  std::string log;
  long leaks = -1;
  // device
  bool initialised = false;
  int retains = 0;
  int retained_device = -1;  // the device whose primary context is retained
  unsigned context_flags = 0;
  CUctx_st primary;
  std::map<CUdeviceptr, Allocation> allocations;
  std::size_t allocated = 0;
  std::map<CUmodule, std::unique_ptr<CUmod_st>> modules;
  std::map<void*, std::size_t> pinned;  // page-locked host allocations
  std::set<CUstream> streams;
  // An event is pending from its record until the work queued before the
  // record has run.
  std::map<CUevent, std::shared_ptr<bool>> events;
  std::map<CUevent, int> event_ids;  // "ev1", "ev2" ... in the log, by creation
  int events_made = 0;
  struct Work {
    std::function<CUresult()> run;
    bool is_free;                      // releases run even after a fault, so leaks stay countable
    const CUmod_st* module = nullptr;  // a launch: the module whose kernel it runs
    const void* reads = nullptr;       // a host-to-device copy: its source
  };
  std::deque<Work> stream;
  CUresult sticky = CUDA_SUCCESS;

  // Reads the device's and driver's description from the environment.
  void describe_device() {
    limits = {};
    if (const char* sm = std::getenv("STANDIN_CUDA_SM")) limits.sm = static_cast<unsigned>(std::atoi(sm));
    device_count = 1;
    if (const char* n = std::getenv("STANDIN_CUDA_DEVICES")) device_count = std::clamp(std::atoi(n), 0, MAX_DEVICES);
    driver_version = emulated_driver_version();
    parse_isa(std::getenv("STANDIN_CUDA_PTX"), limits);
    fill_occurrence = 0;
    if (const char* fill = std::getenv("STANDIN_CUDA_FILL")) {
      unsigned value = 0;
      if (std::sscanf(fill, "%ld:%u", &fill_occurrence, &value) == 2) fill_value = static_cast<unsigned char>(value);
    }
  }

  void configure(const char* fail_list, bool with_pools) {
    describe_device();
    calls.clear();
    log.clear();
    events_made = 0;
    leaks = -1;
    sticky = CUDA_SUCCESS;
    pools = with_pools;
    injections.clear();
    std::string list = fail_list != nullptr ? fail_list : "";
    std::size_t at = 0;
    while (at < list.size()) {
      std::size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      const std::string item = list.substr(at, end - at);
      const std::size_t c1 = item.find(':'), c2 = item.rfind(':');
      if (c1 != std::string::npos && c2 != c1) {
        injections.push_back({item.substr(0, c1), std::atol(item.substr(c1 + 1, c2 - c1 - 1).c_str()),
                              std::atoi(item.substr(c2 + 1).c_str())});
      }
      at = end + 1;
    }
  }

  State() {
    const char* pools_env = std::getenv("STANDIN_CUDA_POOLS");
    configure(std::getenv("STANDIN_CUDA_FAIL"), pools_env == nullptr || std::strcmp(pools_env, "0") != 0);
    if (const char* p = std::getenv("STANDIN_CUDA_LOG")) log_path = p;
  }

  // The live allocation holding [address, address + bytes), if any.
  const Allocation* find(CUdeviceptr address, std::size_t bytes) const {
    auto it = allocations.upper_bound(address);
    if (it == allocations.begin()) return nullptr;
    --it;
    if (address - it->first > it->second.bytes || bytes > it->second.bytes - (address - it->first)) return nullptr;
    return &it->second;
  }

  bool launch_queued(const CUmod_st* m) const {
    for (const auto& w : stream) {
      if (w.module == m) return true;
    }
    return false;
  }

  void release(CUdeviceptr p) {
    auto it = allocations.find(p);
    if (it == allocations.end()) return;
    allocated -= it->second.bytes;
    std::free(reinterpret_cast<void*>(p));
    allocations.erase(it);
  }

  // Runs queued work in order; the first fault makes the context unusable
  // and the work behind it is dropped. With `until`, stops once it holds.
  CUresult drain(const std::function<bool()>& until = {}) {
    while (!stream.empty() && !(until && until())) {
      Work w = std::move(stream.front());
      stream.pop_front();
      if (w.is_free || sticky == CUDA_SUCCESS) {
        const CUresult r = w.run();
        if (r != CUDA_SUCCESS) sticky = r;
      }
    }
    return sticky;
  }

  // Drops queued copies and launches, keeping only releases: after a failed
  // wait, or when the context goes away, nothing may touch host memory the
  // caller has already given up (the driver finishes pageable copies before
  // their calls return, so such memory is never written late there).
  void abandon() {
    while (!stream.empty()) {
      Work w = std::move(stream.front());
      stream.pop_front();
      if (w.is_free) (void)w.run();
    }
  }
};

State& state() {
  static State s;
  return s;
}

thread_local CUcontext current = nullptr;

void (*call_hook)(const char* function) = nullptr;  // standin_set_hook

// Every entry point opens a Call: it holds the stand-in's lock, counts and
// logs the call, and says whether the call is to fail on purpose.
struct Call {
  std::unique_lock<std::mutex> lock;
  CUresult injected = CUDA_SUCCESS;

  Call(const char* function, const std::string& detail) : lock(state().mu) {
    State& s = state();
    const long n = ++s.calls[function];
    for (const auto& inj : s.injections) {
      if (inj.function == function && inj.occurrence == n) injected = inj.code;
    }
    std::string line = function;
    if (!detail.empty()) line += " " + detail;
    if (injected != CUDA_SUCCESS) line += " -> injected " + std::to_string(injected);
    line += "\n";
    s.log += line;
    if (!s.log_path.empty()) {
      if (std::FILE* f = std::fopen(s.log_path.c_str(), "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
      }
    }
    if (call_hook != nullptr) call_hook(function);
  }
};

CUresult need_context() {
  State& s = state();
  if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (current != &s.primary || s.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  return s.sticky;
}

// The default stream, or one the caller created and has not destroyed.
CUresult check_stream(CUstream stream) {
  return stream == nullptr || state().streams.count(stream) > 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

// How the log names an event: by its creation order since the last
// configure, so that a test can tell which record a wait waits for.
std::string event_name(CUevent event) {
  const auto it = state().event_ids.find(event);
  return it == state().event_ids.end() ? std::string("ev?") : "ev" + std::to_string(it->second);
}

bool valid_device(CUdevice device) { return device >= 0 && device < state().device_count; }

// The pinned allocation holding [p, p + bytes), if any.
bool pinned_range(const void* p, std::size_t bytes) {
  const auto& pinned = state().pinned;
  auto it = pinned.upper_bound(const_cast<void*>(p));
  if (it == pinned.begin()) return false;
  --it;
  const auto offset = static_cast<std::size_t>(static_cast<const char*>(p) - static_cast<const char*>(it->first));
  return offset <= it->second && bytes <= it->second - offset;
}

CUresult allocate(CUdeviceptr* ptr, std::size_t bytes) {
  State& s = state();
  if (ptr == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  if (bytes > DEVICE_MEMORY - s.allocated) return CUDA_ERROR_OUT_OF_MEMORY;
  const std::size_t rounded = (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
  void* p = std::aligned_alloc(ALIGNMENT, rounded);
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  // Fresh device memory is not zero; a caller that skips its fill must notice.
  std::memset(p, 0xA5, bytes);
  const auto address = reinterpret_cast<CUdeviceptr>(p);
  s.allocations[address] = {bytes, false};
  s.allocated += bytes;
  *ptr = address;
  return CUDA_SUCCESS;
}

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

STANDIN_EXPORT CUresult cuInit(unsigned flags) {
  Call call("cuInit", std::to_string(flags));
  if (call.injected) return call.injected;
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  state().initialised = true;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  Call call("cuDeviceGet", std::to_string(ordinal));
  if (call.injected) return call.injected;
  if (!state().initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

extern "C" CUresult impl_cuDevicePrimaryCtxSetFlags_v2(CUdevice device, unsigned flags) {
  Call call("cuDevicePrimaryCtxSetFlags_v2", std::to_string(flags));
  if (call.injected) return call.injected;
  State& s = state();
  if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
  // Drivers before 11.0 refuse to change an active context's flags; a caller
  // that sets them after retaining gets them only on some drivers.
  if (s.retains > 0 && flags != s.context_flags) return CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE;
  s.context_flags = flags;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice device) {
  Call call("cuDevicePrimaryCtxRetain", std::to_string(device));
  if (call.injected) return call.injected;
  State& s = state();
  if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (ctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
  // One context at a time: the devices share the stand-in's one memory.
  if (s.retains > 0 && device != s.retained_device) return CUDA_ERROR_NOT_SUPPORTED;
  s.retained_device = device;
  ++s.retains;
  *ctx = &s.primary;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice device) {
  Call call("cuDeviceGetAttribute", std::to_string(attribute));
  if (call.injected) return call.injected;
  State& s = state();
  if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (value == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
  switch (attribute) {
    case ATTRIBUTE_MEMORY_POOLS_SUPPORTED: *value = s.pools ? 1 : 0; return CUDA_SUCCESS;
    case ATTRIBUTE_MAX_THREADS_PER_BLOCK: *value = 1024; return CUDA_SUCCESS;
    case ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: *value = static_cast<int>(s.limits.sm / 10); return CUDA_SUCCESS;
    case ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: *value = static_cast<int>(s.limits.sm % 10); return CUDA_SUCCESS;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
}

STANDIN_EXPORT CUresult cuCtxSetCurrent(CUcontext ctx) {
  Call call("cuCtxSetCurrent", "");
  if (call.injected) return call.injected;
  State& s = state();
  if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (ctx != nullptr && (ctx != &s.primary || s.retains == 0)) return CUDA_ERROR_INVALID_CONTEXT;
  current = ctx;
  return CUDA_SUCCESS;
}

namespace {
// Compiles `image` for the device, as the driver's JIT does; the reason for a
// refusal goes to the log and into `jit_log` when the caller gave room.
CUresult load_module(CUmodule* module, const void* image, std::string* jit_log) {
  if (const CUresult r = need_context()) return r;
  if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
  State& s = state();
  standin::LoadResult loaded = standin::parse_ptx(static_cast<const char*>(image), s.limits);
  if (loaded.fault != standin::LoadFault::none) {
    s.log += "  (ptx rejected: " + loaded.why + ")\n";
    if (jit_log != nullptr) *jit_log = "ptxas fatal   : " + loaded.why;
    return loaded.fault == standin::LoadFault::unsupported_version ? CUDA_ERROR_UNSUPPORTED_PTX_VERSION
                                                                   : CUDA_ERROR_INVALID_PTX;
  }
  auto m = std::make_unique<CUmod_st>();
  for (auto& k : loaded.module.kernels) m->kernels.push_back(std::make_shared<const standin::Kernel>(std::move(k)));
  CUmodule handle = m.get();
  s.modules[handle] = std::move(m);
  *module = handle;
  return CUDA_SUCCESS;
}
}  // namespace

STANDIN_EXPORT CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  Call call("cuModuleLoadData", "");
  if (call.injected) return call.injected;
  return load_module(module, image, nullptr);
}

STANDIN_EXPORT CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned count, int* options,
                                           void** values) {
  Call call("cuModuleLoadDataEx", std::to_string(count) + " options");
  if (call.injected) return call.injected;
  if (count > 0 && (options == nullptr || values == nullptr)) return CUDA_ERROR_INVALID_VALUE;
  char* log_buffer = nullptr;
  std::size_t log_room = 0;
  int size_slot = -1;
  for (unsigned i = 0; i < count; ++i) {
    if (options[i] == JIT_ERROR_LOG_BUFFER) log_buffer = static_cast<char*>(values[i]);
    if (options[i] == JIT_ERROR_LOG_BUFFER_SIZE_BYTES) {
      log_room = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(values[i]));
      size_slot = static_cast<int>(i);
    }
  }
  std::string jit_log;
  const CUresult r = load_module(module, image, &jit_log);
  if (log_buffer != nullptr && log_room > 0) {
    // The driver writes a NUL-terminated log and gives back the bytes used.
    const std::size_t n = std::min(jit_log.size(), log_room - 1);
    std::memcpy(log_buffer, jit_log.data(), n);
    log_buffer[n] = '\0';
    if (size_slot >= 0) values[size_slot] = reinterpret_cast<void*>(static_cast<std::uintptr_t>(n));
  }
  return r;
}

STANDIN_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
  Call call("cuModuleGetFunction", name != nullptr ? name : "(null)");
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (function == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  const auto it = state().modules.find(module);
  if (it == state().modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  for (const auto& k : it->second->kernels) {
    if (k->name == name) {
      *function = k.get();
      return CUDA_SUCCESS;
    }
  }
  return CUDA_ERROR_NOT_FOUND;
}

STANDIN_EXPORT CUresult cuModuleUnload(CUmodule module) {
  Call call("cuModuleUnload", "");
  if (call.injected) return call.injected;
  State& s = state();
  if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (current != &s.primary || s.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  if (s.modules.count(module) == 0) return CUDA_ERROR_INVALID_HANDLE;
  // A kernel may not lose its code while a launch of it is still to run.
  if (s.launch_queued(module)) {
    s.log += "  (module unloaded with a launch in flight)\n";
    return CUDA_ERROR_NOT_PERMITTED;
  }
  s.modules.erase(module);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* ptr, std::size_t bytes) {
  Call call("cuMemAlloc_v2", std::to_string(bytes));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  return allocate(ptr, bytes);
}

extern "C" CUresult impl_cuMemAllocAsync(CUdeviceptr* ptr, std::size_t bytes, CUstream stream) {
  Call call("cuMemAllocAsync", std::to_string(bytes));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (!state().pools) return CUDA_ERROR_NOT_SUPPORTED;
  if (const CUresult r = check_stream(stream)) return r;
  return allocate(ptr, bytes);
}

STANDIN_EXPORT CUresult cuMemFree_v2(CUdeviceptr ptr) {
  Call call("cuMemFree_v2", "");
  if (call.injected) return call.injected;
  State& s = state();
  if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (current != &s.primary || s.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  const auto it = s.allocations.find(ptr);
  if (it == s.allocations.end() || it->second.free_queued) return CUDA_ERROR_INVALID_VALUE;
  // The release waits for the work in flight, which may still use the memory.
  const CUresult fault = s.drain();
  s.release(ptr);
  return fault;
}

extern "C" CUresult impl_cuMemFreeAsync(CUdeviceptr ptr, CUstream stream) {
  Call call("cuMemFreeAsync", "");
  if (call.injected) return call.injected;
  State& s = state();
  // A device without memory pools has no stream-ordered release: the memory
  // stays allocated.
  if (!s.pools) return CUDA_ERROR_NOT_SUPPORTED;
  // After a fault the release still happens (the dead context would drop
  // the memory anyway) but the call reports the fault, as every call does.
  const CUresult fault = s.sticky;
  s.sticky = CUDA_SUCCESS;
  const CUresult usable = need_context();
  s.sticky = fault;
  if (usable != CUDA_SUCCESS) return usable;
  if (const CUresult r = check_stream(stream)) return r;
  const auto it = s.allocations.find(ptr);
  if (it == s.allocations.end() || it->second.free_queued) return CUDA_ERROR_INVALID_VALUE;
  it->second.free_queued = true;
  if (fault != CUDA_SUCCESS) {
    s.release(ptr);
    return fault;
  }
  s.stream.push_back({[ptr] {
                        state().release(ptr);
                        return CUDA_SUCCESS;
                      },
                      true});
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemsetD8Async(CUdeviceptr ptr, unsigned char value, std::size_t bytes, CUstream stream) {
  Call call("cuMemsetD8Async", std::to_string(value) + " " + std::to_string(bytes));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (const CUresult r = check_stream(stream)) return r;
  if (state().find(ptr, bytes) == nullptr) return CUDA_ERROR_INVALID_VALUE;
  const unsigned char written =
      state().calls["cuMemsetD8Async"] == state().fill_occurrence ? state().fill_value : value;
  state().stream.push_back({[=] {
    std::memset(reinterpret_cast<void*>(ptr), written, bytes);
    return CUDA_SUCCESS;
  }, false});
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, std::size_t bytes, CUstream stream) {
  Call call("cuMemcpyHtoDAsync_v2",
            std::to_string(bytes) + (pinned_range(src, bytes) ? " pinned" : " pageable"));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (const CUresult r = check_stream(stream)) return r;
  if (src == nullptr || state().find(dst, bytes) == nullptr) return CUDA_ERROR_INVALID_VALUE;
  state().stream.push_back({[=] {
    std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
    return CUDA_SUCCESS;
  }, false, nullptr, src});
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, std::size_t bytes, CUstream stream) {
  Call call("cuMemcpyDtoHAsync_v2", std::to_string(bytes));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (const CUresult r = check_stream(stream)) return r;
  if (dst == nullptr || state().find(src, bytes) == nullptr) return CUDA_ERROR_INVALID_VALUE;
  state().stream.push_back({[=] {
    std::memcpy(dst, reinterpret_cast<const void*>(src), bytes);
    return CUDA_SUCCESS;
  }, false});
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuStreamSynchronize(CUstream stream) {
  Call call("cuStreamSynchronize", "");
  if (call.injected) {
    state().abandon();
    return call.injected;
  }
  if (const CUresult r = need_context()) return r;
  if (const CUresult r = check_stream(stream)) return r;
  return state().drain();
}

STANDIN_EXPORT CUresult cuLaunchKernel(CUfunction f, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                                       unsigned block_x, unsigned block_y, unsigned block_z, unsigned shared_bytes,
                                       CUstream stream, void** params, void** extra) {
  Call call("cuLaunchKernel", "grid=" + std::to_string(grid_x) + "," + std::to_string(grid_y) + "," +
                                  std::to_string(grid_z) + " block=" + std::to_string(block_x) + "," +
                                  std::to_string(block_y) + "," + std::to_string(block_z) +
                                  " shared=" + std::to_string(shared_bytes));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (const CUresult r = check_stream(stream)) return r;
  State& s = state();
  std::shared_ptr<const standin::Kernel> kernel;
  const CUmod_st* owner = nullptr;
  for (const auto& [handle, m] : s.modules) {
    for (const auto& k : m->kernels) {
      if (k.get() == f) {
        kernel = k;
        owner = handle;
      }
    }
  }
  if (!kernel) return CUDA_ERROR_INVALID_HANDLE;
  if (grid_x == 0 || grid_y == 0 || grid_z == 0 || block_x == 0 || block_y == 0 || block_z == 0) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  if (grid_x > GRID_X_LIMIT || grid_y > 65535 || grid_z > 65535 || block_z > 64) return CUDA_ERROR_INVALID_VALUE;
  if (std::uint64_t{block_x} * block_y * block_z > kernel->max_threads) return CUDA_ERROR_INVALID_VALUE;
  if (shared_bytes > 48 * 1024) return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
  if (extra != nullptr) return CUDA_ERROR_NOT_SUPPORTED;
  if (params == nullptr && !kernel->param_bytes.empty()) return CUDA_ERROR_INVALID_VALUE;
  // Parameter values are taken now: the caller's storage need only live
  // until this call returns.
  std::vector<std::uint64_t> values;
  for (std::size_t i = 0; i < kernel->param_bytes.size(); ++i) {
    std::uint64_t v = 0;
    std::memcpy(&v, params[i], kernel->param_bytes[i]);
    values.push_back(v);
  }
  std::string shown;
  for (auto v : values) shown += (shown.empty() ? "" : ",") + hex(v);
  s.log += "  params=" + shown + "\n";
  s.stream.push_back({[kernel, values, grid = standin::Dim3{grid_x, grid_y, grid_z},
                      block = standin::Dim3{block_x, block_y, block_z}] {
    const standin::AccessCheck check = [](std::uint64_t address, std::size_t bytes) {
      return state().find(address, bytes) != nullptr;
    };
    switch (standin::run_kernel(*kernel, grid, block, values, check)) {
      case standin::RunFault::none: return CUDA_SUCCESS;
      case standin::RunFault::illegal_address: return CUDA_ERROR_ILLEGAL_ADDRESS;
      case standin::RunFault::misaligned_address: return CUDA_ERROR_MISALIGNED_ADDRESS;
      case standin::RunFault::too_many_steps: return CUDA_ERROR_LAUNCH_TIMEOUT;
    }
    return CUDA_ERROR_LAUNCH_FAILED;
  }, false, owner});
  return CUDA_SUCCESS;
}

extern "C" CUresult impl_cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  Call call("cuDevicePrimaryCtxRelease_v2", std::to_string(device));
  if (call.injected) return call.injected;
  State& s = state();
  if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
  if (s.retains == 0 || device != s.retained_device) return CUDA_ERROR_INVALID_CONTEXT;
  if (--s.retains == 0) {
    // The context goes away: its queued work finishes, and what its user
    // left behind is counted, then freed.
    s.abandon();
    s.leaks = static_cast<long>(s.allocations.size() + s.modules.size() + s.pinned.size() + s.streams.size() +
                                s.events.size());
    if (s.leaks > 0) {
      s.log += "  (leaked at release: " + std::to_string(s.allocations.size()) + " allocations, " +
               std::to_string(s.modules.size()) + " modules, " + std::to_string(s.pinned.size()) +
               " pinned, " + std::to_string(s.streams.size()) + " streams, " + std::to_string(s.events.size()) +
               " events)\n";
    }
    while (!s.allocations.empty()) s.release(s.allocations.begin()->first);
    s.modules.clear();
    for (auto& [p, bytes] : s.pinned) std::free(p);
    s.pinned.clear();
    s.streams.clear();
    s.events.clear();
    s.event_ids.clear();
    s.sticky = CUDA_SUCCESS;
    // The thread's current context is left as it is, as the driver does: a
    // caller that relies on the release to clear it finds a dead context.
  }
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDriverGetVersion(int* version) {
  Call call("cuDriverGetVersion", "");
  if (call.injected) return call.injected;
  if (version == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *version = state().driver_version;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDeviceGetCount(int* count) {
  Call call("cuDeviceGetCount", "");
  if (call.injected) return call.injected;
  if (!state().initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *count = state().device_count;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
  Call call("cuDeviceGetName", std::to_string(device));
  if (call.injected) return call.injected;
  if (!state().initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (name == nullptr || length <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
  // Truncated to the room given, always terminated, as the driver does.
  std::snprintf(name, static_cast<std::size_t>(length), "Stand-in GPU %d", device);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuStreamCreate(CUstream* stream, unsigned flags) {
  Call call("cuStreamCreate", std::to_string(flags));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (stream == nullptr || flags > 1) return CUDA_ERROR_INVALID_VALUE;
  // Every stream feeds the one queue: work runs in the order it was issued,
  // which is one of the orders the driver may choose.
  CUstream handle = new char;
  state().streams.insert(handle);
  *stream = handle;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuStreamDestroy_v2(CUstream stream) {
  Call call("cuStreamDestroy_v2", "");
  if (call.injected) return call.injected;
  State& s = state();
  if (stream == nullptr || s.streams.erase(stream) == 0) return CUDA_ERROR_INVALID_HANDLE;
  // Work already queued on it still runs.
  delete static_cast<char*>(stream);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuEventCreate(CUevent* event, unsigned flags) {
  Call call("cuEventCreate", std::to_string(flags));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (event == nullptr || flags > 0xF) return CUDA_ERROR_INVALID_VALUE;
  CUevent handle = new char;
  state().events[handle] = std::make_shared<bool>(false);
  state().event_ids[handle] = ++state().events_made;
  *event = handle;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuEventDestroy_v2(CUevent event) {
  Call call("cuEventDestroy_v2", "");
  if (call.injected) return call.injected;
  State& s = state();
  if (event == nullptr || s.events.erase(event) == 0) return CUDA_ERROR_INVALID_HANDLE;
  s.event_ids.erase(event);
  delete static_cast<char*>(event);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuEventRecord(CUevent event, CUstream stream) {
  Call call("cuEventRecord", event_name(event));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (const CUresult r = check_stream(stream)) return r;
  const auto it = state().events.find(event);
  if (it == state().events.end()) return CUDA_ERROR_INVALID_HANDLE;
  std::shared_ptr<bool> pending = it->second;
  *pending = true;
  state().stream.push_back({[pending] {
                              *pending = false;
                              return CUDA_SUCCESS;
                            },
                            false});
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuEventSynchronize(CUevent event) {
  Call call("cuEventSynchronize", event_name(event));
  if (call.injected) {
    state().abandon();
    return call.injected;
  }
  if (const CUresult r = need_context()) return r;
  const auto it = state().events.find(event);
  if (it == state().events.end()) return CUDA_ERROR_INVALID_HANDLE;
  std::shared_ptr<bool> pending = it->second;
  const CUresult r = state().drain([&] { return !*pending; });
  // Work dropped after a fault never reaches the record.
  *pending = false;
  return r;
}

STANDIN_EXPORT CUresult cuStreamWaitEvent(CUstream stream, CUevent event, unsigned flags) {
  Call call("cuStreamWaitEvent", event_name(event));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (const CUresult r = check_stream(stream)) return r;
  if (flags != 0 || state().events.count(event) == 0) return CUDA_ERROR_INVALID_HANDLE;
  // The one queue already runs the work behind the record first.
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemHostAlloc(void** ptr, std::size_t bytes, unsigned flags) {
  Call call("cuMemHostAlloc", std::to_string(bytes));
  if (call.injected) return call.injected;
  if (const CUresult r = need_context()) return r;
  if (ptr == nullptr || bytes == 0 || flags > 0xF) return CUDA_ERROR_INVALID_VALUE;
  void* p = std::aligned_alloc(ALIGNMENT, (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  std::memset(p, 0xA5, bytes);
  state().pinned[p] = bytes;
  *ptr = p;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemFreeHost(void* ptr) {
  Call call("cuMemFreeHost", "");
  if (call.injected) return call.injected;
  State& s = state();
  const auto it = s.pinned.find(ptr);
  if (it == s.pinned.end()) return CUDA_ERROR_INVALID_VALUE;
  // A copy still queued would read freed memory; the driver leaves that to
  // the caller, the stand-in refuses it.
  for (const auto& w : s.stream) {
    const auto* at = static_cast<const char*>(w.reads);
    if (at != nullptr && at >= static_cast<const char*>(ptr) && at < static_cast<const char*>(ptr) + it->second) {
      s.log += "  (pinned memory freed with a copy in flight)\n";
      return CUDA_ERROR_NOT_PERMITTED;
    }
  }
  std::free(ptr);
  s.pinned.erase(it);
  return CUDA_SUCCESS;
}

// The functions a driver older than their version does not export: each
// name resolves, at lookup, to its body or to nothing, after
// STANDIN_CUDA_DRIVER.
#define STANDIN_SINCE(version, name, params)                                                               \
  extern "C" decltype(&impl_##name) resolve_##name() {                                                  \
    return emulated_driver_version() >= (version) ? &impl_##name : nullptr;                               \
  }                                                                                                        \
  STANDIN_EXPORT CUresult name params __attribute__((ifunc("resolve_" #name)));

STANDIN_SINCE(VERSION_PRIMARY_CTX_V2, cuDevicePrimaryCtxSetFlags_v2, (CUdevice device, unsigned flags))
STANDIN_SINCE(VERSION_PRIMARY_CTX_V2, cuDevicePrimaryCtxRelease_v2, (CUdevice device))
STANDIN_SINCE(VERSION_MEMORY_POOLS, cuMemAllocAsync, (CUdeviceptr* ptr, std::size_t bytes, CUstream stream))
STANDIN_SINCE(VERSION_MEMORY_POOLS, cuMemFreeAsync, (CUdeviceptr ptr, CUstream stream))

namespace {
CUresult error_text(CUresult code, const char** out, bool name) {
  if (out == nullptr) return CUDA_ERROR_INVALID_VALUE;
  for (const auto& e : ERRORS) {
    if (e.code == code) {
      *out = name ? e.name : e.text;
      return CUDA_SUCCESS;
    }
  }
  *out = nullptr;
  return CUDA_ERROR_INVALID_VALUE;
}
}  // namespace

STANDIN_EXPORT CUresult cuGetErrorName(CUresult code, const char** name) {
  Call call("cuGetErrorName", std::to_string(code));
  if (call.injected) return call.injected;
  return error_text(code, name, true);
}

STANDIN_EXPORT CUresult cuGetErrorString(CUresult code, const char** text) {
  Call call("cuGetErrorString", std::to_string(code));
  if (call.injected) return call.injected;
  return error_text(code, text, false);
}

STANDIN_EXPORT void standin_configure(const char* fail_list, int pools) {
  std::lock_guard lock(state().mu);
  state().configure(fail_list, pools != 0);
}

STANDIN_EXPORT void standin_set_hook(void (*hook)(const char* function)) {
  std::lock_guard lock(state().mu);
  call_hook = hook;
}

STANDIN_EXPORT const char* standin_log() {
  std::lock_guard lock(state().mu);
  static std::string copy;
  copy = state().log;
  return copy.c_str();
}

STANDIN_EXPORT long standin_leaks() {
  std::lock_guard lock(state().mu);
  return state().leaks;
}
