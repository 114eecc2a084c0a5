#include "gpu/gpu_tier.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/file.h"
#include "cpu/cpu_tier.h"
#include "adapters.h"
#include "common/file.h"
#include "gpu/api.h"
#include "job/report.h"
#include "support/support.h"
#include "support/wide_cases.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_job;

using Run = testing_support::TierRun;

const std::vector<gpu_test::PresentAdapter>& adapters() { return gpu_test::present_adapters().list; }
// The last adapter present: another backend than the first where the
// machine has one.
std::uint64_t last_adapter() { return adapters().back().index; }

// A run's options and the seams of the tier it replaces.
struct GpuRun {
  job::RunOptions options;
  gpu::Seams seams;
};

// Runs the tier with its console lines captured.
Run run_gpu(const fs::path& in, const fs::path& out, std::uint64_t adapter, GpuRun run = {}) {
  if (!run.options.chunks) run.options.chunks = 8;
  run.options.adapter = adapter;
  return testing_support::capture_console(
      [&](const common::Console& console) { return common::outcome(job::run_job(in, out, gpu::tier(run.seams), console, run.options)); });
}

// Loads the usual WebGPU library and hands its function table to `adjust`.
std::function<common::Result<gpu::LoadedApi>()> adjusted_api(std::function<void(gpu::Api&)> adjust) {
  return [adjust = std::move(adjust)]() {
    auto loaded = gpu::load_api(gpu::library_candidates(std::nullopt));
    if (loaded) adjust(loaded->api);
    return loaded;
  };
}

// A seam that always gives `value`.
template <class T>
std::function<T()> always(T value) {
  return [value] { return value; };
}

// The CPU tier's reports for the same input, the reference every run must match.
struct Reports {
  std::string finals, summary;
  std::optional<common::Error> error;
};
bool has_reports(const fs::path& out) {
  return fs::exists(out / "final_balances.csv") || fs::exists(out / "summary_report.csv");
}

Reports reference(const fs::path& in, const fs::path& out) {
  std::FILE* sink = std::tmpfile();
  auto r = cpu::run(in, out, common::Console{sink}, {});
  std::fclose(sink);
  Reports rep;
  if (!r) rep.error = r.error();
  if (fs::exists(out / "summary_report.csv")) {
    rep.finals = read_file(out / "final_balances.csv");
    rep.summary = read_file(out / "summary_report.csv");
  }
  return rep;
}

void expect_reports(const fs::path& out, const Reports& ref) {
  EXPECT_EQ(read_file(out / "final_balances.csv"), ref.finals);
  EXPECT_EQ(read_file(out / "summary_report.csv"), ref.summary);
}


TEST(GpuTier, MatchesTheCpuTierOnEveryAdapterAndBatchSize) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  testing_support::generate_job(dir / "in", 2000, 50000, 5);
  const Reports ref = reference(dir / "in", dir / "ref");
  ASSERT_FALSE(ref.error);
  struct Row {
    gpu_test::PresentAdapter adapter;
    std::size_t batch_rows;
  };
  // Every adapter at the usual batch size and at one that leaves a short
  // last batch; the first also at a small one.
  std::vector<Row> rows = {{adapters().front(), 1000}};
  for (const auto& a : adapters()) {
    rows.push_back({a, job::BATCH_ROWS});
    rows.push_back({a, 4093});
  }
  for (const Row& row : rows) {
    const std::uint64_t index = row.adapter.index;
    SCOPED_TRACE(std::to_string(index) + " / " + std::to_string(row.batch_rows));
    const fs::path out = dir / ("out" + std::to_string(index) + "-" + std::to_string(row.batch_rows));
    GpuRun run;
    run.seams.batch_rows = always(row.batch_rows);
    auto r = run_gpu(dir / "in", out, index, run);
    ASSERT_TRUE(r.result) << common::render(r.result.error());
    expect_reports(out, ref);
    const std::string adapter_line = "adapter[" + std::to_string(index) + "]: ";
    EXPECT_TRUE(r.console.starts_with(adapter_line)) << r.console;
    const std::size_t eol = r.console.find('\n');
    EXPECT_TRUE(r.console.substr(0, eol).ends_with("(" + row.adapter.backend_name + ")")) << r.console;
    EXPECT_NE(r.console.find("\ngpu: 8 threads, read+dispatch 50000 rows in "), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("s\ngpu: wrote outputs in "), std::string::npos) << r.console;
  }
}

