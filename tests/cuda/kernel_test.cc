// The kernel text as the toolkit's assembler sees it, and the launch grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cuda/kernel.h"
#include "support/support.h"

namespace {

TEST(GridBlocks, CoversEveryRowWithBlocksOf256) {
  struct Case {
    std::uint64_t rows;
    std::uint32_t blocks;
  };
  constexpr Case cases[] = {
      {1, 1}, {255, 1}, {256, 1}, {257, 2}, {512, 2}, {513, 3}, {7'999'999, 31250}, {8'000'000, 31250},
      // Only the low 32 bits count: 2^32 + 1 rows is taken as 1.
      {(std::uint64_t{1} << 32) + 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(cuda::grid_blocks(c.rows), c.blocks);
  }
  static_assert(cuda::BLOCK_THREADS == 256);
}

TEST(GroupbyPtx, IsTheReviewedListingByteForByte) {
  // The header assembles the text from the pieces its entries share; the
  // listing beside this test is the text as it was assembled by hand and
  // checked with ptxas, so any drift of a piece shows here as a diff.
  const std::string text(cuda::GROUPBY_PTX, sizeof cuda::GROUPBY_PTX - 1);
  EXPECT_EQ(text, testing_support::read_file(CUDA_TEST_DATA "/groupby.ptx"));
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

// Runs `argv`; returns the exit status and the output, both streams.
std::pair<int, std::string> run_logged(const std::vector<std::string>& argv) {
  const auto r = testing_support::run(argv);
  return {r.status, r.out + r.err};
}

// The plain architectures (sm_NN, no a/f suffix) that this ptxas names in
// its help, from sm_75 up: the oldest GPUs of today's data centres and
// everything after them.
std::vector<std::string> architectures_from_75(const std::string& help) {
  std::vector<std::string> out;
  const std::regex arch("'sm_([0-9]+)'");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), arch); it != std::sregex_iterator(); ++it) {
    const std::string name = "sm_" + (*it)[1].str();
    if (std::stoi((*it)[1].str()) >= 75 && std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(name);
    }
  }
  return out;
}

TEST(GroupbyPtx, AssemblesForEveryArchitectureOfTheToolkitFromSm75) {
  // The driver receives the text up to its terminator, so it must contain no
  // other NUL.
  ASSERT_EQ(std::strlen(cuda::GROUPBY_PTX) + 1, sizeof cuda::GROUPBY_PTX);
  const std::string ptxas = find_ptxas();
  if (ptxas.empty()) GTEST_SKIP() << "ptxas is not on PATH nor in /usr/local/cuda/bin";

  testing_support::TempDir dir;
  testing_support::write_file(dir / "groupby.ptx", cuda::GROUPBY_PTX);
  const auto [help_status, help] = run_logged({ptxas, "--help"});
  ASSERT_EQ(help_status, 0) << help;
  const auto archs = architectures_from_75(help);
  ASSERT_FALSE(archs.empty()) << help;
  for (const auto& arch : archs) {
    SCOPED_TRACE(arch);
    const auto [status, log] = run_logged(
        {ptxas, "-arch=" + arch, "-v", (dir / "groupby.ptx").string(), "-o", (dir / "groupby.cubin").string()});
    EXPECT_EQ(status, 0) << log;
    // -v names each compiled entry; the tier looks the kernels up by these names.
    for (const char* entry : {"groupby"}) {
      EXPECT_NE(log.find("Compiling entry function '" + std::string(entry) + "' for '" + arch + "'"),
                std::string::npos)
          << log;
    }
    EXPECT_GT(std::filesystem::file_size(dir / "groupby.cubin"), 0u);
  }
}

}  // namespace
