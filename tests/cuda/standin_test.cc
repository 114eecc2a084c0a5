// The driver stand-in itself: its interpreter must run the group-by kernel
// as written, so that a wrong kernel gives wrong results or a fault, never
// the right reports by accident. Driven through the tier's own driver layer.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cuda/device.h"
#include "cuda/kernel.h"
#include "harness.h"

namespace {

using namespace cuda_test;

using Tables = std::array<std::vector<std::uint64_t>, 3>;  // deposits, withdrawals, counts

// Rows as the tier sends them: the account id with job::DEPOSIT_FLAG set for
// a deposit, and the amount.
struct Batch {
  // Parallel columns: row i is acct[i] with amt[i]. run_groupby takes the row count from acct and
  // copies that many entries from both, so amt must be at least as long.
  std::vector<std::uint32_t> acct, amt;
};
// The kernel reads the flag as the sign of the 32-bit id word and masks the id with 2147483647, so
// an id has 31 bits and 1 | DEP is a deposit to account 1.
constexpr std::uint32_t DEP = job::DEPOSIT_FLAG;

// Loads `ptx`, runs it over one batch into fresh accumulators of `slots`
// 64-bit entries and reads them back. The error is the failing step and the
// driver's text.
std::variant<Tables, std::string> run_groupby(const std::string& ptx, const Batch& batch, std::size_t slots) {
  // The device is declared before the module and the buffers, so on every return path, early
  // errors included, they are destroyed first and the device last.
  auto device = cuda::Device::open();
  if (!device) return "open: " + device.error().message;
  auto module = cuda::Module::load(*device, ptx.c_str());
  if (!module) return "load: " + module.error().message;
  auto fn = module->function("groupby");
  if (!fn) return "function: " + fn.error().message;
  const std::size_t b = batch.acct.size();
  std::array<cuda::DeviceBuffer, 5> bufs;  // acct, amt, deposits, withdrawals, counts
  // Host columns in the order of the first two buffers; the upload loop below indexes both arrays
  // with the same i.
  const void* host[2] = {batch.acct.data(), batch.amt.data()};
  for (std::size_t i = 0; i < 5; ++i) {
    // Columns hold 4 bytes a row and accumulators SLOT_BYTES a slot. For SMALL with 3 slots that
    // makes 20-byte columns and 24-byte accumulators, and the fault cases below depend on these
    // exact ends.
    auto buf = cuda::DeviceBuffer::allocate(*device, i < 2 ? b * 4 : slots * cuda::SLOT_BYTES);
    if (!buf) return "alloc: " + buf.error().message;
    bufs[i] = std::move(*buf);
    // The kernel adds to what an accumulator already holds, so the three of them must start from
    // zero.
    auto r = i < 2 ? bufs[i].upload(host[i], b * 4) : bufs[i].zero();
    if (!r) return "fill: " + r.error().message;
  }
  // Waiting before the launch lets a failure of the queued uploads or fills be reported as "fill"
  // instead of being blamed on a later step.
  if (auto r = device->synchronize(); !r) return "fill: " + r.error().message;
  // The kernel's parameters in its own order: five buffer addresses, the row count, the slot
  // count, each passed as 64 bits.
  std::array<std::uint64_t, 7> params{};
  for (std::size_t i = 0; i < 5; ++i) params[i] = bufs[i].address();
  params[5] = b;
  params[6] = slots;
  // The grid is rounded up to whole blocks, so 5 rows still start 256 threads; those with an index
  // of b or more must leave before they touch a column.
  if (auto l = cuda::launch(*device, *fn, cuda::grid_blocks(b), cuda::BLOCK_THREADS, params); !l) {
    return "launch: " + l.error().message;
  }
  Tables out;
  for (std::size_t t = 0; t < 3; ++t) {
    out[t].resize(slots);
    // A launch is only queued here, so a kernel that faults does not fail at the launch: its error
    // comes out of the read-back or the wait after it, and both carry the prefix "read".
    if (auto r = bufs[2 + t].download(out[t].data(), slots * cuda::SLOT_BYTES); !r) return "read: " + r.error().message;
  }
  // The downloads are complete only after this wait; until then the vectors in `out` must neither
  // be read nor go away.
  if (auto r = device->synchronize(); !r) return "read: " + r.error().message;
  return out;
}

// Changes the first occurrence only. A pattern that is not found fails the test but returns the
// text unchanged, so a case cannot quietly run the unpatched kernel after the PTX has been
// reworded.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each test gets a fresh fixture, and with it its own Standin. Tests that run several cases call
// configure() again for each, which also clears the leak count, so they check leaks themselves
// before the next case does so.
class DriverStandin : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no case runs against some other
    // driver library.
    ASSERT_EQ(standin.problem(), "") << "run these tests through ctest, which puts the stand-in on LD_LIBRARY_PATH";
    standin.configure();
  }
  // Whatever a test made, the context's release found nothing left over.
  void TearDown() override { standin.expect_no_leaks(); }
  Standin standin;
};