// Totals past 2^32 and amounts that need more than 32 bits, on every
// adapter and in both modes: the cpu tier's reports byte for byte, or its
// error with no reports.
TEST(GpuTier, TotalsAndAmountsPast32BitsGiveTheCpuTiersReports) {
  SKIP_WITHOUT_GPU_ADAPTER();
  for (const auto& c : testing_support::wide_cases()) {
    TempDir dir;
    write_job(dir / "in", testing_support::WIDE_BALANCES, "acct,amt,kind\n" + c.transactions);
    for (bool strict : {false, true}) {
      std::FILE* sink = std::tmpfile();
      const auto want = cpu::run(dir / "in", dir / "cpu", common::Console{sink}, job::RunOptions{{}, strict});
      std::fclose(sink);
      for (const auto& a : adapters()) {
        SCOPED_TRACE(testing::Message() << c.name << (strict ? ", strict" : ", default") << ", adapter " << a.index);
        GpuRun run;
        run.options.strict = strict;
        const fs::path out = dir / ("gpu" + std::to_string(a.index) + (strict ? "s" : "d"));
        auto r = run_gpu(dir / "in", out, a.index, run);
        ASSERT_EQ(r.result.has_value(), want.has_value()) << (r.result ? "" : r.result.error().message);
        if (!want) {
          EXPECT_EQ(r.result.error().message, want.error().message);
          EXPECT_FALSE(has_reports(out));
          continue;
        }
        EXPECT_EQ(read_file(out / "final_balances.csv"), read_file(dir / "cpu" / "final_balances.csv"));
        EXPECT_EQ(read_file(out / "summary_report.csv"), read_file(dir / "cpu" / "summary_report.csv"));
      }
    }
  }
}

// Reads `watch` until it has given `want` events or `bound` has passed, and
// returns how many it gave. The bound only ends a wait that would never
// succeed: the events counted are ones the job makes on its own.
int events_within(const common::File& watch, int want, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  int seen = 0;
  while (seen < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{watch.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    alignas(inotify_event) std::array<char, 4096> buf;
    const ssize_t got = ::read(watch.fd(), buf.data(), buf.size());
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
      ++seen;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return seen;
}

TEST(GpuTier, TheTransactionsAreParsedWhileTheDeviceStartsUp) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  write_job(dir / "in", "id,bal\n0,5\n", "acct,amt,kind\n0,7,D\n0,2,W\n");
  common::File watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch.is_open());
  ASSERT_GE(::inotify_add_watch(watch.fd(), (dir / "in" / "transactions.csv").c_str(), IN_OPEN | IN_CLOSE_NOWRITE),
            0);
  // One chunk: the plan opens and closes the file to find the chunk's start,
  // and the chunk's task opens it and closes it once it has parsed it to the
  // end. All four happen before the WebGPU library is loaded, the device's
  // first step. (Opens and closes alternate, so inotify merges none of them.)
  int seen_before_load = -1;
  GpuRun run;
  run.options.chunks = 1;
  run.seams.load = [&seen_before_load, &watch] {
    seen_before_load = events_within(watch, 4, std::chrono::seconds(20));
    return gpu::load_api(gpu::library_candidates(std::nullopt));
  };
  auto r = run_gpu(dir / "in", dir / "out", 0, run);
  ASSERT_TRUE(r.result) << common::render(r.result.error());
  EXPECT_EQ(seen_before_load, 4);
  EXPECT_NE(read_file(dir / "out" / "summary_report.csv").find("\n0,7,2,2,10\n"), std::string::npos);
}

