// The CUDA tier run in-process against the driver stand-in (libcuda.so.1 on
// LD_LIBRARY_PATH), which executes the tier's own PTX: reports are checked
// byte for byte against the CPU tier, and the stand-in's call log shows what
// reached the driver.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string_view>
#include <optional>
#include <regex>
#include <sstream>

#include "common/console.h"
#include "common/file.h"
#include "cpu/cpu_tier.h"
#include "job/report.h"
#include "job/runner.h"
#include "cuda/cuda_tier.h"
#include "cuda/kernel.h"
#include "harness.h"
#include "support/wide_cases.h"

namespace {

using namespace cuda_test;

const char* const REPORTS[] = {"final_balances.csv", "summary_report.csv"};
// The stand-in names device N "Stand-in GPU N".
const std::string ADAPTER_LINE = "adapter[0]: Stand-in GPU 0 (CUDA)\n";

// Chunks (the job's rule when unset) and the rows of one batch.
struct CudaRun {
  std::optional<std::size_t> chunks;
  std::size_t batch_rows = job::BATCH_ROWS;
};

class CudaTier : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standin.problem(), "") << "run these tests through ctest, which puts the stand-in on LD_LIBRARY_PATH";
    standin.configure();
  }
  // Every run gave back every allocation and module it made.
  void TearDown() override { standin.expect_no_leaks(); }

  // Runs the CPU tier into ref/ (its own "no rows parsed" verdict is of no
  // interest here: it writes the reports first).
  void run_cpu(const fs::path& in, const fs::path& out) {
    CapturedConsole quiet;
    (void)cpu::run(in, out, common::Console{quiet.stream()}, job::RunOptions{1});
  }

  common::Result<void> run_cuda(const fs::path& in, const fs::path& out, CudaRun run = {},
                                std::uint64_t adapter = 0) {
    cuda::Seams seams;
    seams.batch_rows = [rows = run.batch_rows] { return rows; };
    return common::outcome(job::run_job(in, out, cuda::tier(seams), common::Console{console.stream()},
                                        job::RunOptions{run.chunks, false, adapter}));
  }

  void expect_same_reports(const fs::path& ref, const fs::path& out) {
    for (const char* name : REPORTS) {
      SCOPED_TRACE(name);
      const std::string want = read_file(ref / name);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(read_file(out / name), want);
    }
  }

  // Every launch covers its batch with blocks of 256 and no shared memory.
  void expect_launch_geometry() {
    const auto launches = standin.calls("cuLaunchKernel");
    const auto rows = standin.launched_rows();
    ASSERT_EQ(launches.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(launches[i], "cuLaunchKernel grid=" + std::to_string(cuda::grid_blocks(rows[i])) +
                                 ",1,1 block=256,1,1 shared=0");
    }
  }

  Standin standin;
  CapturedConsole console;
  TempDir dir;
};

