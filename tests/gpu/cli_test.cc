// The GPU backend through the real executable, as a user runs it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "adapters.h"
#include "support/support.h"

namespace {

using testing_support::TempDir;

// The CPU run's reports are the reference: each adapter present runs the same job into its own
// directory, and the executable's validate command compares the two.
TEST(GpuCommandLine, BenchPrintsItsLinesAndMatchesTheCpuBackend) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  testing_support::generate_job(dir / "in", 3000, 40000, 21);
  // With no --backend option this run gives the reference, so a failure here ends the test before
  // any adapter is tried.
  auto cpu = testing_support::run({TALLYVEX_EXE, "bench", (dir / "in").string(), (dir / "ref").string()});
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  for (const auto& present : gpu_test::present_adapters().list) {
    const std::string adapter = std::to_string(present.index);
    SCOPED_TRACE(adapter);
    const std::string out = (dir / ("out" + adapter)).string();
    auto r = testing_support::run(
        {TALLYVEX_EXE, "bench", "--backend", "gpu", "--adapter", adapter, (dir / "in").string(), out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Nothing from the implementation or its drivers reaches the user's terminal.
    EXPECT_EQ(r.err, "");
    // regex_match must consume the whole output, so an extra, missing or reordered line fails;
    // only the adapter's description, the thread count and the times may vary.
    const std::regex lines("adapter\\[" + adapter + "\\]: [^\n]+ \\(" + present.backend_name +
                           "\\)\n"
                           "gpu: [1-8] threads, read\\+dispatch 40000 rows in [0-9]+\\.[0-9]{2}s\n"
                           "gpu: wrote outputs in [0-9]+\\.[0-9]{2}s\n");
    EXPECT_TRUE(std::regex_match(r.out, lines)) << r.out;
    auto v = testing_support::run(
        {TALLYVEX_EXE, "validate", "--ref-dir", (dir / "ref").string(), "--other-dir", out});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "IDENTICAL\n");
  }
}

TEST(GpuCommandLine, AdapterOutOfRangeIsAnError) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  testing_support::write_job(dir / "in", "account_id,balance_cents\n0,1\n", "account_id,amount_cents,type\n0,1,D\n");
  // Indices count from 0, so the list's size is the first one past the end: with two adapters, 0
  // and 1 exist and "2" is passed.
  const std::string past = std::to_string(gpu_test::present_adapters().list.size());
  auto r = testing_support::run({TALLYVEX_EXE, "bench", "--backend", "gpu", "--adapter", past,
                                 (dir / "in").string(), (dir / "out").string()});
  EXPECT_EQ(r.status, 1);
  // The refusal comes before the adapter line is printed, so standard output stays empty.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: adapter " + past + " out of range\n");
}

}  // namespace
