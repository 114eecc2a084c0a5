#include "gpu/groupby.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gpu/api.h"
#include "gpu/device.h"

namespace {

TEST(WorkgroupCounts, CoverEveryRowWithinTheDimensionLimit) {
  struct Row {
    std::uint32_t rows;
    gpu::Workgroups expected;
  };
  constexpr Row ROWS[] = {
      {1, {1, 1, 1}},
      {255, {1, 1, 1}},
      {256, {1, 1, 1}},
      {257, {2, 1, 1}},
      {8'000'000, {31'250, 1, 1}},
      {16'776'960, {65'535, 1, 1}},
      {16'776'961, {65'535, 2, 1}},
      {0xFFFF'FFFFu, {65'535, 257, 1}},
  };
  for (const Row& r : ROWS) {
    SCOPED_TRACE(r.rows);
    const gpu::Workgroups wg = gpu::workgroup_counts(r.rows);
    EXPECT_EQ(wg, r.expected);
    // Every row index i = y * 16776960 + x must be reached by some invocation.
    const std::uint64_t reach = wg.y == 1 ? std::uint64_t{wg.x} * 256 : std::uint64_t{wg.y} * 16'776'960;
    EXPECT_GE(reach, r.rows);
  }
}

TEST(BackendName, UsesTheTiersOwnNames) {
  struct Row {
    WGPUBackendType backend;
    const char* name;
  };
  constexpr Row ROWS[] = {
      {WGPUBackendType_Vulkan, "Vulkan"}, {WGPUBackendType_OpenGLES, "Gl"},        {WGPUBackendType_OpenGL, "Gl"},
      {WGPUBackendType_Metal, "Metal"},   {WGPUBackendType_D3D12, "Dx12"},         {WGPUBackendType_WebGPU, "BrowserWebGpu"},
  };
  for (const Row& r : ROWS) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(gpu::backend_name(r.backend), r.name);
  }
}

TEST(LibrarySearch, TriesBesideTheExecutableThenTheInstallThenTheLoader) {
  const auto paths = gpu::library_candidates(std::nullopt);
  const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], (exe_dir / "libwebgpu_wrapper.so").string());
  EXPECT_EQ(paths[1], (exe_dir.parent_path() / "lib/tallyvex/libwebgpu_wrapper.so").string());
  EXPECT_TRUE(paths[2].ends_with("node_modules/bun-webgpu-linux-x64/libwebgpu_wrapper.so")) << paths[2];
  EXPECT_EQ(paths[3], "libwebgpu_wrapper.so");
  EXPECT_EQ(gpu::library_candidates(std::filesystem::path("/x/y.so")), std::vector<std::string>{"/x/y.so"});
}

TEST(LibrarySearch, NamesEveryPathTriedWithTheLoadersReason) {
  auto loaded = gpu::load_api({"/nonexistent/a/libwebgpu_wrapper.so", "/nonexistent/b/libwebgpu_wrapper.so"});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "cannot load the WebGPU library libwebgpu_wrapper.so");
  ASSERT_EQ(loaded.error().causes.size(), 2u);
  EXPECT_TRUE(loaded.error().causes[0].starts_with("/nonexistent/a/libwebgpu_wrapper.so: "));
  EXPECT_NE(loaded.error().causes[1].find("No such file or directory"), std::string::npos)
      << loaded.error().causes[1];
}

TEST(LibrarySearch, RejectsALibraryWithoutTheApi) {
  // The C library opens fine but exports no WebGPU function.
  auto loaded = gpu::load_api({"libc.so.6"});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "the WebGPU library libc.so.6 has no function wgpuCreateInstance");
}

}  // namespace