TEST_F(CudaTier, ReportsMatchTheCpuTier) {
  struct Case {
    std::uint64_t accounts, rows, seed;
    std::size_t chunks, batch_rows;
    bool pools;
  };
  const Case cases[] = {
      {1000, 20000, 1, 8, job::BATCH_ROWS, true},
      {50, 5000, 2, 3, 1000, false},  // several batches per chunk, plain allocations
      {1, 3000, 3, 1, 1024, true},    // every row on one account: all atomics on one slot
      {7, 2049, 4, 2, 1025, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.chunks << " chunks, batches of " << c.batch_rows
                                    << (c.pools ? ", pooled" : ", plain"));
    standin.configure("", c.pools);
    const fs::path in = dir / ("in" + std::to_string(c.seed));
    generate_job(in, c.accounts, c.rows, c.seed);
    run_cpu(in, dir / "ref");
    ASSERT_TRUE(run_cuda(in, dir / "out", {c.chunks, c.batch_rows}));

    expect_same_reports(dir / "ref", dir / "out");
    EXPECT_EQ(standin.leaks(), 0) << standin.log();
    const auto rows = standin.launched_rows();
    std::uint64_t total = 0;
    for (auto b : rows) {
      EXPECT_GE(b, 1u);
      EXPECT_LE(b, c.batch_rows);
      total += b;
    }
    EXPECT_EQ(total, c.rows);
    expect_launch_geometry();
    // Plain allocations when the device has no memory pools, else stream-ordered ones only, each
    // given back by its own kind of release; the two columns of each of the two ring slots are
    // allocated once per run, and so is their page-locked staging.
    EXPECT_EQ(standin.calls(c.pools ? "cuMemAlloc_v2" : "cuMemAllocAsync").size(), 0u);
    EXPECT_EQ(standin.calls(c.pools ? "cuMemAllocAsync" : "cuMemAlloc_v2").size(), 3 + 2u * 2);
    EXPECT_EQ(standin.calls(c.pools ? "cuMemFree_v2" : "cuMemFreeAsync").size(), 0u);
    EXPECT_EQ(standin.calls(c.pools ? "cuMemFreeAsync" : "cuMemFree_v2").size(), 3 + 2u * 2);
    EXPECT_EQ(standin.calls("cuMemHostAlloc").size(), 2u * 2);
    EXPECT_EQ(standin.calls("cuMemFreeHost").size(), 2u * 2);
    for (const auto& copy : standin.calls("cuMemcpyHtoDAsync_v2")) EXPECT_TRUE(copy.ends_with(" pinned")) << copy;
  }
  const std::regex lines(
      "cuda: [0-9]+ threads, read\\+dispatch [0-9]+ rows in [0-9]+\\.[0-9]{2}s\n"
      "cuda: wrote outputs in [0-9]+\\.[0-9]{2}s\n");
  const std::string text = console.text();
  EXPECT_NE(text.find("cuda: 8 threads, read+dispatch 20000 rows in "), std::string::npos) << text;
  EXPECT_NE(text.find("cuda: 3 threads, read+dispatch 5000 rows in "), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, lines)) << text;
}

TEST_F(CudaTier, ReportsAreTheSameOnEveryArchitectureAndDriverThatReadsTheKernel) {
  generate_job(dir / "in", 300, 6000, 21);
  run_cpu(dir / "in", dir / "ref");
  struct Case {
    const char* sm;
    const char* isa;
  };
  const Case cases[] = {{"70", "7.0"}, {"75", "7.8"}, {"80", "8.0"}, {"90", "8.8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm_" << c.sm << ", PTX ISA " << c.isa);
    const ScopedEnv sm("STANDIN_CUDA_SM", c.sm), isa("STANDIN_CUDA_PTX", c.isa);
    standin.configure();
    fs::remove_all(dir / "out");
    ASSERT_TRUE(run_cuda(dir / "in", dir / "out", {2, 2500}));
    expect_same_reports(dir / "ref", dir / "out");
    EXPECT_EQ(standin.leaks(), 0) << standin.log();
  }
}