TEST(GpuTier, EveryRowIsDispatchedOnceAcrossBatchBoundaries) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  struct Row {
    int rows;
    std::size_t chunks;
  };
  // With batches of 4 rows: less than, exactly, one past and twice a batch.
  constexpr Row ROWS[] = {{3, 1}, {4, 1}, {5, 1}, {8, 1}, {9, 1}, {9, 2}};
  for (const Row& row : ROWS) {
    SCOPED_TRACE(std::to_string(row.rows) + " rows in " + std::to_string(row.chunks) + " chunks");
    std::string tx = "account_id,amount_cents,type\n";
    for (int i = 0; i < row.rows; ++i) {
      tx += std::to_string(i % 3) + "," + std::to_string(100 + i) + "," + (i % 2 == 0 ? "D" : "W") + "\n";
    }
    write_job(dir / "in", "account_id,balance_cents\n0,5\n1,6\n2,7\n", tx);
    const Reports ref = reference(dir / "in", dir / "ref");
    GpuRun run;
    run.options.chunks = row.chunks;
    run.seams.batch_rows = always(std::size_t{4});
    auto r = run_gpu(dir / "in", dir / "out", 0, run);
    ASSERT_TRUE(r.result) << common::render(r.result.error());
    expect_reports(dir / "out", ref);
  }
}

TEST(GpuTier, AdapterIndexOutOfRangeEndsBeforeAnyOutput) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  write_job(dir / "in", "account_id,balance_cents\n0,1\n", "account_id,amount_cents,type\n0,1,D\n");
  for (std::uint64_t adapter : {std::uint64_t{adapters().size()}, UINT64_MAX}) {
    SCOPED_TRACE(adapter);
    auto r = run_gpu(dir / "in", dir / "out", adapter);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, "adapter " + std::to_string(adapter) + " out of range");
    EXPECT_EQ(r.console, "");
    EXPECT_FALSE(has_reports(dir / "out"));
  }
}

TEST(GpuTier, AccountSlotsPast2To31AreRefusedBeforeTheDevice) {
  SKIP_WITHOUT_GPU_ADAPTER();
  // The acct column is signed 32-bit: slot 2^31 would be a negative index.
  TempDir dir;
  // The frame makes sure the reports fit on disk before the tier runs; short
  // of about 66 GB the refusal is the disk's, and the tier is never asked.
  if (const auto free = common::free_bytes(dir.path());
      free && *free < job::least_report_bytes((std::uint64_t{1} << 31) + 1)) {
    GTEST_SKIP() << "needs " << job::least_report_bytes((std::uint64_t{1} << 31) + 1) << " bytes free, "
                 << dir.path() << " has " << *free;
  }
  struct Row {
    const char* last_id;
    const char* message_start;
  };
  constexpr Row ROWS[] = {
      {"2147483648",
       "2147483649 account slots are more than the device tiers hold: account ids must be below 2147483648"},
      // One slot fewer passes this check and meets the adapter's own limit.
      {"2147483647", "2147483648 account slots need 17179869184 bytes per accumulator"},
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.last_id);
    write_job(dir / "in", std::string("account_id,balance_cents\n") + row.last_id + ",0\n",
              "account_id,amount_cents,type\n0,5,D\n");
    auto r = run_gpu(dir / "in", dir / "out", 0);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().message.starts_with(row.message_start)) << r.result.error().message;
    EXPECT_FALSE(has_reports(dir / "out"));
  }
}

TEST(GpuTier, InputsWithoutRowsStillGiveReports) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  struct Row {
    const char* name;
    const char* balances;
    const char* summary;
  };
  const Row ROWS[] = {
      {"header-only transactions", "account_id,balance_cents\n0,5\n2,9\n",
       "ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n"
       "0,0,0,0,5\n1,0,0,0,0\n2,0,0,0,9\n-1,0,0,0,14\n"},
      {"no account slots", "account_id,balance_cents\n",
       "ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n-1,0,0,0,0\n"},
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.name);
    write_job(dir / "in", row.balances, "account_id,amount_cents,type\n");
    auto r = run_gpu(dir / "in", dir / "out", 0);
    ASSERT_TRUE(r.result) << common::render(r.result.error());
    EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), row.summary);
    EXPECT_NE(r.console.find("read+dispatch 0 rows in "), std::string::npos) << r.console;
    // The CPU tier writes the same reports before it reports "no rows parsed".
    const Reports ref = reference(dir / "in", dir / "ref");
    ASSERT_TRUE(ref.error);
    EXPECT_EQ(ref.error->message, "no rows parsed");
    expect_reports(dir / "out", ref);
  }
}

