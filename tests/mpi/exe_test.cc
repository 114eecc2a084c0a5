// tallyvex-core-mpi as a user starts it, under mpirun, beside tallyvex-core:
// the same command line, the same single error, the same R = 1 run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::generate_job;
using testing_support::read_file;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_job;

const std::string EXE = TALLYVEX_EXE;
const std::string MPI_EXE = TALLYVEX_MPI_EXE;
const std::string MPIRUN = TALLYVEX_MPIRUN;

// mpirun refuses root unless told; the tests run as root in CI.
const std::map<std::string, std::string> MPI_ENV = {{"OMPI_ALLOW_RUN_AS_ROOT", "1"},
                                                    {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}};

std::string host_name() {
  char host[256] = {};
  EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
  return host;
}

bool have_mpirun() { return !MPIRUN.empty() && ::access(MPIRUN.c_str(), X_OK) == 0; }

RunResult mpirun(int ranks, const std::vector<std::string>& args, const std::vector<std::string>& mpi_args = {}) {
  std::vector<std::string> argv{MPIRUN, "--oversubscribe", "-n", std::to_string(ranks)};
  argv.insert(argv.end(), mpi_args.begin(), mpi_args.end());
  argv.push_back(MPI_EXE);
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, "", MPI_ENV);
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line);
    at = end + 1;
  }
  return out;
}

std::string mask_seconds(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+\\.[0-9][0-9]s"), "#s");
}

std::string replace_name(std::string text) {
  for (std::size_t at = text.find("tallyvex-core"); at != std::string::npos;
       at = text.find("tallyvex-core", at + 17)) {
    text.replace(at, 13, "tallyvex-core-mpi");
  }
  return text;
}

// As for tallyvex-core: no empty run path entry, which would make the
// loader search the working directory.
TEST(MpiExe, SearchesNoLibraryInTheWorkingDirectory) {
  const auto entries = testing_support::run_path_entries(TALLYVEX_MPI_EXE);
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) EXPECT_FALSE(e.empty() || e == ".") << "run path entry '" << e << "'";
}

TEST(MpiExe, SharesTheBenchCommandLine) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"bench help", {"bench", "--help"}},
      {"missing output directory", {"bench", "in"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> single{EXE};
    single.insert(single.end(), c.args.begin(), c.args.end());
    const RunResult want = run(single);
    const RunResult got = mpirun(2, c.args, {"-q"});
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, replace_name(want.out));
    EXPECT_EQ(got.err, replace_name(want.err));
  }
}

// A failure on a rank other than 0 and a failure every rank meets: one
// "Error: " line, the single process's message opened by the rank that
// failed (the lowest, when all did), its host and the input it read, exit
// status 1, earlier reports kept.
TEST(MpiExe, OneErrorExitOneEarlierReportsKept) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  std::string rows;
  for (int i = 0; i < 600; ++i) rows += std::to_string(i % 3) + ",10,D\n";
  struct Case {
    const char* name;
    int ranks;
    std::string balances;  // empty: no balances.csv
    std::string transactions;
    int failing;       // the rank the error names: the one that failed, or the lowest of all that did
    const char* file;  // the input it names
    std::vector<std::string> options = {};
  };
  const Case cases[] = {
      // The account without a slot is the file's last row: the last rank's chunk.
      {"bad row on rank 2 of 3", 3, "ID,B\n0,1\n1,2\n2,3\n", "h\n" + rows + "9,10,D\n", 2, "transactions.csv"},
      {"missing balances.csv", 2, "", "h\n" + rows, 0, "balances.csv"},
      // Every rank checks rows against the file's first data row.
      {"strict: an extra column on rank 2 of 3", 3, "ID,B\n0,1\n1,2\n2,3\n", "h\n" + rows + "1,10,D,x\n", 2,
       "transactions.csv", {"--strict"}},
      {"strict: a data-like first line", 2, "ID,B\n0,1\n1,2\n2,3\n", rows, 0, "transactions.csv", {"--strict"}},
  };
  const std::string host = host_name();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "in");
    if (!c.balances.empty()) write_file(dir / "in" / "balances.csv", c.balances);
    write_file(dir / "in" / "transactions.csv", c.transactions);
    fs::create_directories(dir / "out");
    write_file(dir / "out" / "final_balances.csv", "earlier finals\n");
    write_file(dir / "out" / "summary_report.csv", "earlier summary\n");

    std::vector<std::string> want_args = {EXE, "bench", (dir / "in").string(), (dir / "ref").string()};
    std::vector<std::string> got_args = {"bench", (dir / "in").string(), (dir / "out").string()};
    want_args.insert(want_args.end(), c.options.begin(), c.options.end());
    got_args.insert(got_args.end(), c.options.begin(), c.options.end());
    const RunResult want = run(want_args);
    const RunResult got = mpirun(c.ranks, got_args);
    EXPECT_EQ(want.status, 1);
    EXPECT_EQ(got.status, 1);
    const auto errors = lines_starting(got.err, "Error: ");
    const auto single = lines_starting(want.err, "Error: ");
    ASSERT_EQ(single.size(), 1u) << want.err;
    EXPECT_EQ(errors, std::vector<std::string>{"Error: rank " + std::to_string(c.failing) + " on host " + host + ": " +
                                               (dir / "in" / c.file).string() + ": " + single[0].substr(7)})
        << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), "earlier finals\n");
    EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), "earlier summary\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 2);
  }
}