// By slot: 0 has a deposit of 5; 1 has a withdrawal of 7 and deposits of 9 and 4294967295,
// together 4294967304; 2 has a withdrawal of 11. The row counts are 1, 3 and 1.
const Batch SMALL{{0 | DEP, 1, 1 | DEP, 2, 1 | DEP}, {5, 7, 9, 11, 4294967295u}};
// Slot 1's deposits pass 2^32: the 64-bit adds carry into the high word.
const Tables SMALL_RESULT{{{5, 4294967304u, 0}, {0, 7, 11}, {1, 3, 1}}};

// Each case changes at most one piece of the PTX and names the exact outcome, either the tables
// that this change must produce or the step and driver error it must end in.
TEST_F(DriverStandin, RunsTheKernelAsWritten) {
  struct Case {
    const char* name;
    std::string ptx;
    std::variant<Tables, std::string> want;
  };
  const std::string ptx = cuda::GROUPBY_PTX;
  // The prefix is "read" because a fault in a queued kernel shows at the read-back, not at the
  // launch.
  const std::string illegal = "read: DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, \"an illegal memory access was encountered\")";
  // Worked results: an unguarded withdrawal add puts 7 + 4294967304 = 4294967311 in slot 1; a
  // 32-bit deposit add wraps 9 + 4294967295 to 8 and loses the carry. No id here equals 3, so the
  // off-by-one bound faults on a row: thread 5 reads at offset 20 of a 20-byte column. With a
  // stride of 16 bytes slot 1 still lands inside the 24 bytes, at 16, while slot 2 lands at 32 and
  // faults. The unsigned test agrees with the signed one because no value compared is negative.
  const Case cases[] = {
      {"the shipped kernel", ptx, SMALL_RESULT},
      {"flag read the other way", replaced(ptx, "setp.lt.s32 \t%p3, %r4, 0", "setp.ge.s32 \t%p3, %r4, 0"),
       Tables{{{0, 7, 11}, {5, 4294967304u, 0}, {1, 3, 1}}}},
      {"withdrawal add unguarded",
       replaced(ptx, "@!%p3 red.global.add.u64 \t[%rd22], %rd17", "red.global.add.u64 \t[%rd22], %rd17"),
       Tables{{{5, 4294967304u, 0}, {5, 4294967311u, 11}, {1, 3, 1}}}},
      // The id test then drops every deposit: no write lands outside the totals.
      {"flag left in the id", replaced(ptx, "and.b32 \t%r5, %r4, 2147483647", "and.b32 \t%r5, %r4, 4294967295"),
       Tables{{{0, 0, 0}, {0, 7, 11}, {0, 1, 1}}}},
      {"count by two", replaced(ptx, "[%rd24], 1;", "[%rd24], 2;"), Tables{{{5, 4294967304u, 0}, {0, 7, 11}, {2, 6, 2}}}},
      {"32-bit deposit adds", replaced(ptx, "@%p3 red.global.add.u64 \t[%rd20], %rd17", "@%p3 red.global.add.u32 \t[%rd20], %r6"),
       Tables{{{5, 8, 0}, {0, 7, 11}, {1, 3, 1}}}},
      {"register read before it is set", replaced(ptx, "add.s64 \t%rd22, %rd21, %rd18", "add.s64 \t%rd22, %rd23, %rd18"),
       illegal},
      {"bound test off by one", replaced(ptx, "setp.ge.s64", "setp.gt.s64"), illegal},
      {"slot stride of 16 bytes", replaced(ptx, "shl.b64 \t%rd18, %rd14, 3", "shl.b64 \t%rd18, %rd14, 4"), illegal},
      {"unsigned bound test", replaced(ptx, "setp.ge.s64", "setp.ge.u64"), SMALL_RESULT},
      {"newer ISA", replaced(ptx, ".version 7.0", ".version 8.5"),
       "load: DriverError(CUDA_ERROR_UNSUPPORTED_PTX_VERSION, \"the provided PTX was compiled with an unsupported "
       "toolchain.\")"},
      {"newer target", replaced(ptx, ".target sm_52", ".target sm_90"),
       "load: DriverError(CUDA_ERROR_INVALID_PTX, \"a PTX JIT compilation failed\")"},
      {"32-bit register as an address", replaced(ptx, "ld.global.nc.u32 \t%r4, [%rd13]", "ld.global.nc.u32 \t%r4, [%r3]"),
       "load: DriverError(CUDA_ERROR_INVALID_PTX, \"a PTX JIT compilation failed\")"},
      {"unknown instruction", replaced(ptx, "ret;", "trap;"),
       "load: DriverError(CUDA_ERROR_INVALID_PTX, \"a PTX JIT compilation failed\")"},
      {"other entry name", replaced(ptx, ".entry groupby(", ".entry group_by("),
       "function: DriverError(CUDA_ERROR_NOT_FOUND, \"named symbol not found\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.configure();
    const auto got = run_groupby(c.ptx, SMALL, 3);
    if (const auto* want_tables = std::get_if<Tables>(&c.want)) {
      // The streamed std::get runs only when the assertion fails, which is when `got` holds the
      // string; on success it is not evaluated and cannot throw.
      ASSERT_TRUE(std::holds_alternative<Tables>(got)) << std::get<std::string>(got) << "\n" << standin.log();
      EXPECT_EQ(std::get<Tables>(got), *want_tables);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(c.want));
    }
    // Checked inside the loop, since the next configure() clears the count and TearDown would see
    // the last case alone.
    EXPECT_EQ(standin.leaks(), 0) << standin.log();
  }
}

