// Differential test: random well-formed inputs through every tier the
// machine has, each judged by the validator against the CPU tier.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testing_support::run;
using testing_support::TempDir;

const std::string EXE = TALLYVEX_EXE;

// Rows in every shape the input rules accept: LF and CRLF endings, blank
// lines, quoted fields, kinds spelled out, extra columns, leading zeros;
// amounts, totals and counts stay below 2^32 so every tier must agree. With
// `well_formed`, only rows that strict input accepts too (kinds D and W
// spelled out, no lower case), and accounts whose totals sit at 2^32 - 1.
void write_random_job(const std::filesystem::path& dir, unsigned seed, bool well_formed = false) {
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  const std::uint64_t accounts = 1 + pick(2000);
  const bool crlf = pick(2) == 0;
  const bool extra = pick(3) == 0;
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string balances = "account_id,balance_cents" + std::string(extra ? ",note" : "") + eol;
  for (std::uint64_t id = 0; id < accounts; ++id) {
    if (pick(10) == 0) continue;  // a slot balances.csv never names
    balances += std::to_string(id) + "," + std::to_string(pick(10000000)) + (extra ? ",x" : "") + eol;
    if (pick(50) == 0) balances += eol;
  }
  std::string transactions = "account_id,amount_cents,type" + std::string(extra ? ",memo" : "") + eol;
  const char* kinds[] = {"D", "W", "Deposit", "Withdrawal", "deposit", "X"};
  const std::uint64_t rows = 2000 + pick(3000);
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::string acct = std::to_string(pick(accounts));
    std::string amt = std::to_string(pick(100000));
    if (pick(20) == 0) amt = "00" + amt;
    if (pick(15) == 0) amt = "\"" + amt + "\"";
    std::string kind = kinds[pick(well_formed ? 4 : 6)];
    if (pick(25) == 0) kind = "\"" + kind + "\"";
    transactions += acct + "," + amt + "," + kind + (extra ? ",\"m, " + std::to_string(i) + "\"" : "") + eol;
    if (pick(100) == 0) transactions += eol;
  }
  if (well_formed) {
    // Two more accounts whose deposit and withdrawal totals reach 2^32 - 1.
    balances += std::to_string(accounts) + ",0" + (extra ? ",x" : "") + eol;
    balances += std::to_string(accounts + 1) + ",1" + (extra ? ",x" : "") + eol;
    const std::string tail = extra ? ",m" : "";
    transactions += std::to_string(accounts) + ",4294967295,D" + tail + eol;
    transactions += std::to_string(accounts + 1) + ",4294967000,W" + tail + eol;
    transactions += std::to_string(accounts + 1) + ",295,W" + tail + eol;
  }
  if (pick(2) == 0) transactions.resize(transactions.size() - eol.size());  // no final line break
  testing_support::write_job(dir, balances, transactions);
}

struct Tier {
  std::string backend;
  std::map<std::string, std::string> env;
};

std::vector<Tier> available_tiers() {
  std::vector<Tier> tiers{{"gpu", {}}};
#ifdef TALLYVEX_CUDA_STANDIN_DIR
  tiers.push_back({"cuda", {{"LD_LIBRARY_PATH", TALLYVEX_CUDA_STANDIN_DIR}}});
#endif
  return tiers;
}

// Runs `tier` on dir/in (with --strict when `strict`) and validates its
// reports against dir/cpu. A machine without the WebGPU library is noted in
// `missing`: the other tiers are still compared, and the test then reports
// the gpu tier as not run rather than passing.
void expect_same_reports_as_cpu(const std::filesystem::path& dir, const Tier& tier, bool strict, std::string& missing) {
  const auto out = dir / (tier.backend + (strict ? "-strict" : ""));
  std::vector<std::string> args{EXE, "bench", (dir / "in").string(), out.string(), "--backend", tier.backend};
  if (strict) args.emplace_back("--strict");
  auto r = run(args, "", tier.env);
  if (tier.backend == "gpu" && r.status != 0 && r.err.find("cannot load the WebGPU library") != std::string::npos) {
    missing = "no WebGPU implementation on this machine: the gpu tier was not compared";
    return;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = run({EXE, "validate", "--ref-dir", (dir / "cpu").string(), "--other-dir", out.string()});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "IDENTICAL\n");
}

TEST(Differential, EveryTierMatchesTheCpuTierOnRandomInputs) {
  std::string missing;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    write_random_job(dir / "in", seed);
    auto cpu = run({EXE, "bench", (dir / "in").string(), (dir / "cpu").string()});
    ASSERT_EQ(cpu.status, 0) << cpu.err;
    for (const auto& tier : available_tiers()) {
      SCOPED_TRACE(tier.backend);
      expect_same_reports_as_cpu(dir.path(), tier, false, missing);
    }
  }
  if (!missing.empty()) GTEST_SKIP() << missing;
}

TEST(Differential, StrictRunsMatchTheDefaultOnWellFormedInputs) {
  std::string missing;
  for (unsigned seed = 5; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    write_random_job(dir / "in", seed, true);
    auto cpu = run({EXE, "bench", (dir / "in").string(), (dir / "cpu").string()});
    ASSERT_EQ(cpu.status, 0) << cpu.err;
    std::vector<Tier> tiers{{"cpu", {}}};
    for (const auto& tier : available_tiers()) tiers.push_back(tier);
    for (const auto& tier : tiers) {
      SCOPED_TRACE(tier.backend);
      expect_same_reports_as_cpu(dir.path(), tier, true, missing);
    }
  }
  if (!missing.empty()) GTEST_SKIP() << missing;
}

}  // namespace