TEST(GpuTier, RowRuleErrorsReadAsTheCpuTiers) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  struct Row {
    const char* name;
    const char* balances;
    const char* transactions;
  };
  const Row ROWS[] = {
      {"account without a slot", "account_id,balance_cents\n0,1\n1,1\n",
       "account_id,amount_cents,type\n0,5,D\n7,5,D\n1,5,W\n"},
      {"missing type", "account_id,balance_cents\n0,1\n", "account_id,amount_cents,type\n0,5,D\n0,5,\n"},
      {"rows but no slots", "account_id,balance_cents\n", "account_id,amount_cents,type\n0,5,D\n"},
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.name);
    write_job(dir / "in", row.balances, row.transactions);
    const Reports ref = reference(dir / "in", dir / "ref");
    ASSERT_TRUE(ref.error);
    auto r = run_gpu(dir / "in", dir / "out", 0);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, ref.error->message);
    EXPECT_FALSE(has_reports(dir / "out"));
  }
}

TEST(GpuTier, MissingLibraryFailsCleanly) {
  TempDir dir;
  write_job(dir / "in", "account_id,balance_cents\n0,1\n", "account_id,amount_cents,type\n0,1,D\n");
  const fs::path library = dir / "lib" / "libwebgpu_wrapper.so";
  GpuRun run;
  run.seams.load = [&library] { return gpu::load_api(gpu::library_candidates(library)); };
  auto r = run_gpu(dir / "in", dir / "out", 0, run);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message, "cannot load the WebGPU library libwebgpu_wrapper.so");
  ASSERT_EQ(r.result.error().causes.size(), 1u);
  EXPECT_TRUE(r.result.error().causes[0].starts_with(library.string() + ": ")) << r.result.error().causes[0];
  EXPECT_EQ(r.console, "");
  EXPECT_TRUE(fs::is_directory(dir / "out"));
  EXPECT_FALSE(has_reports(dir / "out"));
}

// Stand-ins for single WebGPU functions. They are plain functions, so what
// they need lives in these globals; each test sets them before its run.
gpu::Api g_real;
struct StashedMap {
  WGPUBufferMapCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};
StashedMap g_stashed;

WGPUFuture request_null_adapter(WGPUInstance instance, const WGPURequestAdapterOptions* options,
                                WGPURequestAdapterCallbackInfo cb) {
  WGPURequestAdapterOptions forced = *options;
  forced.backendType = WGPUBackendType_Null;
  return g_real.wgpuInstanceRequestAdapter(instance, &forced, cb);
}

// Accounts beyond one binding are spread over several, so only a buffer
// limit as small as the binding refuses them.
std::uint32_t tiny_limits(WGPUAdapter adapter, WGPULimits* limits) {
  const std::uint32_t st = g_real.wgpuAdapterGetLimits(adapter, limits);
  limits->maxStorageBufferBindingSize = 64;
  limits->maxBufferSize = 64;
  return st;
}

WGPUBindGroup bind_group_missing_an_entry(WGPUDevice device, const WGPUBindGroupDescriptor* desc) {
  WGPUBindGroupDescriptor broken = *desc;
  broken.entryCount -= 1;
  return g_real.wgpuDeviceCreateBindGroup(device, &broken);
}

void swallow_map(std::uint32_t, WGPUStringView, void*, void*) {}

WGPUFuture map_without_outcome(WGPUBuffer buffer, WGPUFlags mode, std::size_t offset, std::size_t size,
                               WGPUBufferMapCallbackInfo cb) {
  g_stashed = {cb.callback, cb.userdata1, cb.userdata2};
  cb.callback = swallow_map;
  return g_real.wgpuBufferMapAsync(buffer, mode, offset, size, cb);
}

WGPUFuture map_misaligned(WGPUBuffer buffer, WGPUFlags mode, std::size_t, std::size_t size,
                          WGPUBufferMapCallbackInfo cb) {
  return g_real.wgpuBufferMapAsync(buffer, mode, 3, size, cb);
}

