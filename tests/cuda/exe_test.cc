// The executable as a user runs it, with and without the driver stand-in.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace cuda_test;

using Env = std::map<std::string, std::string>;

// Runs the executable with `env` added to the test's environment (whose
// LD_LIBRARY_PATH leads to the stand-in); `without_driver` removes
// LD_LIBRARY_PATH, so that only a driver installed on the machine is found.
testing_support::RunResult run_exe(const std::vector<std::string>& args, const Env& env = {},
                                   bool without_driver = false) {
  testing_support::RunOptions options;
  options.env = env;
  if (without_driver) options.unset_env = {"LD_LIBRARY_PATH"};
  std::vector<std::string> argv{TALLYVEX_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv, options);
}

// Whether the system's loader knows a CUDA driver of its own.
bool system_driver() {
  const auto r = testing_support::run({"/sbin/ldconfig", "-p"});
  return r.status == 0 && r.out.find("libcuda.so.1 ") != std::string::npos;
}

const Env WITH_STANDIN = {{"LD_LIBRARY_PATH", CUDA_STANDIN_DIR}};

Env with_standin(Env more) {
  more.insert(WITH_STANDIN.begin(), WITH_STANDIN.end());
  return more;
}

// Whether `a` and `b` hold byte-identical reports, by the validator.
void expect_identical(const fs::path& a, const fs::path& b) {
  const auto same = run_exe({"validate", "--ref-dir", a.string(), "--other-dir", b.string()});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "IDENTICAL\n");
}