TEST_F(CudaTier, ADriverTooOldForTheKernelSaysWhyWithTheCompilersLog) {
  generate_job(dir / "in", 10, 100, 22);
  const ScopedEnv isa("STANDIN_CUDA_PTX", "6.4");
  standin.configure();
  auto r = run_cuda(dir / "in", dir / "out", {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "ptx load: DriverError(CUDA_ERROR_UNSUPPORTED_PTX_VERSION, \"the provided PTX was compiled with an "
            "unsupported toolchain.\")");
  EXPECT_EQ(r.error().causes, std::vector<std::string>{"ptxas fatal   : PTX ISA 7.0 is newer than this driver's 6.4"});
  EXPECT_EQ(standin.leaks(), 0);
}

TEST_F(CudaTier, TheContextSleepsWhileWaitingAndEachBatchWaitsOnce) {
  generate_job(dir / "in", 40, 5000, 23);
  ASSERT_TRUE(run_cuda(dir / "in", dir / "out", {2, 1000}));
  const std::string log = standin.log();
  const auto flags = log.find("cuDevicePrimaryCtxSetFlags_v2 4\n");  // CU_CTX_SCHED_BLOCKING_SYNC
  ASSERT_NE(flags, std::string::npos) << log;
  EXPECT_LT(flags, log.find("cuDevicePrimaryCtxRetain")) << log;
  // One host wait per batch (for the copy that last read its staging), and one for the read-back.
  EXPECT_EQ(standin.calls("cuEventSynchronize").size(), standin.launched_rows().size()) << log;
  EXPECT_EQ(standin.calls("cuStreamSynchronize").size(), 1u) << log;
  run_cpu(dir / "in", dir / "ref");
  expect_same_reports(dir / "ref", dir / "out");
}

// For each host wait in a call log, the batches whose copies it may wait
// for, and the batches whose copies had been issued when it was made. A
// batch's copies are the host-to-device copies after the previous launch; an
// event wait covers what was issued before that event's last record, a
// stream wait everything before it.
struct WaitView {
  std::uint64_t covered;  // batches (from 1) whose copies lie before what it waits for
  std::uint64_t issued;   // batches whose copies were issued before the wait
};

std::vector<WaitView> host_waits(const std::string& log) {
  std::vector<WaitView> out;
  std::map<std::string, std::uint64_t> recorded;  // event -> batches copied before its last record
  std::uint64_t launches = 0, copied = 0;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto word = line.substr(0, line.find(' '));
    const auto arg = line.find(' ') == std::string::npos ? std::string() : line.substr(line.find(' ') + 1);
    if (word == "cuLaunchKernel") ++launches;
    if (word == "cuMemcpyHtoDAsync_v2") copied = launches + 1;
    if (word == "cuEventRecord") recorded[arg] = copied;
    if (word == "cuEventSynchronize") out.push_back({recorded.contains(arg) ? recorded[arg] : 0, copied});
    if (word == "cuStreamSynchronize" || word == "cuCtxSynchronize") out.push_back({copied, copied});
  }
  return out;
}

TEST_F(CudaTier, TheCopyOfTheNextBatchIsIssuedBeforeTheHostWaitsForTheLast) {
  // One chunk, so batches reach the device in file order: 5 of 400 rows and one of 100.
  generate_job(dir / "in", 30, 2100, 25);
  ASSERT_TRUE(run_cuda(dir / "in", dir / "out", {1, 400}));
  const std::string log = standin.log();
  const std::uint64_t batches = standin.launched_rows().size();
  ASSERT_EQ(batches, 6u) << log;
  const auto waits = host_waits(log);
  ASSERT_FALSE(waits.empty()) << log;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "host wait " << i + 1 << " covers the copies of " << waits[i].covered
                                    << " batches, with " << waits[i].issued << " issued");
    // Batch k's copies are waited for only once batch k+1's are queued behind
    // them (the read-back, after the last batch, excepted).
    if (waits[i].covered > 0 && waits[i].covered < batches) {
      EXPECT_GT(waits[i].issued, waits[i].covered) << log;
    }
  }
  // The host waits for a batch at all only once the pipeline is full.
  EXPECT_EQ(waits.front().covered, 0u) << log;
  // Every copy reads page-locked staging, so it can run while the host goes on.
  for (const auto& copy : standin.calls("cuMemcpyHtoDAsync_v2")) EXPECT_TRUE(copy.ends_with(" pinned")) << copy;
  run_cpu(dir / "in", dir / "ref");
  expect_same_reports(dir / "ref", dir / "out");
}