TEST(GpuTier, ImplementationFailuresEndTheJobWithoutReports) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  testing_support::generate_job(dir / "in", 100, 1000, 9);
  struct Row {
    const char* name;
    void (*adjust)(gpu::Api&);
    const char* message_start;
  };
  const Row ROWS[] = {
      {"no adapter but Null", [](gpu::Api& a) { a.wgpuInstanceRequestAdapter = request_null_adapter; },
       "no GPU adapter found"},
      {"accumulators above the buffer limit", [](gpu::Api& a) { a.wgpuAdapterGetLimits = tiny_limits; },
       "100 account slots need 800 bytes per accumulator, more than the adapter's limit of 64 bytes"},
      {"validation error", [](gpu::Api& a) { a.wgpuDeviceCreateBindGroup = bind_group_missing_an_entry; },
       "validation error: "},
      {"map without an outcome", [](gpu::Api& a) { a.wgpuBufferMapAsync = map_without_outcome; }, "map failed: "},
      {"map rejected", [](gpu::Api& a) { a.wgpuBufferMapAsync = map_misaligned; }, "map failed: "},
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.name);
    GpuRun run;
    run.seams.load = adjusted_api([&row](gpu::Api& api) {
      g_real = api;
      row.adjust(api);
    });
    auto r = run_gpu(dir / "in", dir / "out", 0, run);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().message.starts_with(row.message_start)) << r.result.error().message;
    if (std::string_view(row.message_start).ends_with(": ")) {
      // The implementation's own description follows the prefix.
      EXPECT_GT(r.result.error().message.size(), std::string_view(row.message_start).size());
    }
    EXPECT_FALSE(has_reports(dir / "out"));
    if (g_stashed.callback != nullptr) {
      // Hand back the outcome the stand-in kept, as a late callback would.
      g_stashed.callback(2, WGPUStringView{nullptr, 0}, g_stashed.userdata1, g_stashed.userdata2);
      g_stashed = {};
    }
  }
}

std::vector<WGPUBackendType> g_requested;

WGPUFuture record_request(WGPUInstance instance, const WGPURequestAdapterOptions* options,
                          WGPURequestAdapterCallbackInfo cb) {
  g_requested.push_back(options->backendType);
  return g_real.wgpuInstanceRequestAdapter(instance, options, cb);
}

// Backends after the chosen adapter's are not looked for: the OpenGL ones
// load libEGL and start a GL context, which a run on the Vulkan adapter
// does not need (and which crashes inside mesa under a tight memory cap).
TEST(GpuTier, LooksForTheBackendsUpToTheChosenAdapterOnly) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  write_job(dir / "in", "account_id,balance_cents\n0,1\n", "account_id,amount_cents,type\n0,1,D\n");
  const std::vector<WGPUBackendType> all = {WGPUBackendType_Vulkan, WGPUBackendType_OpenGLES,
                                            WGPUBackendType_OpenGL};
  // Each adapter present, then the first index past them, which looks at
  // every backend.
  for (std::uint64_t adapter = 0; adapter <= adapters().size(); ++adapter) {
    SCOPED_TRACE(adapter);
    std::size_t looked_for = all.size();
    if (adapter < adapters().size()) {
      const auto at = std::find(all.begin(), all.end(), adapters()[adapter].backend);
      ASSERT_NE(at, all.end()) << "adapter " << adapter << " has a backend the tier never asks for";
      looked_for = static_cast<std::size_t>(at - all.begin()) + 1;
    }
    GpuRun run;
    run.seams.load = adjusted_api([](gpu::Api& api) {
      g_real = api;
      api.wgpuInstanceRequestAdapter = record_request;
    });
    g_requested.clear();
    auto r = run_gpu(dir / "in", dir / "out", adapter, run);
    EXPECT_EQ(static_cast<bool>(r.result), adapter < adapters().size());
    EXPECT_EQ(g_requested, std::vector<WGPUBackendType>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(looked_for)));
  }
}

}  // namespace