TEST_F(DriverStandin, InterleavedThreadsLoseTheUpdatesOfAPlainReadModifyWrite) {
  // Every row on one slot: with the threads of a block switched at each
  // memory access, a load-add-store kernel loses updates that atomics keep.
  const std::string ptx = cuda::GROUPBY_PTX;
  // %rd19, the deposits' base, is free once the slot's address is taken from it.
  const std::string plain_add =
      "@%p3 ld.global.u64 \t%rd19, [%rd20];\n\t@%p3 add.s64 \t%rd19, %rd19, %rd17;\n\t@%p3 st.global.u64 \t[%rd20], %rd19";
  struct Case {
    const char* name;
    std::string ptx;
    // Whether the deposits must come out right; if not, they must fall short of the right total.
    bool exact;
  };
  const Case cases[] = {
      {"the shipped kernel", ptx, true},
      {"deposits by plain load and store", replaced(ptx, "@%p3 red.global.add.u64 \t[%rd20], %rd17", plain_add), false},
  };
  // 3000 rows make 12 blocks, the last one partly idle. With 2 per row the right totals are 6000
  // deposited, nothing withdrawn and 3000 rows counted.
  constexpr std::size_t rows = 3000;
  const Batch batch{std::vector<std::uint32_t>(rows, 0 | DEP), std::vector<std::uint32_t>(rows, 2)};
  const Tables right{{{2 * rows}, {0}, {rows}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.configure();
    const auto got = run_groupby(c.ptx, batch, 1);
    ASSERT_TRUE(std::holds_alternative<Tables>(got)) << std::get<std::string>(got);
    if (c.exact) {
      EXPECT_EQ(std::get<Tables>(got), right);
    } else {
      // Only a shortfall is required: how many updates are lost depends on the order in which the
      // threads are switched.
      EXPECT_LT(std::get<Tables>(got)[0][0], right[0][0]);
      EXPECT_EQ(std::get<Tables>(got)[2], right[2]);  // the counts stay atomic
    }
  }
}

TEST_F(DriverStandin, ModulesLoadWhereTheDeviceAndDriverAreNewEnough) {
  struct Case {
    const char* sm;
    const char* isa;
    std::string error;  // empty: the kernel loads and computes SMALL_RESULT
    std::string log;    // the compiler's log, the error's cause
  };
  // The kernel asks for sm_52 and ISA 7.0. Equal or newer values load, and each failing row is too
  // old in one respect only, so the error shows which of the two checks refused it.
  const Case cases[] = {
      {"52", "7.0", "", ""},
      {"70", "7.0", "", ""},
      {"75", "8.0", "", ""},
      {"90", "8.4", "", ""},
      {"50", "8.0", "load: DriverError(CUDA_ERROR_INVALID_PTX, \"a PTX JIT compilation failed\")",
       "ptxas fatal   : target sm_52 is newer than the device's sm_50"},
      {"80", "6.4",
       "load: DriverError(CUDA_ERROR_UNSUPPORTED_PTX_VERSION, \"the provided PTX was compiled with an unsupported "
       "toolchain.\")",
       "ptxas fatal   : PTX ISA 7.0 is newer than this driver's 6.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm_" << c.sm << ", PTX ISA " << c.isa);
    // Set ahead of configure() and the opening of the device, and kept alive for the whole pass so
    // that the load sees them too.
    const ScopedEnv sm("STANDIN_CUDA_SM", c.sm), isa("STANDIN_CUDA_PTX", c.isa);
    standin.configure();
    if (c.error.empty()) {
      const auto got = run_groupby(cuda::GROUPBY_PTX, SMALL, 3);
      ASSERT_TRUE(std::holds_alternative<Tables>(got)) << std::get<std::string>(got);
      EXPECT_EQ(std::get<Tables>(got), SMALL_RESULT);
      continue;
    }
    // The failing cases load the module directly because run_groupby passes on the message alone
    // and drops the causes, where the compiler's log is.
    auto device = cuda::Device::open();
    ASSERT_TRUE(device) << device.error().message;
    auto module = cuda::Module::load(*device, cuda::GROUPBY_PTX);
    ASSERT_FALSE(module);
    // The prefix is added by hand so that the expected text has the same form as the errors of
    // run_groupby.
    EXPECT_EQ("load: " + module.error().message, c.error);
    EXPECT_EQ(module.error().causes, std::vector<std::string>{c.log});
  }
}

TEST_F(DriverStandin, LaunchesBeyondTheGridOrTheFunctionsBlockLimitAreRefused) {
  const std::string ptx = cuda::GROUPBY_PTX;
  struct Case {
    const char* name;
    std::string ptx;
    std::uint32_t grid, block;
    bool accepted;
  };
  // Each refusal crosses one limit: a grid of 2^31 is one more than a signed 32-bit count can
  // hold, 257 is one above the kernel's .maxntid of 256, and 200 would fit 256 but not the lowered
  // 128. The block of 1024 shows that the function's limit counts, not just the device's.
  const Case cases[] = {
      {"a full block", ptx, 1, 256, true},
      {"grid_x of 2^31", ptx, 0x80000000u, 256, false},
      {"a block above .maxntid", ptx, 1, 257, false},
      {"a block of the device's limit", ptx, 1, 1024, false},
      {"a block above a lowered .maxntid", replaced(ptx, ".maxntid 256, 1, 1\n{\n\t.reg .pred \t%p<4>;",
                                                    ".maxntid 128, 1, 1\n{\n\t.reg .pred \t%p<4>;"),
       1, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.configure();
    auto device = cuda::Device::open();
    ASSERT_TRUE(device) << device.error().message;
    auto module = cuda::Module::load(*device, c.ptx.c_str());
    ASSERT_TRUE(module) << module.error().message;
    auto fn = module->function("groupby");
    ASSERT_TRUE(fn);
    // b = 0: a launch that is accepted runs no row.
    std::array<std::uint64_t, 7> params{};
    // Bad dimensions are refused by the launch call itself, unlike memory faults, which appear at
    // a later wait.
    auto launched = cuda::launch(*device, *fn, c.grid, c.block, params);
    if (c.accepted) {
      EXPECT_TRUE(launched) << launched.error().message;
      // The buffer addresses are all 0 here, so this wait would report a fault if a thread got
      // past the row test.
      EXPECT_TRUE(device->synchronize());
    } else {
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().message, "DriverError(CUDA_ERROR_INVALID_VALUE, \"invalid argument\")");
    }
  }
}

TEST_F(DriverStandin, ModuleUnloadNeedsTheContextAndNoLaunchInFlight) {
  // The raw driver calls, since the owners ignore what a release says.
  struct Case {
    const char* name;
    bool launch_queued;
    bool context_current;
    int want;
  };
  // The raw driver calls return plain integers, so the two expected refusals are given names here.
  constexpr int INVALID_CONTEXT = 201, NOT_PERMITTED = 800;
  const Case cases[] = {
      {"idle, with the context", false, true, 0},
      {"a launch still queued", true, true, NOT_PERMITTED},
      {"no current context", false, false, INVALID_CONTEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.configure();
    auto device = cuda::Device::open();
    ASSERT_TRUE(device) << device.error().message;
    const cuda::DriverApi& api = device->api();
    // A raw handle without an owner: the test must unload it itself on every path, or TearDown
    // reports a leak.
    cuda::CUmodule m = nullptr;
    ASSERT_EQ(api.cuModuleLoadDataEx(&m, cuda::GROUPBY_PTX, 0, nullptr, nullptr), 0);
    cuda::CUfunction f = nullptr;
    ASSERT_EQ(api.cuModuleGetFunction(&f, m, "groupby"), 0);
    std::array<std::uint64_t, 7> params{};
    if (c.launch_queued) {
      // Nothing waits for this launch before the unload below, so the module is still in use when
      // the unload is tried.
      ASSERT_TRUE(cuda::launch(*device, f, 1, 256, params));
    }
    if (!c.context_current) {
      ASSERT_EQ(api.cuCtxSetCurrent(nullptr), 0);
    }
    EXPECT_EQ(api.cuModuleUnload(m), c.want);
    // The order matters: one case has cleared the current context, so it is put back before the
    // wait, and the wait ends the queued launch before the second unload.
    ASSERT_TRUE(device->make_current());
    ASSERT_TRUE(device->synchronize());
    // A refused unload must leave the module loaded, which a second, successful unload proves.
    // After a first success the handle is gone and must not be used again.
    if (c.want != 0) {
      EXPECT_EQ(api.cuModuleUnload(m), 0);
    }
  }
}

TEST_F(DriverStandin, EachAllocationGoesBackByItsOwnCall) {
  // A pool release of memory from a device without pools is refused, and the
  // memory stays: the leak count sees it.
  for (bool pools : {true, false}) {
    SCOPED_TRACE(pools ? "pools" : "no pools");
    standin.configure("", pools);
    {
      // The enclosing braces end the device's life before the leak count is read below.
      auto device = cuda::Device::open();
      ASSERT_TRUE(device) << device.error().message;
      const cuda::DriverApi& api = device->api();
      cuda::CUdeviceptr plain = 0;
      ASSERT_EQ(api.cuMemAlloc_v2(&plain, 64), 0);
      // Memory from the plain allocator may go back by the pool's release where pools exist;
      // without them the call is refused and `plain` stays allocated on purpose.
      EXPECT_EQ(api.cuMemFreeAsync(plain, nullptr), pools ? 0 : 801);
      {
        // An inner scope, so that the owner has released its buffer before the calls are counted.
        auto owned = cuda::DeviceBuffer::allocate(*device, 64);
        ASSERT_TRUE(owned) << owned.error().message;
      }
      // With pools the log holds two pool releases, the raw one above and the owner's. Without
      // pools the owner uses the plain release, and that is the one call counted.
      EXPECT_EQ(standin.calls(pools ? "cuMemFreeAsync" : "cuMemFree_v2").size(), pools ? 2u : 1u);
    }
    EXPECT_EQ(standin.leaks(), pools ? 0 : 1) << standin.log();
    standin.configure();  // the expected leak is not the test's failure
  }
}

TEST_F(DriverStandin, AccountsOutsideTheAccumulatorsAreDroppedByTheIdTest) {
  // The kernel tests each id against N once, so a slip on the host cannot
  // write outside the totals; without that test the stand-in catches the
  // access that real memory might not.
  const std::string ptx = cuda::GROUPBY_PTX;
  // Removes the branch taken when the id test fails, so a bad id goes on to the adds.
  const std::string unchecked = replaced(ptx, "@%p2 bra \t$L__BB0_2;", "");
  const std::string illegal = "read: DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, \"an illegal memory access was encountered\")";
  // The largest id, the first one past the 3 slots, and 2^30, whose byte offset of 2^33 has 32
  // zero low bits: an offset computed in 32 bits would land on slot 0 and go unnoticed.
  for (std::uint32_t bad : {0x7FFFFFFFu, 3u, 1u << 30}) {
    SCOPED_TRACE(bad);
    standin.configure();
    Batch batch{{0 | DEP, bad | DEP, 2}, {1, 1, 4}};
    const auto got = run_groupby(ptx, batch, 3);
    ASSERT_TRUE(std::holds_alternative<Tables>(got)) << std::get<std::string>(got);
    // The bad row adds neither its amount nor a count, and the rows before and after it are still
    // booked.
    EXPECT_EQ(std::get<Tables>(got), (Tables{{{1, 0, 0}, {0, 0, 4}, {1, 0, 1}}}));
    standin.configure();
    const auto faulted = run_groupby(unchecked, batch, 3);
    ASSERT_TRUE(std::holds_alternative<std::string>(faulted));
    EXPECT_EQ(std::get<std::string>(faulted), illegal);
  }
}

TEST_F(DriverStandin, EveryThreadOfTheGridRuns) {
  // Rows on every block boundary, all on one slot, with an amount of 0 still counted.
  for (std::size_t b : {1u, 255u, 256u, 257u, 3000u}) {
    SCOPED_TRACE(b);
    standin.configure();
    Batch batch{std::vector<std::uint32_t>(b, 1), std::vector<std::uint32_t>(b, 3)};
    batch.amt[b - 1] = 0;
    batch.acct[0] |= DEP;
    const auto got = run_groupby(cuda::GROUPBY_PTX, batch, 2);
    ASSERT_TRUE(std::holds_alternative<Tables>(got)) << std::get<std::string>(got);
    const std::uint64_t n = b;
    // The first row is the one deposit and the last row has amount 0. At b = 257 that gives 3
    // deposited, 3 * 255 = 765 withdrawn and 257 counted. At b = 1 both changes hit the same row,
    // so the sums are 0 and the count is 1. Slot 0 must stay untouched.
    const Tables want{{{0, b == 1 ? 0u : 3u}, {0, b == 1 ? 0u : 3 * (n - 2)}, {0, n}}};
    EXPECT_EQ(std::get<Tables>(got), want);
  }
}

TEST_F(DriverStandin, MemoryPoolsAnswerBothWays) {
  for (bool pools : {true, false}) {
    SCOPED_TRACE(pools);
    standin.configure("", pools);
    auto device = cuda::Device::open();
    ASSERT_TRUE(device) << device.error().message;
    // The device's own answer is checked first, then the call log, so that a device which reports
    // pools but allocates the plain way would fail.
    EXPECT_EQ(device->pooled(), pools);
    auto buf = cuda::DeviceBuffer::allocate(*device, 64);
    ASSERT_TRUE(buf) << buf.error().message;
    EXPECT_EQ(standin.calls(pools ? "cuMemAllocAsync" : "cuMemAlloc_v2").size(), 1u);
  }
}

// A one-parameter kernel, `bump`, around `body`: %rd2 holds the global
// address of the parameter, %r1 and %r2 are free 32-bit registers and %rd1 a
// free 64-bit one.
std::string bump_kernel(const std::string& body) {
  // `%r<3>` declares %r0 to %r2 and `%rd<3>` likewise %rd0 to %rd2, so a body that needs more
  // registers needs a change here. The body must end its last instruction with a semicolon, as
  // only the `ret` is added after it.
  return ".version 7.0\n.target sm_52\n.address_size 64\n"
         ".visible .entry bump(\n\t.param .u64 bump_param_0\n)\n{\n"
         "\t.reg .b32 \t%r<3>;\n\t.reg .b64 \t%rd<3>;\n"
         "\tld.param.u64 \t%rd1, [bump_param_0];\n\tcvta.to.global.u64 \t%rd2, %rd1;\n\t" +
         body + "\n\tret;\n}\n";
}

// Runs `bump` over `grid` blocks of `block` threads with the address of 16
// zeroed bytes, and reads back the first 32-bit word; or the failing step.
std::variant<std::uint32_t, std::string> run_bump(const std::string& ptx, std::uint32_t grid,
                                                  std::uint32_t block) {
  auto device = cuda::Device::open();
  if (!device) return "open: " + device.error().message;
  auto module = cuda::Module::load(*device, ptx.c_str());
  if (!module) return "load: " + module.error().message;
  auto fn = module->function("bump");
  if (!fn) return "function: " + fn.error().message;
  // Four 32-bit words: room for stores beside the first word, while offset 16 is the first one
  // outside.
  auto buf = cuda::DeviceBuffer::allocate(*device, 16);
  if (!buf) return "alloc: " + buf.error().message;
  if (auto z = buf->zero(); !z) return "fill: " + z.error().message;
  std::array<std::uint64_t, 1> params{buf->address()};
  if (auto l = cuda::launch(*device, *fn, grid, block, params); !l) return "launch: " + l.error().message;
  std::uint32_t word = 0;
  if (auto r = buf->download(&word, sizeof word); !r) return "read: " + r.error().message;
  // `word` is filled in by a queued copy, so it may be returned only after this wait, which also
  // brings out a fault in the kernel.
  if (auto r = device->synchronize(); !r) return "read: " + r.error().message;
  return word;
}

TEST_F(DriverStandin, BlocksRunInterleavedSoARaceBetweenThemLosesUpdates) {
  // One thread per block: only blocks running side by side can race.
  const std::string plain = "ld.global.u32 \t%r1, [%rd2];\n\tadd.s32 \t%r2, %r1, 1;\n\tst.global.u32 \t[%rd2], %r2;";
  const std::string atomic = "red.global.add.u32 \t[%rd2], 1;";
  struct Case {
    const char* name;
    std::string body;
    std::uint32_t grid;
    bool exact;
  };
  // Nine blocks of one thread each add 1, so atomics must give 9. The plain version loses some
  // when blocks load the same old value, and with one block nothing can come between its load and
  // its store.
  const Case cases[] = {
      {"atomic adds", atomic, 9, true},
      {"plain load, add and store", plain, 9, false},
      {"a single block cannot race", plain, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.configure();
    const auto got = run_bump(bump_kernel(c.body), c.grid, 1);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(got)) << std::get<std::string>(got);
    if (c.exact) {
      EXPECT_EQ(std::get<std::uint32_t>(got), c.grid);
    } else {
      EXPECT_LT(std::get<std::uint32_t>(got), c.grid);
      // Every store writes a loaded value plus 1, so at least 1 remains however many updates are
      // lost.
      EXPECT_GE(std::get<std::uint32_t>(got), 1u);
    }
  }
}

TEST_F(DriverStandin, GlobalAccessesMustBeNaturallyAligned) {
  const std::string misaligned = "read: DriverError(CUDA_ERROR_MISALIGNED_ADDRESS, \"misaligned address\")";
  struct Case {
    const char* name;
    std::string body;
    std::variant<std::uint32_t, std::string> want;
  };
  // 4-byte accesses need an offset divisible by 4 and 8-byte ones by 8. Stores at 4 and 8 succeed
  // but miss the word that is read back, hence 0; the 64-bit 5 at offset 0 shows in its low half,
  // which comes first in memory. Offset 16 is aligned for its load, so the error there must be the
  // illegal address and not the alignment.
  const Case cases[] = {
      {"a 32-bit store at 4", "mov.u32 \t%r1, 7;\n\tst.global.u32 \t[%rd2+4], %r1;", 0u},
      {"a 32-bit store at 0", "mov.u32 \t%r1, 7;\n\tst.global.u32 \t[%rd2], %r1;", 7u},
      {"a 32-bit load at 2", "ld.global.u32 \t%r1, [%rd2+2];", misaligned},
      {"a 32-bit atomic at 6", "atom.global.add.u32 \t%r1, [%rd2+6], 1;", misaligned},
      {"a 64-bit load at 4", "ld.global.u64 \t%rd1, [%rd2+4];", misaligned},
      {"a 64-bit store at 8", "mov.u64 \t%rd1, 5;\n\tst.global.u64 \t[%rd2+8], %rd1;", 0u},
      {"a 64-bit store at 0", "mov.u64 \t%rd1, 5;\n\tst.global.u64 \t[%rd2], %rd1;", 5u},
      {"past the allocation, aligned", "ld.global.u32 \t%r1, [%rd2+16];",
       "read: DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, \"an illegal memory access was encountered\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.configure();
    const auto got = run_bump(bump_kernel(c.body), 1, 1);
    // Comparing the variants checks the kind of outcome as well as its value: a word where an
    // error is expected fails, and so does the reverse.
    EXPECT_EQ(got, c.want) << standin.log();
  }
}

TEST_F(DriverStandin, PtxTheInterpreterDoesNotModelIsRefusedAtLoad) {
  struct Case {
    const char* body;
    const char* why;  // the compiler's log
  };
  // Each body is one instruction that differs from a supported form in its modifier, types or
  // name. Refusing it at load keeps a kernel from running with that part silently ignored.
  const Case cases[] = {
      {"add.cc.u32 \t%r1, %r1, 1;", "unsupported modifier .cc of add in add.cc.u32"},
      {"add.sat.s32 \t%r1, %r1, 1;", "unsupported modifier .sat of add in add.sat.s32"},
      {"ld.volatile.global.u32 \t%r1, [%rd2];", "unsupported modifier .volatile of ld in ld.volatile.global.u32"},
      {"st.global.wt.u32 \t[%rd2], %r1;", "unsupported modifier .wt of st in st.global.wt.u32"},
      {"atom.global.sys.add.u32 \t%r1, [%rd2], 1;", "unsupported modifier .sys of atom in atom.global.sys.add.u32"},
      {"ld.global.u32.u64 \t%rd1, [%rd2];", "unsupported types of ld in ld.global.u32.u64"},
      {"popc.b32 \t%r1, %r2;", "unsupported instruction popc in popc.b32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    standin.configure();
    auto device = cuda::Device::open();
    ASSERT_TRUE(device) << device.error().message;
    // The kernel text is a temporary that lives until the end of this statement, so the pointer is
    // good for the load call but not after it.
    auto module = cuda::Module::load(*device, bump_kernel(c.body).c_str());
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error().message, "DriverError(CUDA_ERROR_INVALID_PTX, \"a PTX JIT compilation failed\")");
    // The general message is the same for every case; the single cause, the compiler's log, is
    // what shows that the load failed for the intended reason.
    EXPECT_EQ(module.error().causes, std::vector<std::string>{std::string("ptxas fatal   : ") + c.why});
  }
}

}  // namespace