// The threads of this process (Linux: the Threads line of /proc/self/status).
long threads_now() {
  std::istringstream in(read_file("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

std::atomic<long> threads_at_init{-1};

TEST_F(CudaTier, TheDeviceStartsWhileTheFirstBatchesAreParsed) {
  // 200 batches of 10 rows from one chunk: the queue holds one, so the
  // parsing thread is still there, waiting to send, until the device takes
  // batches; it cannot have finished before the driver starts.
  generate_job(dir / "in", 20, 2000, 26);
  const long before = threads_now();
  ASSERT_GT(before, 0);
  threads_at_init = -1;
  standin.set_hook([](const char* function) {
    if (std::string_view(function) == "cuInit" && threads_at_init < 0) threads_at_init = threads_now();
  });
  const auto ran = run_cuda(dir / "in", dir / "out", {1, 10});
  standin.set_hook(nullptr);
  ASSERT_TRUE(ran) << ran.error().message;
  // Every thread the run started is gone again (the frame keeps no pool).
  EXPECT_EQ(threads_now(), before);
  EXPECT_GT(threads_at_init.load(), before) << "no thread was parsing when the driver was initialised";
  run_cpu(dir / "in", dir / "ref");
  expect_same_reports(dir / "ref", dir / "out");
}

TEST_F(CudaTier, AnErrorInTheMiddleOfTheStreamLeavesNothingAllocated) {
  // Batches of 100 rows from one chunk; the failure comes after launches, so
  // a kernel may still be queued when the run gives up.
  std::string rows = "account_id,amount_cents,type\n";
  for (int i = 0; i < 450; ++i) rows += std::to_string(i % 7) + "," + std::to_string(i) + ",D\n";
  write_file(dir / "in/balances.csv", "account_id,balance_cents\n6,0\n");
  write_file(dir / "in/transactions.csv", rows + "9,500,D\n");  // account 9 has no slot
  generate_job(dir / "gen", 7, 450, 24);
  struct Case {
    const char* name;
    const char* fail;
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"a copy of the third batch", "cuMemcpyHtoDAsync_v2:7:2", "gen",
       "htod: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")"},
      {"the wait before the third batch", "cuEventSynchronize:3:700", "gen",
       "htod: DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, \"an illegal memory access was encountered\")"},
      {"the third launch", "cuLaunchKernel:3:719", "gen",
       "launch: DriverError(CUDA_ERROR_LAUNCH_FAILED, \"unspecified launch failure\")"},
      {"a row without a slot after four launches", "", "in", "producer panicked"},
  };
  for (bool pools : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (pools ? ", pools" : ", no pools"));
      standin.configure(c.fail, pools);
      auto r = run_cuda(dir / c.input, dir / "out", {1, 100});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(standin.leaks(), 0) << standin.log();
      EXPECT_EQ(standin.log().find("launch in flight"), std::string::npos) << standin.log();
    }
  }
}