// Ranks on nodes with their own copy of the input directory: each rank runs
// in its own node directory and reads the relative path "in" there. A copy
// of the same sizes whose bytes differ where the ranks' reading meets (the
// header, a range edge) is refused with one error naming the rank and its
// host; identical copies run as one shared directory does.
TEST(MpiExe, ADivergentCopyOnOneRankIsRefused) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  std::string rows;
  for (int i = 0; i < 3000; ++i) rows += std::to_string(i % 50) + "," + std::to_string(100 + i % 900) + ",D\n";
  const std::string balances = "ID,B\n" + [] {
    std::string b;
    for (int i = 0; i < 50; ++i) b += std::to_string(i) + ",1000\n";
    return b;
  }();
  const std::string txns = "h\n" + rows;
  // One digit changed at a third of the file, where three ranks' shares meet
  // whatever their chunk count.
  std::string edge_changed = txns;
  char& third = edge_changed[edge_changed.find(',', txns.size() / 3) + 1];
  third = third == 'D' ? 'W' : third == '9' ? '8' : static_cast<char>(third + 1);
  std::string header_changed = balances;
  header_changed[0] = 'i';
  struct Case {
    const char* name;
    int ranks;
    std::string balances_1, transactions_1;  // rank 1's copy; the others read the first
    bool refused;
  };
  const Case cases[] = {
      {"identical copies", 3, balances, txns, false},
      {"a range edge differs on rank 1 of 3", 3, balances, edge_changed, true},
      {"the balances header differs on rank 1 of 2", 2, header_changed, txns, true},
      {"transactions.csv is longer on rank 1 of 2", 2, balances, txns + "1,5,D\n", true},
  };
  const std::string host = host_name();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (int r = 0; r < c.ranks; ++r) {
      const fs::path node = dir / ("node" + std::to_string(r));
      if (r == 1) write_job(node / "in", c.balances_1, c.transactions_1);
      else write_job(node / "in", balances, txns);
    }
    write_file(dir / "per-node.sh", "cd \"$1/node$OMPI_COMM_WORLD_RANK\" || exit 9\nshift\nexec \"$@\"\n");
    const RunResult got = run({MPIRUN, "--oversubscribe", "-n", std::to_string(c.ranks), "/bin/sh",
                               (dir / "per-node.sh").string(), dir.path().string(), MPI_EXE, "bench", "in",
                               (dir / "out").string()},
                              "", MPI_ENV);
    const auto errors = lines_starting(got.err, "Error: ");
    if (!c.refused) {
      EXPECT_EQ(got.status, 0) << got.err;
      const RunResult want = run({EXE, "bench", (dir / "node0" / "in").string(), (dir / "ref").string()});
      EXPECT_EQ(want.status, 0) << want.err;
      EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), read_file(dir / "ref" / "summary_report.csv"));
      continue;
    }
    EXPECT_EQ(got.status, 1);
    ASSERT_EQ(errors.size(), 1u) << got.err;
    EXPECT_NE(errors[0].find("rank 1 on host " + host + " "), std::string::npos) << errors[0];
    EXPECT_FALSE(fs::exists(dir / "out" / "final_balances.csv"));
  }
}