namespace {

std::string rows_of(int n, const std::string& row) {
  std::string out;
  for (int i = 0; i < n; ++i) out += row + "\n";
  return out;
}

// Counts at the 32-bit edge: the counts' low words start just below 2^32,
// so a few rows carry into the high words, in both modes and on every
// adapter; no job is long enough to show this with the cpu tier.
TEST(GpuTier, CountsCarryPast2To32) {
  SKIP_WITHOUT_GPU_ADAPTER();
  constexpr std::uint32_t START = 0xFFFFFFFEu;  // 2^32 - 2
  TempDir dir;
  write_job(dir / "in", "id,bal\n0,0\n1,0\n2,0\n3,0\n",
            "acct,amt,kind\n" + rows_of(3, "1,1,D") + rows_of(1, "2,4294967295,W") + rows_of(2, "3,2,D"));
  for (bool strict : {false, true}) {
    for (const auto& a : adapters()) {
      SCOPED_TRACE(testing::Message() << (strict ? "strict" : "default") << ", adapter " << a.index);
      GpuRun run;
      run.seams.counts_start = always(START);
      run.options.strict = strict;
      auto r = run_gpu(dir / "in", dir / "out", a.index, run);
      ASSERT_TRUE(r.result) << common::render(r.result.error());
      EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"),
                "ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n"
                "0,0,0,4294967294,0\n"
                "1,3,0,4294967297,3\n"
                "2,0,4294967295,4294967295,-4294967295\n"
                "3,4,0,4294967296,4\n"
                "-1,7,4294967295,17179869182,-4294967288\n");
    }
  }
}

TEST(GpuTierStrict, ValuesUpToTheBoundsGiveTheCpuTiersReports) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  // Slot 3's balance brings the totals row's ending balance to 2^63 - 1
  // exactly; one cent more is refused by strict runs.
  write_job(dir / "in", "id,bal\n0,0\n1,7\n2,0\n3,9223372036854775788\n",
            "acct,amt,kind\n"
            "1,4294967295,D\n"                           // the largest amount: deposits at 2^32 - 1
            "2,2147483648,W\n2,2147483647,Withdrawal\n"  // withdrawals at 2^32 - 1
            "3,0,D\n0,\"0012\",Deposit\n");
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "default");
    const auto cpu_out = dir / (strict ? "cpu-strict" : "cpu");
    std::FILE* sink = std::tmpfile();
    ASSERT_TRUE(cpu::run(dir / "in", cpu_out, common::Console{sink}, job::RunOptions{{}, strict}));
    std::fclose(sink);
    GpuRun run;
    run.options.strict = strict;
    auto r = run_gpu(dir / "in", dir / "gpu", 0, run);
    ASSERT_TRUE(r.result) << common::render(r.result.error());
    EXPECT_EQ(read_file(dir / "gpu" / "final_balances.csv"), read_file(cpu_out / "final_balances.csv"));
    EXPECT_EQ(read_file(dir / "gpu" / "summary_report.csv"), read_file(cpu_out / "summary_report.csv"));
  }
  EXPECT_EQ(read_file(dir / "cpu-strict" / "summary_report.csv"), read_file(dir / "cpu" / "summary_report.csv"));
}

}  // namespace

