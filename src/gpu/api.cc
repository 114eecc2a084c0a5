#include "gpu/api.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace gpu {

std::vector<std::string> library_candidates(const std::optional<std::filesystem::path>& explicit_path) {
  if (explicit_path) return {explicit_path->string()};
  std::vector<std::string> out;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    out.push_back((exe.parent_path() / WEBGPU_LIBRARY).string());
    // The installed layout (bin/ beside lib/tallyvex/), ahead of the build
    // tree's path so that an installed tool never loads from a build tree.
    out.push_back((exe.parent_path().parent_path() / "lib" / "tallyvex" / WEBGPU_LIBRARY).string());
  }
#if defined(TALLYVEX_WEBGPU_LIBRARY) && defined(TALLYVEX_BUILD_DIR)
  // Only for an executable in the build tree: an installed one must not
  // load code from wherever it was built, a path others may be able to
  // write (a CI checkout under /tmp, a shared home).
  const std::filesystem::path build_dir(TALLYVEX_BUILD_DIR);
  if (!ec && std::mismatch(build_dir.begin(), build_dir.end(), exe.begin(), exe.end()).first == build_dir.end()) {
    out.emplace_back(TALLYVEX_WEBGPU_LIBRARY);
  }
#endif
  out.emplace_back(WEBGPU_LIBRARY);
  return out;
}

common::Result<LoadedApi> load_api(const std::vector<std::string>& candidates) {
  std::vector<std::string> tried;
  for (const auto& path : candidates) {
    // The implementation starts driver threads and process-wide state that
    // must not outlive its code, so it stays mapped after the job.
    auto library = common::SharedLibrary::open(path, common::SharedLibrary::Lifetime::process);
    if (!library) {
      tried.push_back(path + ": " + library.error().message);
      continue;
    }
    LoadedApi loaded{std::move(*library), {}};
    common::FunctionBinder bind(loaded.library, "WebGPU library");
#define TALLYVEX_WGPU_LOOKUP(name, ret, ...) bind(#name, loaded.api.name);
    TALLYVEX_WGPU_FUNCTIONS(TALLYVEX_WGPU_LOOKUP)
#undef TALLYVEX_WGPU_LOOKUP
    if (auto bound = bind.result(); !bound) return std::unexpected(bound.error());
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
