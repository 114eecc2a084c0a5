#include "gpu/api.h"

#include <dlfcn.h>

#include <cstring>
#include <system_error>

namespace gpu {

Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

Library::~Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::vector<std::string> library_candidates(const std::optional<std::filesystem::path>& explicit_path) {
  if (explicit_path) return {explicit_path->string()};
  std::vector<std::string> out;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back((exe.parent_path() / WEBGPU_LIBRARY).string());
#ifdef TALLYVEX_WEBGPU_LIBRARY
  out.emplace_back(TALLYVEX_WEBGPU_LIBRARY);
#endif
  out.emplace_back(WEBGPU_LIBRARY);
  return out;
}

common::Result<LoadedApi> load_api(const std::vector<std::string>& candidates) {
  std::vector<std::string> tried;
  for (const auto& path : candidates) {
    // RTLD_LOCAL keeps Dawn's many symbols out of the global namespace, where
    // they could collide with the Vulkan or EGL libraries it loads itself.
    // RTLD_NODELETE keeps the implementation mapped after dlclose: it starts
    // driver threads and process-wide state that must not outlive its code,
    // and a later job in the same process (the MCP server) loads it for free.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      const char* why = dlerror();
      tried.push_back(path + ": " + (why != nullptr ? why : "unknown loader error"));
      continue;
    }
    LoadedApi loaded{Library(handle), {}};
    bool complete = true;
    std::string missing;
#define TALLYVEX_WGPU_LOOKUP(name, ret, ...)                                              \
  if (complete) {                                                                         \
    void* sym = dlsym(handle, #name);                                                     \
    if (sym == nullptr) {                                                                 \
      complete = false;                                                                   \
      missing = #name;                                                                    \
    } else {                                                                              \
      loaded.api.name = reinterpret_cast<ret (*)(__VA_ARGS__)>(sym);                      \
    }                                                                                     \
  }
    TALLYVEX_WGPU_FUNCTIONS(TALLYVEX_WGPU_LOOKUP)
#undef TALLYVEX_WGPU_LOOKUP
    if (!complete) return common::fail("the WebGPU library " + path + " has no function " + missing);
    return loaded;
  }
  return std::unexpected(common::Error{"cannot load the WebGPU library " + std::string(WEBGPU_LIBRARY), tried});
}

std::string to_string(WGPUStringView s) {
  if (s.data == nullptr) return {};
  if (s.length == WGPU_STRLEN) return std::string(s.data);
  return std::string(s.data, s.length);
}

}  // namespace gpu