TEST_F(CudaTier, AccountSlotsPast2To31AreRefusedBeforeTheDevice) {
  // The frame makes sure the reports fit on disk before the tier runs; short
  // of about 66 GB the refusal is the disk's, and the tier is never asked.
  if (const auto free = common::free_bytes(dir.path());
      free && *free < job::least_report_bytes((std::uint64_t{1} << 31) + 1)) {
    GTEST_SKIP() << "needs " << job::least_report_bytes((std::uint64_t{1} << 31) + 1) << " bytes free, "
                 << dir.path() << " has " << *free;
  }
  struct Case {
    const char* last_id;
    const char* message;
    bool device_touched;
  };
  const Case cases[] = {
      {"2147483648",
       "2147483649 account slots are more than the device tiers hold: account ids must be below 2147483648", false},
      // One slot fewer passes the check; its 3 x 8 GiB of counters exceed the stand-in's 4 GiB.
      {"2147483647", "alloc: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_id);
    standin.configure();
    write_file(dir / "in/balances.csv", std::string("account_id,balance_cents\n") + c.last_id + ",0\n");
    write_file(dir / "in/transactions.csv", "account_id,amount_cents,type\n0,5,D\n");
    auto r = run_cuda(dir / "in", dir / "out", {1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(standin.log().empty(), !c.device_touched) << standin.log();
    EXPECT_FALSE(fs::exists(dir / "out/summary_report.csv"));
  }
}

TEST_F(CudaTier, TotalsAndAmountsPast32BitsGiveTheCpuTiersReports) {
  // In both modes: the cpu tier's reports byte for byte, or its error with
  // no reports.
  for (const auto& c : testing_support::wide_cases()) {
    write_file(dir / "in/balances.csv", testing_support::WIDE_BALANCES);
    write_file(dir / "in/transactions.csv", "acct,amt,kind\n" + c.transactions);
    for (bool strict : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (strict ? ", strict" : ", default"));
      standin.configure();
      const fs::path ref = dir / (strict ? "ref-strict" : "ref"), out = dir / (strict ? "out-strict" : "out");
      fs::remove_all(out);  // the previous case's reports
      CapturedConsole quiet;
      const auto want = cpu::run(dir / "in", ref, common::Console{quiet.stream()}, job::RunOptions{1, strict});
      cuda::Seams seams;
      const auto got = job::run_job(dir / "in", out, cuda::tier(seams), common::Console{console.stream()},
                                    job::RunOptions{2, strict});
      EXPECT_EQ(standin.leaks(), 0) << standin.log();
      ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().message);
      if (!want) {
        EXPECT_EQ(got.error().message, want.error().message);
        EXPECT_FALSE(fs::exists(out / "summary_report.csv"));
        continue;
      }
      expect_same_reports(ref, out);
    }
  }
}

TEST_F(CudaTier, CountsCarryPast2To32) {
  // Counts start at 2^64 - 1 (the third fill writes 0xff bytes): a row's add
  // of 1 must carry through the low word's 2^32 edge into the high word, to
  // give 0, and k rows give k - 1; untouched slots keep 2^64 - 1, read as -1.
  // A 32-bit add to the low word would leave 0xFFFFFFFF in the high word.
  write_file(dir / "in/balances.csv", "id,bal\n0,0\n1,0\n2,0\n3,0\n");
  write_file(dir / "in/transactions.csv", "acct,amt,kind\n1,5,D\n3,4294967295,W\n1,1,W\n3,2,W\n3,0,D\n");
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "default");
    const ScopedEnv fill("STANDIN_CUDA_FILL", "3:255");
    standin.configure();
    const job::TierJob job{dir / "in/transactions.csv", 4, 2, {}, strict};
    auto totals = cuda::aggregate(job, common::Console{console.stream()});
    EXPECT_EQ(standin.leaks(), 0) << standin.log();
    ASSERT_TRUE(totals) << totals.error().message;
    const auto values = [](const common::ZeroedArray<std::int64_t>& t) {
      return std::vector<std::int64_t>(t.span().begin(), t.span().end());
    };
    EXPECT_EQ(values(totals->counts), (std::vector<std::int64_t>{-1, 1, -1, 2}));
    EXPECT_EQ(values(totals->deposits), (std::vector<std::int64_t>{0, 5, 0, 0}));
    EXPECT_EQ(values(totals->withdrawals), (std::vector<std::int64_t>{0, 1, 0, 4294967297}));
  }
}

