/*
 * Checks how tiers are looked up by name, registered and refused, using the built-in tiers and one
 * made by wrapping the cpu tier. A lookup returns a tier even for an unknown name, so the tests
 * compare the returned name to tell a match from the fallback. Registration yields a handle, and
 * the name resolves only while that handle lives, which keeps the tests independent of each other.
 * The wrapped tier is also run as a whole job, and its reports are compared with those of a direct
 * cpu run on the same input.
 */
#include "backend/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "cpu/cpu_tier.h"
#include "job/runner.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_job;

// Matching is by exact bytes: a change of case or a trailing space is enough to miss. The echo-cpu
// row expects the fallback because no registration is held while this test runs.
TEST(TierRegistry, ExactNamesSelectTheirTierAndEveryOtherNameTheCpuTier) {
  struct Case {
    const char* backend;
    const char* tier;
  };
  constexpr Case CASES[] = {
      {"cpu", "cpu"},  {"gpu", "gpu"},       {"cuda", "cuda"}, {"GPU", "cpu"},      {"Cuda", "cpu"},
      {"", "cpu"},     {"gpu ", "cpu"},      {"opencl", "cpu"}, {"echo-cpu", "cpu"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.backend);
    EXPECT_EQ(backend::tier_named(c.backend).name, c.tier);
  }
}

TEST(TierRegistry, BuiltInTiersCarryTheirRowRules) {
  struct Case {
    const char* name;
    bool require_rows;
  };
  constexpr Case CASES[] = {{"cpu", true}, {"gpu", false}, {"cuda", false}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const job::Tier tier = backend::tier_named(c.name);
    EXPECT_EQ(tier.require_rows, c.require_rows);
  }
}

// A fourth tier backed by the cpu tier's aggregation, counting its calls and
// saying its own closing line.
job::Tier echo_tier(std::atomic<int>& calls) {
  job::Tier tier = cpu::tier();
  tier.name = "echo-cpu";
  // The init-capture copies the cpu aggregation before the assignment replaces it, so the wrapper
  // calls the original and not itself. The counter is held by reference and must outlive every
  // copy of the tier.
  tier.aggregate = [&calls, aggregate = tier.aggregate](const job::TierJob& job, const common::Console& console) {
    ++calls;
    return aggregate(job, console);
  };
  // The line is returned without a newline; the expected console text in the test below ends in
  // one, so the caller adds it.
  tier.done_line = [](const job::TierJob&, const job::Totals& totals, double, double) {
    return "echo-cpu: " + std::to_string(totals.rows) + " rows";
  };
  return tier;
}

TEST(TierRegistry, ARegisteredTierRunsThroughTheFrameAsTheTierItWraps) {
  // Declared outside the block so that the counter outlives the registered tier that refers to it.
  std::atomic<int> calls{0};
  {
    auto registration = backend::register_tier(echo_tier(calls));
    ASSERT_TRUE(registration) << common::render(registration.error());
    struct Case {
      const char* name;
      bool strict;
      std::string transactions;
      const char* line;  // the closing line; empty where the run fails
      const char* error;
    };
    // The lenient input mixes in a spelled-out kind and a quoted amount, and all four rows must
    // count.
    const Case cases[] = {
        {"lenient", false, "id,amt,kind\n0,5,D\n2,3,W\n1,7,Deposit\n0,\"12\",W\n", "echo-cpu: 4 rows\n", ""},
        {"strict", true, "id,amt,kind\n0,5,D\n2,3,W\n1,7,D\n", "echo-cpu: 3 rows\n", ""},
        // The row rule comes with the tier: reports first, then the failure.
        {"no rows", false, "id,amt,kind\n", "", "no rows parsed"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir dir;
      write_job(dir / "in", "id,bal\n0,100\n1,-4\n2,9\n", c.transactions);
      const job::RunOptions options{2, c.strict};
      auto ref = testing_support::capture_console(
          [&](const common::Console& console) { return cpu::run(dir / "in", dir / "cpu", console, options); });
      // The counter is shared by the cases, so it restarts before each run.
      calls = 0;
      auto got = testing_support::capture_console([&](const common::Console& console) {
        return common::outcome(job::run_job(dir / "in", dir / "echo", backend::tier_named("echo-cpu"), console, options));
      });
      // This holds for the input without rows too: the aggregation runs before the run is failed.
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(got.console, c.line);
      ASSERT_EQ(static_cast<bool>(got.result), static_cast<bool>(ref.result));
      if (!got.result) {
        EXPECT_EQ(got.result.error().message, c.error);
        EXPECT_EQ(ref.result.error().message, c.error);
      }
      // Reached after a failed run as well, so the case without rows must still leave both
      // reports, equal to the cpu tier's.
      for (const char* report : {"final_balances.csv", "summary_report.csv"}) {
        ASSERT_TRUE(fs::exists(dir / "cpu" / report));
        EXPECT_EQ(read_file(dir / "echo" / report), read_file(dir / "cpu" / report)) << report;
      }
    }
  }
  // Gone with its registration: the name falls back like any unknown one.
  EXPECT_EQ(backend::tier_named("echo-cpu").name, "cpu");
}

TEST(TierRegistry, RefusesATakenNameAndAnIncompleteTier) {
  std::atomic<int> calls{0};
  auto first = backend::register_tier(echo_tier(calls));
  ASSERT_TRUE(first) << common::render(first.error());
  const job::Tier complete = echo_tier(calls);
  job::Tier cpu_again = complete, unnamed = complete, no_aggregate = complete, no_line = complete;
  cpu_again.name = "cpu";
  // Differs from the built-in rule, so the lookup after the loop would show it if the refused tier
  // had replaced the built-in one.
  cpu_again.require_rows = false;
  unnamed.name = "";
  no_aggregate.name = "no-aggregate";
  no_aggregate.aggregate = nullptr;
  no_line.name = "no-line";
  no_line.done_line = nullptr;
  struct Case {
    const char* name;
    // A reference, so the tiers above must outlive the table.
    const job::Tier& tier;
    const char* error;
  };
  const Case cases[] = {
      {"a built-in name", cpu_again, "tier cpu is already registered"},
      {"a registered name", complete, "tier echo-cpu is already registered"},
      {"no name", unnamed, "a tier needs a name, an aggregation and a closing line"},
      {"no aggregation", no_aggregate, "a tier needs a name, an aggregation and a closing line"},
      {"no closing line", no_line, "a tier needs a name, an aggregation and a closing line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = backend::register_tier(c.tier);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // A refused registration left the built-in tier and the first one alone.
  EXPECT_TRUE(backend::tier_named("cpu").require_rows);
  EXPECT_EQ(backend::tier_named("echo-cpu").name, "echo-cpu");
  EXPECT_EQ(backend::tier_named("no-line").name, "cpu");

  // The registration moves with its handle and ends with the last one.
  {
    // The moved-from handle stays in `first` until the test ends, so the fallback after this block
    // shows that it no longer holds the name.
    backend::Registration moved = std::move(*first);
    EXPECT_EQ(backend::tier_named("echo-cpu").name, "echo-cpu");
  }
  EXPECT_EQ(backend::tier_named("echo-cpu").name, "cpu");
}

}  // namespace
