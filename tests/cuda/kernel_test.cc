// The kernel text as the toolkit's assembler sees it, and the launch grid.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cuda/kernel.h"

namespace {

TEST(GridBlocks, CoversEveryRowWithBlocksOf1024) {
  struct Case {
    std::uint64_t rows;
    std::uint32_t blocks;
  };
  constexpr Case cases[] = {
      {1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {2048, 2}, {2049, 3}, {7'999'999, 7813}, {8'000'000, 7813},
      // Only the low 32 bits count: 2^32 + 1 rows is taken as 1.
      {(std::uint64_t{1} << 32) + 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(cuda::grid_blocks(c.rows), c.blocks);
  }
  static_assert(cuda::BLOCK_THREADS == 1024);
}

std::string find_ptxas() {
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    std::size_t at = 0;
    while (at <= dirs.size()) {
      std::size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      const std::filesystem::path p = std::filesystem::path(dirs.substr(at, end - at)) / "ptxas";
      if (!p.parent_path().empty() && std::filesystem::exists(p)) return p;
      at = end + 1;
    }
  }
  const std::filesystem::path usual = "/usr/local/cuda/bin/ptxas";
  return std::filesystem::exists(usual) ? usual.string() : std::string();
}

TEST(GroupbyPtx, AssemblesForSm80WithTheToolkit) {
  // The driver receives the text up to its terminator, so it must contain no
  // other NUL.
  ASSERT_EQ(std::strlen(cuda::GROUPBY_PTX) + 1, sizeof cuda::GROUPBY_PTX);
  const std::string ptxas = find_ptxas();
  if (ptxas.empty()) GTEST_SKIP() << "ptxas is not on PATH nor in /usr/local/cuda/bin";

  const auto dir = std::filesystem::temp_directory_path() / ("groupby-ptx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "groupby.ptx") << cuda::GROUPBY_PTX;
  const std::string cmd = ptxas + " -arch=sm_80 -v " + (dir / "groupby.ptx").string() + " -o " +
                          (dir / "groupby.cubin").string() + " > " + (dir / "log").string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream log_file(dir / "log");
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << log;
  // -v names each compiled entry; the tier looks the kernel up by this name.
  EXPECT_NE(log.find("Compiling entry function 'groupby' for 'sm_80'"), std::string::npos) << log;
  EXPECT_GT(std::filesystem::file_size(dir / "groupby.cubin"), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