namespace {

// Account ranges: a job whose slots do not fit one binding keeps each range
// in accumulators of its own. Ranges of 4 slots over 14 slots give the
// ranges 0-3, 4-7, 8-11 and the short 12-13.
constexpr std::uint64_t RANGE_SLOTS = 4;
constexpr int RANGES = 4;
constexpr const char* RANGED_BALANCES =
    "id,bal\n0,10\n1,11\n2,12\n3,13\n4,14\n5,15\n6,16\n7,17\n8,18\n9,19\n10,20\n11,21\n12,22\n13,23\n";

std::atomic<int> g_sums_buffers{0};

WGPUBuffer count_sums_buffers(WGPUDevice device, const WGPUBufferDescriptor* desc) {
  if (gpu::to_string(desc->label) == "sums") ++g_sums_buffers;
  return g_real.wgpuDeviceCreateBuffer(device, desc);
}

GpuRun ranged_options(bool strict, std::size_t batch_rows, std::size_t chunks) {
  GpuRun run;
  run.options.strict = strict;
  run.seams.batch_rows = always(batch_rows);
  run.options.chunks = chunks;
  run.seams.range_slots = [](std::uint64_t binding_slots) { return std::min(binding_slots, RANGE_SLOTS); };
  run.seams.read_back_rows = always(std::uint64_t{3});  // each range of 4 comes back in two pieces
  run.seams.load = adjusted_api([](gpu::Api& api) {
    g_real = api;
    api.wgpuDeviceCreateBuffer = count_sums_buffers;
  });
  g_sums_buffers = 0;
  return run;
}

TEST(GpuTierRanges, AccountsOverSeveralRangesGiveTheCpuTiersReports) {
  SKIP_WITHOUT_GPU_ADAPTER();
  TempDir dir;
  // Every range's first and last slot, and slots between them, in an order
  // that mixes the ranges within each batch.
  constexpr int SLOTS[] = {0, 3, 4, 7, 8, 11, 12, 13, 1, 6, 9, 2};
  std::string tx = "acct,amt,kind\n";
  for (int i = 0; i < 97; ++i) {
    tx += std::to_string(SLOTS[(i * 5) % std::size(SLOTS)]) + "," + std::to_string(1000 + 37 * i) + "," +
          (i % 3 == 0 ? "W" : "D") + "\n";
  }
  write_job(dir / "in", RANGED_BALANCES, tx);
  struct Row {
    std::uint64_t adapter;
    bool strict;
    std::size_t batch_rows;
    std::size_t chunks;
  };
  const Row ROWS[] = {
      {0, false, 5, 2},     // batches that miss some ranges
      {0, true, 5, 2},      // strict: the same shader and bindings
      {0, false, 1000, 1},  // one batch over every range
      {last_adapter(), false, 7, 3},  // another backend's binding offset alignment, where there is one
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(std::to_string(row.adapter) + (row.strict ? " strict" : " lenient") + " batch " +
                 std::to_string(row.batch_rows));
    std::FILE* sink = std::tmpfile();
    ASSERT_TRUE(cpu::run(dir / "in", dir / "cpu", common::Console{sink}, job::RunOptions{{}, row.strict}));
    std::fclose(sink);
    auto r = run_gpu(dir / "in", dir / "gpu", row.adapter, ranged_options(row.strict, row.batch_rows, row.chunks));
    ASSERT_TRUE(r.result) << common::render(r.result.error());
    EXPECT_EQ(g_sums_buffers, RANGES);
    EXPECT_EQ(read_file(dir / "gpu" / "final_balances.csv"), read_file(dir / "cpu" / "final_balances.csv"));
    EXPECT_EQ(read_file(dir / "gpu" / "summary_report.csv"), read_file(dir / "cpu" / "summary_report.csv"));
    EXPECT_NE(r.console.find("read+dispatch 97 rows in "), std::string::npos) << r.console;
  }
}

TEST(GpuTierRanges, TotalsPast2To32StayWithTheirAbsoluteSlot) {
  SKIP_WITHOUT_GPU_ADAPTER();
  // Counts start 16 below 2^32, so slot 4 (a range's first) carries into its
  // high word and slot 12 stops just short of it; slot 9's deposits and
  // slot 13's withdrawals pass 2^32 in ranges of their own.
  TempDir dir;
  write_job(dir / "in", RANGED_BALANCES,
            "acct,amt,kind\n" + rows_of(17, "4,1,D") + rows_of(15, "12,1,W") + rows_of(50, "9,99999999,D") +
                rows_of(43, "13,99999999,W"));
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "default");
    GpuRun run = ranged_options(strict, 16, 2);
    run.seams.counts_start = always(0xFFFFFFF0u);
    auto r = run_gpu(dir / "in", dir / "out", 0, run);
    ASSERT_TRUE(r.result) << common::render(r.result.error());
    EXPECT_EQ(g_sums_buffers, RANGES);
    const std::string summary = read_file(dir / "out" / "summary_report.csv");
    for (const char* row : {"\n4,17,0,4294967297,31\n", "\n12,0,15,4294967295,7\n", "\n9,4999999950,0,4294967330,4999999969\n",
                            "\n13,0,4299999957,4294967323,-4299999934\n", "\n5,0,0,4294967280,15\n"}) {
      EXPECT_NE(summary.find(row), std::string::npos) << row << summary;
    }
  }
}

}  // namespace
