#include "gpu/groupby.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "gpu/api.h"
#include "gpu/device.h"
#include "support/support.h"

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

TEST(GroupbyWgsl, TheShaderIsTheReviewedListingByteForByte) {
  // The listing beside this test is the text as written and run, so any
  // drift of the shader shows here as a diff. One shader serves both modes:
  // its totals are exact, so strict runs have nothing more to check on the
  // device.
  EXPECT_EQ(std::string(gpu::GROUPBY_WGSL), testing_support::read_file(GPU_TEST_DATA "/groupby.wgsl"));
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

// An executable outside its build tree (installed, or copied elsewhere) never
// looks in the source tree it was built from.
TEST(LibrarySearch, AnExecutableOutsideItsBuildTreeSkipsTheSourceTree) {
  testing_support::TempDir dir;
  const auto exe = dir / "bin" / "tallyvex-core";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file(TALLYVEX_EXE, exe);
  testing_support::write_job(dir / "in", "account_id,balance_cents\n0,1\n", "account_id,amount_cents,type\n0,1,D\n");
  const auto r = testing_support::run({exe.string(), "bench", (dir / "in").string(), (dir / "out").string(),
                                       "--backend", "gpu"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot load the WebGPU library libwebgpu_wrapper.so\n")) << r.err;
  EXPECT_NE(r.err.find((dir / "lib" / "tallyvex" / "libwebgpu_wrapper.so").string()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("node_modules"), std::string::npos) << r.err;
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

namespace {

TEST(AccountRanges, SplitOnlyWhatOneBindingCannotHold) {
  struct Row {
    std::uint64_t slots, range_limit;
    unsigned shift;
    std::size_t ranges;
  };
  constexpr std::uint64_t LAVAPIPE = 134217728 / gpu::SLOT_BYTES;  // one 128 MiB binding of 64-bit totals
  static_assert(LAVAPIPE == 16'777'216);
  constexpr Row ROWS[] = {
      {1, 1, gpu::ACCOUNT_SHIFT_ALL, 1},
      {LAVAPIPE, LAVAPIPE, gpu::ACCOUNT_SHIFT_ALL, 1},
      {LAVAPIPE + 1, LAVAPIPE, 24, 2},
      {40'000'001, LAVAPIPE, 24, 3},
      {100'000'001, LAVAPIPE, 24, 6},
      {std::uint64_t{1} << 31, LAVAPIPE, 24, 128},
      {14, 4, 2, 4},
      {14, 6, 2, 4},  // ranges are powers of two, so a row's range is a shift of its id
      {14, 1, 0, 14},
  };
  for (const Row& r : ROWS) {
    SCOPED_TRACE(std::to_string(r.slots) + " / " + std::to_string(r.range_limit));
    const unsigned shift = gpu::account_shift(r.slots, r.range_limit);
    EXPECT_EQ(shift, r.shift);
    EXPECT_EQ(gpu::range_count(r.slots, shift), r.ranges);
    gpu::AccountRanges acc;
    acc.slots = r.slots;
    acc.shift = shift;
    // The ranges cover the slots exactly, none above the limit.
    std::uint64_t covered = 0;
    for (std::size_t k = 0; k < r.ranges; ++k) {
      EXPECT_EQ(acc.first(k), covered);
      EXPECT_GE(acc.size(k), 1u);
      EXPECT_LE(acc.size(k), r.range_limit);
      covered += acc.size(k);
    }
    EXPECT_EQ(covered, r.slots);
  }
}

}  // namespace
