// The executable as a user runs it, with and without the driver stand-in.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "harness.h"

namespace {

using namespace cuda_test;

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the executable under `env` (assignments for env(1), e.g. "-u X A=b").
Outcome run_exe(const ScratchDir& dir, const std::string& env, const std::string& args) {
  const std::string cmd = "env " + env + " " + TALLYVEX_EXE + " " + args + " > " + (dir / "stdout").string() +
                          " 2> " + (dir / "stderr").string();
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "stdout"), read_file(dir / "stderr")};
}

const std::string WITH_STANDIN = std::string("LD_LIBRARY_PATH=") + CUDA_STANDIN_DIR;

TEST(CudaExe, RunsOnDeviceZeroWhateverTheAdapterAndMatchesTheCpuBackend) {
  ScratchDir dir;
  generate(dir / "in", 300, 4000, 11);
  const std::string log = (dir / "driver.log").string();
  const auto ran = run_exe(dir, WITH_STANDIN + " STANDIN_CUDA_LOG=" + log,
                           "bench --backend cuda --adapter 3 " + (dir / "in").string() + " " + (dir / "out").string());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  const std::string lines = ran.out;
  EXPECT_EQ(lines.rfind("cuda: ", 0), 0u) << lines;
  EXPECT_NE(lines.find(" threads, read+dispatch 4000 rows in "), std::string::npos) << lines;
  EXPECT_NE(lines.find("s\ncuda: wrote outputs in "), std::string::npos) << lines;
  const std::string calls = read_file(log);
  EXPECT_NE(calls.find("cuDeviceGet 0\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("cuDeviceGet 3"), std::string::npos) << calls;

  ASSERT_EQ(run_exe(dir, "", "bench --backend cpu " + (dir / "in").string() + " " + (dir / "ref").string()).status, 0);
  const auto same =
      run_exe(dir, "", "validate --ref-dir " + (dir / "ref").string() + " --other-dir " + (dir / "out").string());
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "IDENTICAL\n");
}

TEST(CudaExe, ErrorsReachTheUserWithTheirCauses) {
  ScratchDir dir;
  generate(dir / "in", 10, 100, 12);
  write_file(dir / "bad/balances.csv", "account_id,balance_cents\n0,1\n");
  write_file(dir / "bad/transactions.csv", "account_id,amount_cents,type\n0,5\n0,6,D\n");
  write_file(dir / "badbal/balances.csv", "account_id,balance_cents\n0\n");
  write_file(dir / "badbal/transactions.csv", "account_id,amount_cents,type\n");
  struct Case {
    const char* name;
    std::string env;
    std::string input;
    std::string err;  // the whole of standard error, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"no driver library", "-u LD_LIBRARY_PATH", "in",
       "Error: cuda device 0: cannot load the CUDA driver library libcuda.so.1: libcuda.so.1: cannot open shared "
       "object file: No such file or directory\n"},
      {"balances before the device", "-u LD_LIBRARY_PATH", "badbal", "Error: CSV error: record 1 (line: 2, ..."},
      {"a two-field row", WITH_STANDIN, "bad",
       "Error: producer panicked\n\nCaused by:\n    transactions.csv line 2: expected 3 fields, found 2\n"},
      {"a failed launch", WITH_STANDIN + " STANDIN_CUDA_FAIL=cuLaunchKernel:1:719", "in",
       "Error: launch: DriverError(CUDA_ERROR_LAUNCH_FAILED, \"unspecified launch failure\")\n"},
      {"no memory pools and no memory", WITH_STANDIN + " STANDIN_CUDA_POOLS=0 STANDIN_CUDA_FAIL=cuMemAlloc_v2:1:2",
       "in", "Error: alloc: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")\n"},
      {"a driver older than the kernel", WITH_STANDIN + " STANDIN_CUDA_PTX=6.5", "in",
       "Error: ptx load: DriverError(CUDA_ERROR_UNSUPPORTED_PTX_VERSION, \"the provided PTX was compiled with an "
       "unsupported toolchain.\")\n\nCaused by:\n    ptxas fatal   : PTX ISA 7.0 is newer than this driver's 6.5\n"},
  };
  // A machine with a real driver finds it without the stand-in.
  const bool system_driver = std::system("/sbin/ldconfig -p | grep -q 'libcuda.so.1 '") == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (system_driver && c.env.starts_with("-u")) continue;
    const auto ran =
        run_exe(dir, c.env, "bench --backend cuda " + (dir / c.input).string() + " " + (dir / "out").string());
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    if (c.err.ends_with("...")) {
      EXPECT_EQ(ran.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << ran.err;
    } else {
      EXPECT_EQ(ran.err, c.err);
    }
  }
}

TEST(CudaExe, WithoutAThreadToParseTheRunEndsWithAnErrorAndKeepsTheReports) {
  // The device tiers parse on a producer thread while the calling thread
  // feeds the device; at a limit on processes that thread cannot start.
  ScratchDir dir;
  generate(dir / "in", 300, 4000, 13);
  const std::string args = (dir / "in").string() + " " + (dir / "out").string();
  ASSERT_EQ(run_exe(dir, "", "bench --backend cpu " + args).status, 0);
  const std::string finals = read_file(dir / "out" / "final_balances.csv");
  const auto ran = run_exe(dir, WITH_STANDIN + " LD_PRELOAD=" + FAULT_SHIM + " TALLYVEX_FAULT_NO_THREADS=1",
                           "bench --backend cuda " + args);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Error: producer panicked\n\nCaused by:\n    cannot start a thread to parse the transactions\n");
  EXPECT_TRUE(read_file(dir / "out" / "final_balances.csv") == finals);
}

}  // namespace