// On a file system without flock (ENOSYS) both programs still run, kept
// apart by the lock file alone, which they remove when done; a lock file
// that another host's run holds refuses the directory, naming that run.
TEST(MpiExe, TheOneRunLockHoldsWhereFlockIsMissing) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  const std::string preload = std::string("LD_PRELOAD=") + FAULT_SHIM;
  for (const bool held_elsewhere : {false, true}) {
    for (const int ranks : {0, 2}) {  // 0: tallyvex-core itself
      SCOPED_TRACE(std::string(held_elsewhere ? "held on another host, " : "free, ") + std::to_string(ranks) + " ranks");
      TempDir dir;
      write_job(dir / "in", "ID,B\n1,5\n", "h\n1,2,D\n");
      fs::create_directories(dir / "out");
      const std::string foreign = "host node-9.example\npid 77\nstarted 2026-12-16T08:00:00Z\n";
      if (held_elsewhere) write_file(dir / "out" / ".tallyvex-lock", foreign);
      const std::vector<std::string> args{"bench", (dir / "in").string(), (dir / "out").string()};
      RunResult got;
      if (ranks == 0) {
        std::vector<std::string> argv{EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        got = run(argv, "", {{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_NO_FLOCK", "1"}});
      } else {
        got = mpirun(ranks, args, {"-q", "-x", preload, "-x", "TALLYVEX_FAULT_NO_FLOCK=1"});
      }
      if (held_elsewhere) {
        EXPECT_EQ(got.status, 1);
        const auto errors = lines_starting(got.err, "Error: ");
        ASSERT_EQ(errors.size(), 1u) << got.err;
        EXPECT_NE(errors[0].find("in use by another run (host node-9.example, process 77"), std::string::npos)
            << errors[0];
        EXPECT_EQ(read_file(dir / "out" / ".tallyvex-lock"), foreign);
        EXPECT_FALSE(fs::exists(dir / "out" / "final_balances.csv"));
      } else {
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), "ACCOUNT_ID,BALANCE_CENTS\n0,0\n1,7\n");
        EXPECT_FALSE(fs::exists(dir / "out" / ".tallyvex-lock"));
      }
    }
  }
}

// --threads sets each rank's threads whatever CPUs it is bound to (one
// core each here, by Open MPI's default for two ranks), and a count the
// option does not take is refused once, before any rank reads a byte.
TEST(MpiExe, ThreadsSetEachRanksThreads) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  TempDir dir;
  generate_job(dir / "in", 300, 4000, 11);
  ASSERT_EQ(run({EXE, "bench", (dir / "in").string(), (dir / "ref").string()}).status, 0);
  const RunResult got = mpirun(2, {"bench", (dir / "in").string(), (dir / "out").string(), "--threads", "3"}, {"-q"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out.starts_with("cpu: 2 ranks x 3 threads, ")) << got.out;
  for (const char* name : {"final_balances.csv", "summary_report.csv"}) {
    EXPECT_EQ(read_file(dir / "out" / name), read_file(dir / "ref" / name)) << name;
  }
  const RunResult refused =
      mpirun(2, {"bench", (dir / "in").string(), (dir / "none").string(), "--threads", "0"}, {"-q"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(lines_starting(refused.err, "error: "),
            std::vector<std::string>{"error: invalid value '0' for --threads <THREADS>: expected a whole number of "
                                     "threads from 1 to 1024"})
      << refused.err;
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// Started without mpirun, as srun without PMI starts every task, the program
// is a world of one rank; when the launcher's count says more, it refuses to
// run instead of writing the reports alone, and touches no report.
TEST(MpiExe, ALoneRankOfALargerLaunchIsRefused) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  for (const char* variable : {"SLURM_NTASKS", "PMI_SIZE"}) {
    SCOPED_TRACE(variable);
    TempDir dir;
    write_job(dir / "in", "ID,B\n1,5\n", "h\n1,2,D\n");
    auto env = MPI_ENV;
    env[variable] = "4";
    const RunResult got = run({MPI_EXE, "bench", (dir / "in").string(), (dir / "out").string()}, "", env);
    EXPECT_EQ(got.status, 1);
    const auto errors = lines_starting(got.err, "Error: ");
    ASSERT_EQ(errors.size(), 1u) << got.err;
    EXPECT_NE(errors[0].find(std::string(variable) + "=4"), std::string::npos) << errors[0];
    // Every task under srun says it, each naming its own host.
    EXPECT_TRUE(errors[0].starts_with("Error: rank 0 on host " + host_name() + ": ")) << errors[0];
    EXPECT_FALSE(fs::exists(dir / "out" / "final_balances.csv"));
  }
}

// One rank is tallyvex-core bench: the same lines (times aside), files and
// errors. --bind-to none gives the rank every CPU, as a plain process has.
TEST(MpiExe, OneRankIsTheSingleProcessRun) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  std::string rows;
  for (int i = 0; i < 500; ++i) rows += std::to_string(i * 7 % 11) + "," + std::to_string(i) + (i % 2 ? ",W\n" : ",D\n");
  struct Case {
    const char* name;
    std::string transactions;
    int status;
  };
  const Case cases[] = {
      {"rows", "h\n" + rows, 0},
      {"header only", "h\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_job(dir / "in", "ID,B\n10,5\n", c.transactions);
    const RunResult want = run({EXE, "bench", (dir / "in").string(), (dir / "ref").string()});
    const RunResult got =
        mpirun(1, {"bench", (dir / "in").string(), (dir / "out").string()}, {"-q", "--bind-to", "none"});
    EXPECT_EQ(want.status, c.status);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(mask_seconds(got.out), mask_seconds(want.out));
    EXPECT_EQ(got.err, want.err);
    for (const char* name : {"final_balances.csv", "summary_report.csv"}) {
      EXPECT_EQ(read_file(dir / "out" / name), read_file(dir / "ref" / name)) << name;
    }
  }
}

TEST(MpiExe, RanksWriteWholeReportsWhereDirectIOIsRefused) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  // Each rank's part of the summary spans two write blocks, and neighbours
  // share the blocks at their seams. A file system that refuses direct I/O
  // gets every part through positioned writes to the page cache instead.
  // (The counts are those of whichever rank ended last; every rank writes.)
  TempDir dir;
  generate_job(dir / "in", 300000, 200000, 7);
  ASSERT_EQ(run({EXE, "bench", (dir / "in").string(), (dir / "ref").string()}).status, 0);
  const auto direct_writes = [&](const std::vector<std::string>& env) {
    const auto counts = dir / "counts";
    std::vector<std::string> mpi_args{"-q", "-x", std::string("LD_PRELOAD=") + FAULT_SHIM,
                                      "-x", "TALLYVEX_FAULT_COUNTS=" + counts.string()};
    for (const auto& e : env) {
      mpi_args.push_back("-x");
      mpi_args.push_back(e);
    }
    fs::remove_all(dir / "out");
    const RunResult got = mpirun(3, {"bench", (dir / "in").string(), (dir / "out").string()}, mpi_args);
    EXPECT_EQ(got.status, 0) << got.err;
    for (const char* name : {"final_balances.csv", "summary_report.csv"}) {
      EXPECT_TRUE(read_file(dir / "out" / name) == read_file(dir / "ref" / name)) << name;
    }
    std::istringstream in(read_file(counts));
    long direct = -1;
    for (std::string kind; in >> kind;) {
      long n = 0;
      in >> n;
      if (kind == "direct") direct = n;
    }
    return direct;
  };
  EXPECT_GT(direct_writes({}), 0);
  EXPECT_EQ(direct_writes({"TALLYVEX_FAULT_NO_DIRECT=1"}), 0);
}

// A cluster file system that locks whole 4 KiB blocks serialises (or, on
// some, loses) writes of two nodes into one block: every block of both
// reports is written by one rank, the ranks' parts meeting inside blocks
// all the same, and the reports are the single process's.
TEST(MpiExe, EveryBlockOfTheReportsHasOneWriter) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  TempDir dir;
  generate_job(dir / "in", 5000, 20000, 13);
  ASSERT_EQ(run({EXE, "bench", (dir / "in").string(), (dir / "ref").string()}).status, 0);
  for (const int ranks : {2, 3, 4}) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks");
    const fs::path log = dir / ("writes-" + std::to_string(ranks));
    const fs::path out = dir / ("out-" + std::to_string(ranks));
    const RunResult got = mpirun(ranks, {"bench", (dir / "in").string(), out.string()},
                                 {"-q", "-x", std::string("LD_PRELOAD=") + FAULT_SHIM, "-x",
                                  "TALLYVEX_FAULT_WRITE_LOG=" + log.string()});
    ASSERT_EQ(got.status, 0) << got.err;
    for (const char* name : {"final_balances.csv", "summary_report.csv"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(read_file(out / name) == read_file(dir / "ref" / name));
      // The rename kept the temporary file's inode.
      struct stat st {};
      ASSERT_EQ(::stat((out / name).c_str(), &st), 0);
      std::map<unsigned long long, std::set<long>> writers;  // block -> process ids
      std::set<long> processes;
      std::istringstream lines(read_file(log));
      unsigned long long ino = 0, offset = 0, bytes = 0;
      long pid = 0;
      while (lines >> ino >> offset >> bytes >> pid) {
        if (ino != st.st_ino || bytes == 0) continue;
        processes.insert(pid);
        for (auto block = offset / 4096; block <= (offset + bytes - 1) / 4096; ++block) writers[block].insert(pid);
      }
      EXPECT_EQ(processes.size(), static_cast<std::size_t>(ranks));
      EXPECT_EQ(writers.size(), (fs::file_size(out / name) + 4095) / 4096);
      for (const auto& [block, pids] : writers) EXPECT_EQ(pids.size(), 1u) << "block " << block;
    }
  }
}

// Rank 0 killed in the middle of its commit, at either rename: the next run
// into the directory, even one that fails at once, finishes the commit.
TEST(MpiExe, ACommitCutShortByAKilledRankIsFinishedByTheNextRun) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  TempDir dir;
  generate_job(dir / "in", 500, 2000, 3);
  ASSERT_EQ(run({EXE, "bench", (dir / "in").string(), (dir / "ref").string()}).status, 0);
  for (int at : {1, 2}) {
    SCOPED_TRACE(at);
    fs::remove_all(dir / "out");
    write_file(dir / "out" / "final_balances.csv", "earlier finals\n");
    write_file(dir / "out" / "summary_report.csv", "earlier summary\n");
    const RunResult killed =
        mpirun(2, {"bench", (dir / "in").string(), (dir / "out").string()},
               {"-q", "-x", std::string("LD_PRELOAD=") + FAULT_SHIM, "-x", "TALLYVEX_FAULT_OP=rename", "-x",
                "TALLYVEX_FAULT_AT=" + std::to_string(at), "-x", "TALLYVEX_FAULT_ACTION=kill"});
    EXPECT_NE(killed.status, 0);
    ASSERT_TRUE(fs::exists(dir / "out" / ".tallyvex-commit"));
    const RunResult next = mpirun(2, {"bench", (dir / "missing").string(), (dir / "out").string()}, {"-q"});
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 2);
    const RunResult v =
        run({EXE, "validate", "--ref-dir", (dir / "ref").string(), "--other-dir", (dir / "out").string()});
    EXPECT_EQ(v.out, "IDENTICAL\n") << v.err;
  }
}