TEST(CudaExe, RunsOnTheChosenDeviceAndMatchesTheCpuBackend) {
  TempDir dir;
  generate_job(dir / "in", 300, 4000, 11);
  const std::string log = (dir / "driver.log").string();
  const auto ran = run_exe({"bench", "--backend", "cuda", "--adapter", "3", (dir / "in").string(), (dir / "out").string()},
                           with_standin({{"STANDIN_CUDA_LOG", log}, {"STANDIN_CUDA_DEVICES", "4"}}));
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  const std::string lines = ran.out;
  EXPECT_EQ(lines.rfind("adapter[3]: Stand-in GPU 3 (CUDA)\ncuda: ", 0), 0u) << lines;
  EXPECT_NE(lines.find(" threads, read+dispatch 4000 rows in "), std::string::npos) << lines;
  EXPECT_NE(lines.find("s\ncuda: wrote outputs in "), std::string::npos) << lines;
  const std::string calls = read_file(log);
  EXPECT_NE(calls.find("cuDeviceGet 3\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("cuDeviceGet 0"), std::string::npos) << calls;

  ASSERT_EQ(run_exe({"bench", "--backend", "cpu", (dir / "in").string(), (dir / "ref").string()}).status, 0);
  expect_identical(dir / "ref", dir / "out");
}

TEST(CudaExe, DriversWithoutMemoryPoolsRunPlainlyAndOlderOnesAreNamed) {
  // The stand-in leaves out what its emulated driver version lacks: the
  // memory-pool functions before 11.2, the _v2 primary-context calls before 11.0.
  TempDir dir;
  generate_job(dir / "in", 50, 3000, 14);
  ASSERT_EQ(run_exe({"bench", "--backend", "cpu", (dir / "in").string(), (dir / "ref").string()}).status, 0);
  struct Case {
    const char* version;
    const char* allocation;  // the call that makes device memory; empty when the run fails
    std::string err;
  };
  const Case cases[] = {
      {"12020", "cuMemAllocAsync", ""},
      {"11020", "cuMemAllocAsync", ""},
      {"11000", "cuMemAlloc_v2", ""},
      {"10020", "",
       "Error: cuda device 0: the CUDA driver library libcuda.so.1 has no function cuDevicePrimaryCtxSetFlags_v2 "
       "(driver version 10.2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const fs::path out = dir / (std::string("out") + c.version);
    const std::string log = (dir / (std::string("log") + c.version)).string();
    const auto ran = run_exe({"bench", "--backend", "cuda", (dir / "in").string(), out.string()},
                             with_standin({{"STANDIN_CUDA_DRIVER", c.version}, {"STANDIN_CUDA_LOG", log}}));
    if (*c.allocation == '\0') {
      EXPECT_EQ(ran.status, 1);
      EXPECT_EQ(ran.out, "");
      EXPECT_EQ(ran.err, c.err);
      continue;
    }
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string calls = read_file(log);
    // The device reports pools either way; only the driver's functions decide.
    for (const char* kind : {"cuMemAllocAsync ", "cuMemAlloc_v2 "}) {
      EXPECT_EQ(calls.find(kind) != std::string::npos, std::string(kind) == std::string(c.allocation) + " ")
          << calls;
    }
    expect_identical(dir / "ref", out);
  }
}

// Compares standard error whole, or its start when `err` ends in "...", and
// standard output whole.
void expect_error(const testing_support::RunResult& ran, const std::string& err, const std::string& out = "") {
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, out);
  if (err.ends_with("...")) {
    EXPECT_EQ(ran.err.rfind(err.substr(0, err.size() - 3), 0), 0u) << ran.err;
  } else {
    EXPECT_EQ(ran.err, err);
  }
}

TEST(CudaExe, ErrorsReachTheUserWithTheirCauses) {
  TempDir dir;
  generate_job(dir / "in", 10, 100, 12);
  write_file(dir / "bad/balances.csv", "account_id,balance_cents\n0,1\n");
  write_file(dir / "bad/transactions.csv", "account_id,amount_cents,type\n0,5\n0,6,D\n");
  struct Case {
    const char* name;
    Env env;
    std::string input;
    std::string err;  // the whole of standard error, or its start when it ends in "..."
    bool opened;      // the device was open: its line is on standard output
  };
  const Case cases[] = {
      {"a two-field row", WITH_STANDIN, "bad",
       "Error: producer panicked\n\nCaused by:\n    transactions.csv line 2: expected 3 fields, found 2\n", true},
      {"a failed launch", with_standin({{"STANDIN_CUDA_FAIL", "cuLaunchKernel:1:719"}}), "in",
       "Error: launch: DriverError(CUDA_ERROR_LAUNCH_FAILED, \"unspecified launch failure\")\n", true},
      {"no memory pools and no memory", with_standin({{"STANDIN_CUDA_POOLS", "0"}, {"STANDIN_CUDA_FAIL", "cuMemAlloc_v2:1:2"}}),
       "in", "Error: alloc: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")\n", true},
      {"a driver older than the kernel", with_standin({{"STANDIN_CUDA_PTX", "6.5"}}), "in",
       "Error: ptx load: DriverError(CUDA_ERROR_UNSUPPORTED_PTX_VERSION, \"the provided PTX was compiled with an "
       "unsupported toolchain.\")\n\nCaused by:\n    ptxas fatal   : PTX ISA 7.0 is newer than this driver's 6.5\n",
       true},
      {"an adapter past the devices", with_standin({{"STANDIN_CUDA_DEVICES", "2"}}), "in",
       "Error: adapter 2 out of range\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string adapter = c.opened ? "0" : "2";
    expect_error(run_exe({"bench", "--backend", "cuda", "--adapter", adapter, (dir / c.input).string(),
                          (dir / "out").string()},
                         c.env),
                 c.err, c.opened ? "adapter[0]: Stand-in GPU 0 (CUDA)\n" : "");
  }
}

TEST(CudaExe, WithoutADriverLibraryTheErrorSaysSo) {
  // A machine with a real driver finds it without the stand-in.
  if (system_driver()) GTEST_SKIP() << "this machine has a CUDA driver of its own, which the run would find";
  TempDir dir;
  generate_job(dir / "in", 10, 100, 12);
  write_file(dir / "badbal/balances.csv", "account_id,balance_cents\n0\n");
  write_file(dir / "badbal/transactions.csv", "account_id,amount_cents,type\n");
  struct Case {
    const char* name;
    std::string input;
    std::string err;  // the whole of standard error, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"no driver library", "in",
       "Error: cuda device 0: cannot load the CUDA driver library libcuda.so.1: libcuda.so.1: cannot open shared "
       "object file: No such file or directory\n"},
      {"balances before the device", "badbal", "Error: CSV error: record 1 (line: 2, ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(
        run_exe({"bench", "--backend", "cuda", (dir / c.input).string(), (dir / "out").string()}, {}, true), c.err);
  }
}

TEST(CudaExe, WithoutAThreadToParseTheRunEndsWithAnErrorAndKeepsTheReports) {
  // The device tiers parse on a producer thread while the calling thread
  // feeds the device; at a limit on processes that thread cannot start.
  TempDir dir;
  generate_job(dir / "in", 300, 4000, 13);
  const std::vector<std::string> dirs = {(dir / "in").string(), (dir / "out").string()};
  ASSERT_EQ(run_exe({"bench", "--backend", "cpu", dirs[0], dirs[1]}).status, 0);
  const std::string finals = read_file(dir / "out" / "final_balances.csv");
  const auto ran = run_exe({"bench", "--backend", "cuda", dirs[0], dirs[1]},
                           with_standin({{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_NO_THREADS", "1"}}));
  EXPECT_EQ(ran.status, 1);
  // The device starts while the parsing would, so its line comes first.
  EXPECT_EQ(ran.out, "adapter[0]: Stand-in GPU 0 (CUDA)\n");
  EXPECT_EQ(ran.err, "Error: producer panicked\n\nCaused by:\n    cannot start a thread to parse the transactions\n");
  EXPECT_TRUE(read_file(dir / "out" / "final_balances.csv") == finals);
}

}  // namespace