TEST_F(CudaTier, BatchesSplitAtTheBatchSizeWithTheirGrids) {
  struct Case {
    std::uint64_t rows;
    std::size_t batch_rows;
    std::vector<std::uint64_t> batches;
    std::vector<std::string> grids;
  };
  const Case cases[] = {
      {1, job::BATCH_ROWS, {1}, {"1"}},
      {256, job::BATCH_ROWS, {256}, {"1"}},
      {257, job::BATCH_ROWS, {257}, {"2"}},
      {1024, 1024, {1024}, {"4"}},          // exactly one full batch, nothing after it
      {1025, 1024, {1024, 1}, {"4", "1"}},  // a full batch, then one row
      {5000, 2048, {2048, 2048, 904}, {"8", "8", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows in batches of " << c.batch_rows);
    standin.configure();
    const fs::path in = dir / ("in" + std::to_string(c.rows));
    generate_job(in, 10, c.rows, c.rows);
    ASSERT_TRUE(run_cuda(in, dir / "out", {1, c.batch_rows}));
    run_cpu(in, dir / "ref");
    expect_same_reports(dir / "ref", dir / "out");
    EXPECT_EQ(standin.launched_rows(), c.batches);
    const auto launches = standin.calls("cuLaunchKernel");
    ASSERT_EQ(launches.size(), c.grids.size());
    for (std::size_t i = 0; i < launches.size(); ++i) {
      EXPECT_EQ(launches[i], "cuLaunchKernel grid=" + c.grids[i] + ",1,1 block=256,1,1 shared=0");
    }
  }
}

TEST_F(CudaTier, HeaderOnlyTransactionsReportTheOpeningBalances) {
  write_file(dir / "in/balances.csv", "account_id,balance_cents\n0,100\n3,-20\n");
  write_file(dir / "in/transactions.csv", "account_id,amount_cents,type\n");
  ASSERT_TRUE(run_cuda(dir / "in", dir / "out", {4}));
  EXPECT_NE(console.text().find("cuda: 4 threads, read+dispatch 0 rows in "), std::string::npos) << console.text();
  EXPECT_TRUE(standin.calls("cuLaunchKernel").empty());
  EXPECT_EQ(standin.leaks(), 0);
  run_cpu(dir / "in", dir / "ref");
  expect_same_reports(dir / "ref", dir / "out");
}

TEST_F(CudaTier, NoAccountSlotsTouchNoDeviceMemory) {
  write_file(dir / "in/balances.csv", "account_id,balance_cents\n");
  write_file(dir / "in/transactions.csv", "account_id,amount_cents,type\n");
  ASSERT_TRUE(run_cuda(dir / "in", dir / "out"));
  EXPECT_TRUE(standin.calls("cuMemAllocAsync").empty());
  EXPECT_TRUE(standin.calls("cuMemHostAlloc").empty());
  EXPECT_EQ(read_file(dir / "out/summary_report.csv"),
            "ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n-1,0,0,0,0\n");
}

TEST_F(CudaTier, DeviceFailuresNameTheOperationAndTheDriverError) {
  struct Case {
    const char* fail;
    const char* message;
  };
  const Case cases[] = {
      {"cuInit:1:100", "cuda device 0: DriverError(CUDA_ERROR_NO_DEVICE, \"no CUDA-capable device is detected\")"},
      {"cuDeviceGet:1:101", "cuda device 0: DriverError(CUDA_ERROR_INVALID_DEVICE, \"invalid device ordinal\")"},
      {"cuDevicePrimaryCtxRetain:1:2", "cuda device 0: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")"},
      {"cuDeviceGetAttribute:1:1", "cuda device 0: DriverError(CUDA_ERROR_INVALID_VALUE, \"invalid argument\")"},
      {"cuCtxSetCurrent:1:201", "cuda device 0: DriverError(CUDA_ERROR_INVALID_CONTEXT, \"invalid device context\")"},
      {"cuModuleLoadDataEx:1:218", "ptx load: DriverError(CUDA_ERROR_INVALID_PTX, \"a PTX JIT compilation failed\")"},
      {"cuModuleGetFunction:1:500", "groupby load: DriverError(CUDA_ERROR_NOT_FOUND, \"named symbol not found\")"},
      {"cuMemAllocAsync:3:2", "alloc: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")"},
      {"cuMemsetD8Async:2:1", "alloc: DriverError(CUDA_ERROR_INVALID_VALUE, \"invalid argument\")"},
      {"cuMemAllocAsync:6:2", "alloc: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")"},
      {"cuMemHostAlloc:2:2", "alloc: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")"},
      {"cuStreamCreate:2:2", "alloc: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")"},
      {"cuEventCreate:3:2", "alloc: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")"},
      {"cuEventRecord:1:1", "alloc: DriverError(CUDA_ERROR_INVALID_VALUE, \"invalid argument\")"},
      {"cuDeviceGetCount:1:3", "cuda device 0: DriverError(CUDA_ERROR_NOT_INITIALIZED, \"initialization error\")"},
      {"cuDeviceGetName:1:101", "cuda device 0: DriverError(CUDA_ERROR_INVALID_DEVICE, \"invalid device ordinal\")"},
      {"cuMemcpyHtoDAsync_v2:2:1", "htod: DriverError(CUDA_ERROR_INVALID_VALUE, \"invalid argument\")"},
      {"cuEventSynchronize:1:700",
       "htod: DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, \"an illegal memory access was encountered\")"},
      {"cuStreamWaitEvent:1:400", "htod: DriverError(CUDA_ERROR_INVALID_HANDLE, \"invalid resource handle\")"},
      {"cuStreamWaitEvent:2:400", "launch: DriverError(CUDA_ERROR_INVALID_HANDLE, \"invalid resource handle\")"},
      {"cuLaunchKernel:1:701",
       "launch: DriverError(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, \"too many resources requested for launch\")"},
      {"cuMemcpyDtoHAsync_v2:2:1", "dtoh: DriverError(CUDA_ERROR_INVALID_VALUE, \"invalid argument\")"},
      {"cuStreamSynchronize:1:719", "dtoh: DriverError(CUDA_ERROR_LAUNCH_FAILED, \"unspecified launch failure\")"},
      // Codes the driver cannot describe, and a description call that fails.
      {"cuInit:1:12345", "cuda device 0: DriverError(12345, \"<Failure when calling cuGetErrorString()>\")"},
      {"cuInit:1:100,cuGetErrorString:1:1",
       "cuda device 0: DriverError(CUDA_ERROR_NO_DEVICE, \"<Failure when calling cuGetErrorString()>\")"},
  };
  generate_job(dir / "in", 20, 100, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    standin.configure(c.fail);
    CapturedConsole lines;
    auto r = job::run_job(dir / "in", dir / "out", cuda::tier(), common::Console{lines.stream()}, {1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().causes.empty());
    EXPECT_FALSE(fs::exists(dir / "out/summary_report.csv"));
    // Whatever was created is given back, also on the way out of a failure.
    std::size_t retained = 0;
    for (const auto& line : standin.calls("cuDevicePrimaryCtxRetain")) {
      retained += line.find("-> injected") == std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(standin.calls("cuDevicePrimaryCtxRelease_v2").size(), retained);
    if (retained > 0) {
      EXPECT_EQ(standin.leaks(), 0) << standin.log();
    }
    // The device's line once it is open, and only a read-back failure after the first timing line.
    const bool at_read_back = std::string(c.message).rfind("dtoh", 0) == 0;
    const bool opened = std::string(c.message).rfind("cuda device", 0) != 0;
    EXPECT_EQ(lines.text().rfind(ADAPTER_LINE, 0) == 0, opened) << lines.text();
    EXPECT_EQ(lines.text().find("cuda: 1 threads, read+dispatch 100 rows in ") == ADAPTER_LINE.size(), at_read_back)
        << lines.text();
  }
}

TEST_F(CudaTier, AFailedChunkIsReportedWithItsCauseAndLeavesReportsAlone) {
  generate_job(dir / "in", 20, 100, 6);
  ASSERT_TRUE(run_cuda(dir / "in", dir / "out", {1}));
  const std::string before = read_file(dir / "out/final_balances.csv");
  const std::string summary_before = read_file(dir / "out/summary_report.csv");

  // The row that opens the chunk has two fields only.
  write_file(dir / "in/transactions.csv", "account_id,amount_cents,type\n3,500\n4,20,D\n");
  CapturedConsole lines;
  auto r = job::run_job(dir / "in", dir / "out", cuda::tier(), common::Console{lines.stream()}, {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "producer panicked");
  ASSERT_EQ(r.error().causes.size(), 1u);
  EXPECT_EQ(r.error().causes[0], "transactions.csv line 2: expected 3 fields, found 2");
  EXPECT_EQ(lines.text(), ADAPTER_LINE);
  EXPECT_EQ(read_file(dir / "out/final_balances.csv"), before);
  EXPECT_EQ(read_file(dir / "out/summary_report.csv"), summary_before);
  EXPECT_EQ(standin.leaks(), 0);

  // The CPU tier names the same row the same way.
  auto cpu_result = cpu::run(dir / "in", dir / "cpu", common::Console{lines.stream()}, job::RunOptions{1});
  ASSERT_FALSE(cpu_result);
  EXPECT_EQ(cpu_result.error().message, r.error().causes[0]);
}

TEST_F(CudaTier, AccountsWithoutASlotNeverReachTheDevice) {
  write_file(dir / "in/balances.csv", "account_id,balance_cents\n0,1\n1,2\n");
  write_file(dir / "in/transactions.csv", "account_id,amount_cents,type\n0,5,D\n2,5,D\n");
  auto r = run_cuda(dir / "in", dir / "out", {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "producer panicked");
  ASSERT_EQ(r.error().causes.size(), 1u);
  EXPECT_NE(r.error().causes[0].find("account 2 is out of range"), std::string::npos) << r.error().causes[0];
  EXPECT_TRUE(standin.calls("cuMemcpyHtoDAsync_v2").empty());
}

TEST_F(CudaTier, ADeviceFailureMidStreamStopsTheJobAtOnce) {
  // 200 batches across two chunks; the second batch's first copy fails.
  generate_job(dir / "in", 100, 200'000, 8);
  standin.configure("cuMemcpyHtoDAsync_v2:4:2");
  auto r = run_cuda(dir / "in", dir / "out", {2, 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "htod: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")");
  // Nothing after the failing call: one launch, and no copy beyond it.
  EXPECT_EQ(standin.calls("cuLaunchKernel").size(), 1u);
  EXPECT_EQ(standin.calls("cuMemcpyHtoDAsync_v2").size(), 4u);
  EXPECT_EQ(console.text(), ADAPTER_LINE);
  EXPECT_EQ(standin.leaks(), 0) << standin.log();
}

TEST_F(CudaTier, TheAdapterIndexChoosesTheDeviceOrdinal) {
  generate_job(dir / "in", 10, 50, 9);
  run_cpu(dir / "in", dir / "ref");
  struct Case {
    const char* devices;  // STANDIN_CUDA_DEVICES
    std::uint64_t adapter;
    const char* error;  // empty when the run succeeds on that ordinal
  };
  const Case cases[] = {
      {"2", 1, ""},
      {"2", 0, ""},
      {"2", 2, "adapter 2 out of range"},
      {"1", 1, "adapter 1 out of range"},
      // Past the driver's int ordinals: refused, not truncated to a device that exists.
      {"2", 4294967296, "adapter 4294967296 out of range"},
      {"0", 0, "adapter 0 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.devices << " devices, adapter " << c.adapter);
    const ScopedEnv devices("STANDIN_CUDA_DEVICES", c.devices);
    standin.configure();
    CapturedConsole lines;
    fs::remove_all(dir / "out");
    auto r = job::run_job(dir / "in", dir / "out", cuda::tier(), common::Console{lines.stream()},
                          job::RunOptions{1, false, c.adapter});
    const std::string ordinal = std::to_string(c.adapter);
    if (*c.error != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_TRUE(standin.calls("cuDeviceGet").empty()) << standin.log();
      EXPECT_EQ(lines.text(), "");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(standin.calls("cuDeviceGet"), std::vector<std::string>{"cuDeviceGet " + ordinal});
    EXPECT_EQ(standin.calls("cuDevicePrimaryCtxRetain"),
              std::vector<std::string>{"cuDevicePrimaryCtxRetain " + ordinal});
    EXPECT_EQ(lines.text().rfind("adapter[" + ordinal + "]: Stand-in GPU " + ordinal + " (CUDA)\ncuda: ", 0), 0u)
        << lines.text();
    expect_same_reports(dir / "ref", dir / "out");
  }
}

TEST_F(CudaTier, ABadBalancesFileIsReportedBeforeTheDevice) {
  write_file(dir / "in/balances.csv", "account_id,balance_cents\n0,1,2\n");
  write_file(dir / "in/transactions.csv", "account_id,amount_cents,type\n");
  standin.configure("cuInit:1:100");
  auto r = run_cuda(dir / "in", dir / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("CSV error: record 1 (line: 2,", 0), 0u) << r.error().message;
  EXPECT_EQ(standin.log(), "");
}

}  // namespace