// Rank 0 finds the reports too large for the free space: every rank fails
// with its error before any file is made.
TEST(MpiExe, ReportsThatCannotFitAreRefusedOnEveryRank) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: " << MPIRUN;
  TempDir dir;
  generate_job(dir / "in", 500, 2000, 3);
  ASSERT_EQ(run({EXE, "bench", (dir / "in").string(), (dir / "ref").string()}).status, 0);
  const auto need = fs::file_size(dir / "ref" / "final_balances.csv") + fs::file_size(dir / "ref" / "summary_report.csv");
  write_file(dir / "out" / "final_balances.csv", "earlier finals\n");
  write_file(dir / "out" / "summary_report.csv", "earlier summary\n");
  const RunResult got = mpirun(3, {"bench", (dir / "in").string(), (dir / "out").string()},
                               {"-x", std::string("LD_PRELOAD=") + FAULT_SHIM, "-x",
                                "TALLYVEX_FAULT_FREE_BYTES=" + std::to_string(need - 1)});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(lines_starting(got.err, "Error: "),
            std::vector<std::string>{"Error: rank 0 on host " + host_name() + ": the reports need " + std::to_string(need) + " bytes but " +
                                     (dir / "out").string() + " has " + std::to_string(need - 1) + " bytes free"})
      << got.err;
  EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), "earlier finals\n");
  EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), "earlier summary\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 2);
}

}  // namespace
