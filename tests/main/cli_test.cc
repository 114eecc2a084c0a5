// The executable as a user runs it: exit statuses, streams and messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_job;

const std::string EXE = TALLYVEX_EXE;

TEST(Cli, HelpVersionAndUsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool stdout_has_text;
    std::string stderr_prefix;  // "" means stderr must be empty
  };
  const Case cases[] = {
      {"no arguments", {}, 2, false, "Usage: tallyvex-core"},
      {"version", {"--version"}, 0, true, ""},
      {"short version", {"-V"}, 0, true, ""},
      {"help", {"--help"}, 0, true, ""},
      {"help subcommand", {"help", "bench"}, 0, true, ""},
      {"bench help", {"bench", "--help"}, 0, true, ""},
      {"db2 alone", {"db2"}, 2, false, "Import a DB2 schema"},
      {"unknown subcommand", {"frobnicate"}, 2, false, "error: "},
      {"bench without output dir", {"bench", "in"}, 2, false, "error: "},
      {"validate without other dir", {"validate", "--ref-dir", "a"}, 2, false, "error: "},
      {"option without value", {"bench", "a", "b", "--backend"}, 2, false, "error: "},
      {"empty path", {"bench", "", "b"}, 2, false, "error: "},
      {"unknown option", {"bench", "a", "b", "--fast"}, 2, false, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(!r.out.empty(), c.stdout_has_text) << r.out;
    if (c.stderr_prefix.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with(c.stderr_prefix)) << r.err;
    }
    if (c.stderr_prefix == "error: ") {
      EXPECT_NE(r.err.find("\nUsage: tallyvex-core"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(run({EXE, "--version"}).out, "tallyvex-core 0.4.1\n");
}

TEST(Cli, AdapterValues) {
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"0", true},     {"+5", true},   {"18446744073709551615", true},
      {"-1", false},   {"0x10", false}, {" 5", false}, {"", false}, {"+", false},
      {"18446744073709551616", false}, {"5 ", false}, {"1e3", false},
  };
  TempDir dir;
  write_job(dir / "in", "id,b\n0,1\n", "h\n0,1,D\n");
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    auto r = run({EXE, "bench", (dir / "in").string(), (dir / "out").string(), "--adapter", c.value});
    // The cpu backend ignores the adapter, so an accepted value runs the job.
    EXPECT_EQ(r.status, c.accepted ? 0 : 2) << r.err;
    if (!c.accepted) EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
}

TEST(Cli, BenchRunsTheCpuTierForEveryOtherBackendName) {
  TempDir dir;
  write_job(dir / "in", "id,b\n1,500\n2,300\n", "h\n1,200,D\n2,100,W\n1,50,W\n");
  for (std::string backend : {"", "cpu", "CPU", "foo", "GPU", "Cuda"}) {
    SCOPED_TRACE(backend);
    std::vector<std::string> argv{EXE, "bench", (dir / "in").string(), (dir / "out").string()};
    if (!backend.empty()) argv.insert(argv.end(), {"--backend", backend});
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("cpu: ")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), "ACCOUNT_ID,BALANCE_CENTS\n0,0\n1,650\n2,200\n");
  }
}

TEST(Cli, ChunkCountFollowsTheAffinityMask) {
  TempDir dir;
  testing_support::generate_job(dir / "in", 50, 1000, 3);
  auto one = run({"/usr/bin/taskset", "-c", "0", EXE, "bench", (dir / "in").string(), (dir / "one").string()});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(one.out.starts_with("cpu: 1 threads, ")) << one.out;
  auto all = run({EXE, "bench", (dir / "in").string(), (dir / "all").string()});
  ASSERT_EQ(all.status, 0) << all.err;
  auto v = run({EXE, "validate", "--ref-dir", (dir / "one").string(), "--other-dir", (dir / "all").string()});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "IDENTICAL\n");
  EXPECT_EQ(v.err, "");
}

TEST(Cli, ErrorsAndStatuses) {
  TempDir dir;
  write_job(dir / "in", "id,b\n0,1\n", "h\n");
  write_job(dir / "bad", "h1,h2\n1,2\n3,4,5\n", "h\n0,1,D\n");
  write_job(dir / "slot", "id,b\n0,1\n", "h\n7,1,D\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"missing input", {"bench", (dir / "nope").string(), (dir / "o1").string()}, 1,
       "Error: No such file or directory (os error 2)\n"},
      {"no rows", {"bench", (dir / "in").string(), (dir / "o2").string()}, 1, "Error: no rows parsed\n"},
      {"bad balances", {"bench", (dir / "bad").string(), (dir / "o3").string()}, 1,
       "Error: CSV error: record 2 (line: 3, byte: 10): found record with 3 fields, but the previous record has 2 "
       "fields\n"},
      {"row without a slot", {"bench", (dir / "slot").string(), (dir / "o4").string()}, 1,
       "Error: transactions.csv line 2: account 7 is out of range (balances.csv has 1 account slots)\n"},
      {"validate differences", {"validate", "--ref-dir", (dir / "x").string(), "--other-dir", (dir / "y").string()}, 1,
       "final_balances.csv: reference missing in " + (dir / "x").string() +
           "\nsummary_report.csv: reference missing in " + (dir / "x").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
