// End-to-end data safety: the program is killed, starved of disk, given
// endless inputs, run twice at once and made to meet failing system calls,
// and the earlier outputs must survive every one of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/direct_writer.h"
#include "common/file.h"
#include "job/report.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::generate_job;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_job;

const std::vector<std::string> REPORTS = {"final_balances.csv", "summary_report.csv"};

// Every entry of a directory with its content (directories and devices
// shown by kind), so a comparison also catches a leftover temporary.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    out[name] = e.is_regular_file() ? read_file(e.path()) : "<not a regular file>";
  }
  return out;
}

testing_support::RunResult tool(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{TALLYVEX_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv, "", env);
}

std::string two_column_schema() {
  return R"([{"name":"id","db2_type":"BIGINT"},{"name":"amt","db2_type":"DECIMAL","scale":2}])";
}

// A DEL of `rows` records whose amounts depend on `seed`.
std::string make_del(unsigned rows, unsigned seed) {
  std::string del;
  for (unsigned i = 0; i < rows; ++i) {
    del += std::to_string(i);
    del += ",\"";
    del += std::to_string((i * 7919u + seed) % 100000u);
    del += ".";
    del += std::to_string(i % 100u);
    del += "\"\n";
  }
  return del;
}

// The counts the fault library wrote at exit, by kind.
std::map<std::string, long> read_counts(const fs::path& file) {
  std::map<std::string, long> counts;
  std::istringstream in(read_file(file));
  for (std::string op; in >> op;) in >> counts[op];
  return counts;
}

// Starts the program in the background, its output discarded.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<std::string> argv{TALLYVEX_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::RunOptions options;
  options.out = testing_support::Stream::null;
  options.err = testing_support::Stream::null;
  return testing_support::Process(argv, options).release();
}

int wait_status(pid_t pid) { return testing_support::wait_status(pid); }

// Whether process `pid` holds an flock on the inode of `dir`.
bool holds_lock(pid_t pid, const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    std::istringstream f(line);
    std::string n, kind, mode, rw, holder;
    f >> n >> kind >> mode >> rw >> holder;
    if (kind == "FLOCK" && holder == std::to_string(pid) && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

class Safety : public testing::Test {
 protected:
  void SetUp() override {
    generate_job(dir_ / "old_in", 300, 2000, 1);
    generate_job(dir_ / "in", 400, 3000, 2);
    // The earlier outputs every failure must leave alone, and the reports a
    // complete run gives.
    ASSERT_EQ(tool({"bench", (dir_ / "old_in").string(), (dir_ / "out").string()}).status, 0);
    ASSERT_EQ(tool({"bench", (dir_ / "in").string(), (dir_ / "new").string()}).status, 0);
    write_file(dir_ / "s.json", two_column_schema());
    write_file(dir_ / "d.del", make_del(3000, 2));
    write_file(dir_ / "csv" / "out.csv", "earlier import\n");
  }

  // A job and a DEL of their own, and what complete runs make of them: the
  // reports in new/ and the import in new/import.csv.
  void make_fresh_outputs(unsigned accounts, unsigned rows, unsigned seed, unsigned del_rows) {
    generate_job(dir_ / "in", accounts, rows, seed);
    ASSERT_EQ(tool({"bench", (dir_ / "in").string(), (dir_ / "new").string()}).status, 0);
    write_file(dir_ / "d.del", make_del(del_rows, seed));
    ASSERT_EQ(tool({"db2", "import", "--schema", (dir_ / "s.json").string(), "--del", (dir_ / "d.del").string(),
                    "--out", (dir_ / "new" / "import.csv").string()})
                  .status,
              0);
  }

  // The two commands that write outputs, each with where it writes, the
  // start of its success line and, after make_fresh_outputs, the outputs
  // of its complete run.
  struct Command {
    const char* name;
    std::vector<std::string> args;
    fs::path out_dir;
    const char* success;
    std::map<std::string, std::string> fresh;
  };
  std::vector<Command> commands() const {
    const auto fresh = [&](const std::string& file) {
      return fs::exists(dir_ / "new" / file) ? read_file(dir_ / "new" / file) : std::string();
    };
    return {
        {"bench", bench_args(), dir_ / "out", "cpu: ", {{REPORTS[0], fresh(REPORTS[0])}, {REPORTS[1], fresh(REPORTS[1])}}},
        {"db2 import", import_args(), dir_ / "csv", "imported ", {{"out.csv", fresh("import.csv")}}}};
  }

  std::vector<std::string> bench_args() const {
    return {"bench", (dir_ / "in").string(), (dir_ / "out").string()};
  }
  std::vector<std::string> import_args() const {
    return {"db2", "import", "--schema", (dir_ / "s.json").string(), "--del", (dir_ / "d.del").string(),
            "--out", (dir_ / "csv" / "out.csv").string()};
  }

  TempDir dir_;
};

TEST_F(Safety, EveryFailingWriteSyncRenameOrCloseLeavesTheEarlierOutputs) {
  for (const Command& c : commands()) {
    SCOPED_TRACE(c.name);
    const auto earlier = snapshot(c.out_dir);
    const auto counts_file = dir_ / "counts";
    const std::map<std::string, std::string> counting{{"LD_PRELOAD", FAULT_SHIM},
                                                      {"TALLYVEX_FAULT_COUNTS", counts_file.string()}};
    // A clean run through the shim counts the calls. It replaces the
    // outputs, so the earlier ones are put back after it.
    auto clean = tool(c.args, counting);
    ASSERT_EQ(clean.status, 0) << clean.err;
    auto counts = read_counts(counts_file);
    for (const auto& [name, text] : earlier) write_file(c.out_dir / name, text);
    for (const char* op : {"write", "fsync", "rename", "close"}) {
      ASSERT_GT(counts[op], 0) << op;
      for (long k = 1; k <= counts[op]; ++k) {
        SCOPED_TRACE(std::string(op) + " " + std::to_string(k));
        auto r = tool(c.args, {{"LD_PRELOAD", FAULT_SHIM},
                               {"TALLYVEX_FAULT_OP", op},
                               {"TALLYVEX_FAULT_AT", std::to_string(k)}});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        EXPECT_EQ(r.out.find(c.success), std::string::npos) << r.out;
        EXPECT_EQ(snapshot(c.out_dir), earlier);
      }
    }
  }
}

TEST_F(Safety, ReportsLargerThanAWriteBlockSurviveFailedAndRefusedDirectWrites) {
  // Reports of a few MiB go out in several direct blocks, written on the
  // writer's own thread. A failure of any write must still leave the
  // earlier outputs, and a file system that refuses direct writes must
  // still get the complete reports, through the page cache.
  ASSERT_NO_FATAL_FAILURE(make_fresh_outputs(120000, 200000, 5, 300000));
  ASSERT_GT(read_file(dir_ / "new" / REPORTS[1]).size(), 2 * common::DirectWriter::BUFFER_BYTES);
  const auto earlier = snapshot(dir_ / "out");
  const auto counts_file = dir_ / "counts";
  ASSERT_EQ(tool(bench_args(), {{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_COUNTS", counts_file.string()}}).status,
            0);
  auto counts = read_counts(counts_file);
  const long writes = counts["write"];
  ASSERT_GT(writes, 0);
  ASSERT_GT(counts["direct"], 0);
  for (const auto& [name, text] : earlier) write_file(dir_ / "out" / name, text);
  for (long k = 1; k <= writes; ++k) {
    SCOPED_TRACE("write " + std::to_string(k));
    auto r = tool(bench_args(), {{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_OP", "write"},
                                 {"TALLYVEX_FAULT_AT", std::to_string(k)}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_EQ(snapshot(dir_ / "out"), earlier);
  }
  auto refused = tool(bench_args(), {{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_DIRECT", "1"}});
  ASSERT_EQ(refused.status, 0) << refused.err;
  for (const std::string& name : REPORTS) {
    EXPECT_TRUE(read_file(dir_ / "out" / name) == read_file(dir_ / "new" / name)) << name;
  }
  // A file system without direct I/O refuses the mode itself: every byte
  // goes through the page cache, reports and imports alike.
  ASSERT_GT(read_file(dir_ / "new" / "import.csv").size(), 2 * common::DirectWriter::BUFFER_BYTES);
  for (const auto& [file, text] : earlier) write_file(dir_ / "out" / file, text);
  for (const auto& [name, args] : {std::pair{"bench", bench_args()}, std::pair{"db2 import", import_args()}}) {
    SCOPED_TRACE(name);
    auto r = tool(args, {{"LD_PRELOAD", FAULT_SHIM},
                         {"TALLYVEX_FAULT_NO_DIRECT", "1"},
                         {"TALLYVEX_FAULT_COUNTS", counts_file.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_counts(counts_file)["direct"], 0);
  }
  for (const std::string& name : REPORTS) {
    EXPECT_TRUE(read_file(dir_ / "out" / name) == read_file(dir_ / "new" / name)) << name;
  }
  EXPECT_TRUE(read_file(dir_ / "csv" / "out.csv") == read_file(dir_ / "new" / "import.csv"));

  // An import to /dev/stdout that a shell sent to a regular file writes
  // through the descriptor it was handed, after what the shell wrote there,
  // and never in direct mode: that mode would be the shell's too. The CSV
  // arrives there alone; the summary goes to standard error.
  const auto log = dir_ / "log.txt";
  write_file(log, "older\n");
  auto args = import_args();
  args.back() = "/dev/stdout";
  std::string script = "echo before; \"$0\"";
  for (const auto& a : args) script += " '" + a + "'";
  script += "; echo after";
  auto r = testing_support::run({"/bin/sh", "-c", "{ " + script + "; } >> '" + log.string() + "'", TALLYVEX_EXE}, "",
                                {{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_COUNTS", counts_file.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_counts(counts_file)["direct"], 0);
  const std::string imported = read_file(dir_ / "new" / "import.csv");
  EXPECT_EQ(r.err, "imported " + std::to_string(std::count(imported.begin(), imported.end(), '\n') - 1) +
                       " rows to /dev/stdout\n");
  EXPECT_TRUE(read_file(log) == "older\nbefore\n" + imported + "after\n");
}

TEST_F(Safety, KilledRunsLeaveEachOutputOldOrNewAndNothingInTheWay) {
  // Large enough that a run spends a while both reading and writing.
  ASSERT_NO_FATAL_FAILURE(make_fresh_outputs(200000, 1500000, 3, 600000));
  for (const Command& c : commands()) {
    SCOPED_TRACE(c.name);
    const auto earlier = snapshot(c.out_dir);
    // One full run sets the time scale of the kills.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_status(spawn(c.args)), 0);
    const auto full = std::chrono::steady_clock::now() - t0;
    for (const auto& [name, text] : earlier) write_file(c.out_dir / name, text);

    constexpr int KILLS = 10;
    for (int i = 0; i < KILLS; ++i) {
      SCOPED_TRACE("kill " + std::to_string(i));
      const pid_t pid = spawn(c.args);
      std::this_thread::sleep_for(full * (i + 1) / (KILLS + 1));
      ::kill(pid, SIGKILL);
      (void)wait_status(pid);
      for (const auto& [name, text] : c.fresh) {
        const std::string now = read_file(c.out_dir / name);
        EXPECT_TRUE(now == text || now == earlier.at(name)) << name << " is neither the earlier nor the new file";
      }
    }
    // Whatever the kills left behind, a later run completes and leaves the
    // complete outputs.
    auto later = tool(c.args);
    ASSERT_EQ(later.status, 0) << later.err;
    for (const auto& [name, text] : c.fresh) EXPECT_TRUE(read_file(c.out_dir / name) == text) << name;
    if (c.out_dir == dir_ / "out") {
      EXPECT_EQ(snapshot(c.out_dir).size(), 2u);
    }
  }
}

// The reports of out/ before and after: the directory must hold exactly one
// of these pairs, and nothing else, once the next run has claimed it.
struct Pairs {
  std::map<std::string, std::string> earlier, fresh;
};

enum class Pair { earlier, fresh, neither };

Pair pair_in(const fs::path& dir, const Pairs& pairs) {
  const auto now = snapshot(dir);
  if (now == pairs.earlier) return Pair::earlier;
  if (now == pairs.fresh) return Pair::fresh;
  return Pair::neither;
}

std::string unfinished_commit_error(const fs::path& dir) {
  return "Error: " + dir.string() + " holds an unfinished commit of its reports; run bench into it again to finish it\n";
}

TEST_F(Safety, ACrashAtAnyStepOfTheCommitLeavesTheEarlierOrTheNewReports) {
  const fs::path out = dir_ / "out";
  const Pairs pairs{snapshot(out), snapshot(dir_ / "new")};
  ASSERT_NE(pairs.earlier, pairs.fresh);
  write_file(dir_ / "earlier" / REPORTS[0], pairs.earlier.at(REPORTS[0]));
  write_file(dir_ / "earlier" / REPORTS[1], pairs.earlier.at(REPORTS[1]));
  const auto counts_file = dir_ / "counts";
  ASSERT_EQ(tool(bench_args(), {{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_COUNTS", counts_file.string()}}).status,
            0);
  auto counts = read_counts(counts_file);
  ASSERT_EQ(pair_in(out, pairs), Pair::fresh);

  // A run killed just before each call that makes or moves a file, or just
  // after each close; then a run that fails at once (its input is missing)
  // but claims the directory first.
  const std::vector<std::string> failing = {"bench", (dir_ / "missing").string(), out.string()};
  int recorded = 0, rolled_forward = 0;
  for (const char* op : {"write", "fsync", "rename", "unlink", "close"}) {
    ASSERT_GT(counts[op], 0) << op;
    for (long k = 1; k <= counts[op]; ++k) {
      SCOPED_TRACE(std::string(op) + " " + std::to_string(k));
      for (const auto& [name, text] : pairs.earlier) write_file(out / name, text);
      auto killed = tool(bench_args(), {{"LD_PRELOAD", FAULT_SHIM},
                                        {"TALLYVEX_FAULT_OP", op},
                                        {"TALLYVEX_FAULT_AT", std::to_string(k)},
                                        {"TALLYVEX_FAULT_ACTION", "kill"}});
      ASSERT_EQ(killed.status, 128 + SIGKILL);
      const bool record = fs::exists(out / ".tallyvex-commit");
      if (record) {
        ++recorded;
        // A mixed pair is never judged: validate refuses either way round.
        auto v = tool({"validate", "--ref-dir", (dir_ / "new").string(), "--other-dir", out.string()});
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.err, unfinished_commit_error(out));
        v = tool({"validate", "--ref-dir", out.string(), "--other-dir", (dir_ / "earlier").string()});
        EXPECT_EQ(v.err, unfinished_commit_error(out));
      }
      auto next = tool(failing);
      EXPECT_EQ(next.status, 1);
      EXPECT_EQ(next.err, "Error: " + common::os_error_text(ENOENT) + "\n");
      const Pair left = pair_in(out, pairs);
      ASSERT_NE(left, Pair::neither) << "the directory holds neither pair alone";
      if (record && left == Pair::fresh) ++rolled_forward;
      const fs::path reference = left == Pair::fresh ? dir_ / "new" : dir_ / "earlier";
      auto v = tool({"validate", "--ref-dir", reference.string(), "--other-dir", out.string()});
      EXPECT_EQ(v.out, "IDENTICAL\n") << v.err;
    }
  }
  // The kills fell inside the commit too (from the record's completion to
  // its removal: at least its close and sync, the directory's sync and both
  // renames), where only the record tells what to finish.
  EXPECT_GE(recorded, 5);
  EXPECT_GE(rolled_forward, 5);
}

TEST_F(Safety, ASignalDuringTheCommitEndsTheRunOnceTheNewReportsAreInPlace) {
  const fs::path out = dir_ / "out";
  const Pairs pairs{snapshot(out), snapshot(dir_ / "new")};
  const auto counts_file = dir_ / "counts";
  ASSERT_EQ(tool(bench_args(), {{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_COUNTS", counts_file.string()}}).status,
            0);
  auto counts = read_counts(counts_file);
  // Every rename and unlink of a run belongs to the commit; a signal there
  // waits until the commit is done, then ends the run as it would have.
  for (const char* op : {"rename", "unlink"}) {
    ASSERT_GT(counts[op], 0) << op;
    for (long k = 1; k <= counts[op]; ++k) {
      SCOPED_TRACE(std::string(op) + " " + std::to_string(k));
      for (const auto& [name, text] : pairs.earlier) write_file(out / name, text);
      auto r = tool(bench_args(), {{"LD_PRELOAD", FAULT_SHIM},
                                   {"TALLYVEX_FAULT_OP", op},
                                   {"TALLYVEX_FAULT_AT", std::to_string(k)},
                                   {"TALLYVEX_FAULT_ACTION", "term"}});
      EXPECT_EQ(r.status, 128 + SIGTERM);
      EXPECT_EQ(r.out.find("cpu: "), std::string::npos) << r.out;
      EXPECT_EQ(pair_in(out, pairs), Pair::fresh);
    }
  }
}

TEST_F(Safety, ReportsThatCouldNeverFitAreRefusedBeforeTheTransactionsAreRead) {
  // One balance naming id 2^31: the reports would take about 66 GB
  // whatever the transactions hold, so the run ends as soon as the balances
  // are read, before the tables are filled or a byte is written.
  const fs::path in = dir_ / "huge_in";
  write_job(in, "account_id,balance_cents\n2147483648,1\n", "account_id,amount_cents,type\n1,5,D\n");
  const fs::path out = dir_ / "out";
  const auto earlier = snapshot(out);
  const auto counts_file = dir_ / "counts";
  const std::uint64_t least = job::least_report_bytes((std::uint64_t{1} << 31) + 1);
  auto r = tool({"bench", in.string(), out.string()}, {{"LD_PRELOAD", FAULT_SHIM},
                                                       {"TALLYVEX_FAULT_FREE_BYTES", "1000000000"},
                                                       {"TALLYVEX_FAULT_COUNTS", counts_file.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the reports need at least " + std::to_string(least) + " bytes but " + out.string() +
                       " has 1000000000 bytes free\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_counts(counts_file)["write"], 0);
  EXPECT_EQ(snapshot(out), earlier);
}

TEST_F(Safety, ReportsThatCannotFitAreRefusedBeforeAnyFileIsMade) {
  const fs::path out = dir_ / "out";
  const auto earlier = snapshot(out);
  const auto need = fs::file_size(dir_ / "new" / REPORTS[0]) + fs::file_size(dir_ / "new" / REPORTS[1]);
  const auto counts_file = dir_ / "counts";
  // Below the least size that the balances alone allow, the run ends before
  // reading the transactions; below the exact size, after aggregating them.
  const std::string finals = read_file(dir_ / "new" / REPORTS[0]);
  const std::uint64_t slots = static_cast<std::uint64_t>(std::count(finals.begin(), finals.end(), '\n')) - 1;
  const std::uint64_t least = job::least_report_bytes(slots);
  struct Case {
    std::uint64_t free;
    bool fits;
    std::uint64_t told;
    const char* need_text;
  };
  const Case cases[] = {{0, false, least, "at least "},
                        {least - 1, false, least, "at least "},
                        {need - 1, false, need, ""},
                        {need, true, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    auto r = tool(bench_args(), {{"LD_PRELOAD", FAULT_SHIM},
                                 {"TALLYVEX_FAULT_FREE_BYTES", std::to_string(c.free)},
                                 {"TALLYVEX_FAULT_COUNTS", counts_file.string()}});
    if (c.fits) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(snapshot(out), snapshot(dir_ / "new"));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: the reports need " + std::string(c.need_text) + std::to_string(c.told) + " bytes but " +
                         out.string() + " has " + std::to_string(c.free) + " bytes free\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_counts(counts_file)["write"], 0);
    EXPECT_EQ(snapshot(out), earlier);
  }
}

TEST_F(Safety, AnInterruptedRunRemovesItsTemporariesAndEndsByTheSignal) {
  // Reports of about 60 MB, so that their temporaries are there to be seen
  // for a while before they are committed.
  ASSERT_NO_FATAL_FAILURE(make_fresh_outputs(1500000, 1000000, 9, 600000));
  const auto has_temporary = [](const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
    }
    return false;
  };
  for (const Command& c : commands()) {
    const auto earlier = snapshot(c.out_dir);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(sig));
      bool caught = false;  // the signal ended a run that had its temporaries in place
      for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        const pid_t pid = spawn(c.args);
        int status = 0;
        while (!has_temporary(c.out_dir) && ::waitpid(pid, &status, WNOHANG) == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (has_temporary(c.out_dir)) {
          ::kill(pid, sig);
          const int ended = wait_status(pid);
          caught = ended != 0;  // 0: it committed just before the signal came
          if (caught) {
            EXPECT_EQ(ended, 128 + sig);
          }
        }
        // No temporary is left; each output is the earlier or the new one
        // (the signal may fall between the two reports' renames).
        const auto left = snapshot(c.out_dir);
        EXPECT_EQ(left.size(), earlier.size());
        for (const auto& [name, text] : c.fresh) {
          EXPECT_TRUE(left.count(name) != 0 && (left.at(name) == text || left.at(name) == earlier.at(name))) << name;
        }
        for (const auto& [name, text] : earlier) write_file(c.out_dir / name, text);
      }
      EXPECT_TRUE(caught) << "no run was seen with its temporaries in place";
    }
  }
}

TEST_F(Safety, ASecondBenchIntoABusyDirectoryFailsAtOnce) {
  generate_job(dir_ / "in", 100000, 1500000, 4);
  ASSERT_EQ(tool({"bench", (dir_ / "in").string(), (dir_ / "new").string()}).status, 0);
  const pid_t first = spawn(bench_args());
  while (!holds_lock(first, dir_ / "out")) {
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first run ended before it was seen holding the lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto second = tool(bench_args());
  const bool first_still_running = holds_lock(first, dir_ / "out");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: output directory " + (dir_ / "out").string() + " is in use by another run\n");
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(first_still_running);
  ASSERT_EQ(wait_status(first), 0);
  auto v = tool({"validate", "--ref-dir", (dir_ / "new").string(), "--other-dir", (dir_ / "out").string()});
  EXPECT_EQ(v.out, "IDENTICAL\n") << v.err;
}

TEST_F(Safety, TheNextImportSweepsAKilledImportsTemporariesUnderTheDirectoryLock) {
  ASSERT_NO_FATAL_FAILURE(make_fresh_outputs(100, 1000, 7, 3000));
  const auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "csv")) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".out.csv.tmp-")) names.push_back(name);
    }
    return names;
  };
  // Killed at its first write, with its temporary just begun, and at its
  // sync, with the temporary complete but not yet in place.
  for (const auto& [op, at] : {std::pair{"write", "1"}, std::pair{"fsync", "1"}}) {
    SCOPED_TRACE(op);
    auto killed = tool(import_args(), {{"LD_PRELOAD", FAULT_SHIM},
                                       {"TALLYVEX_FAULT_OP", op},
                                       {"TALLYVEX_FAULT_AT", at},
                                       {"TALLYVEX_FAULT_ACTION", "kill"}});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    ASSERT_EQ(temporaries().size(), 1u);
    EXPECT_EQ(read_file(dir_ / "csv" / "out.csv"), "earlier import\n");
  }
  // Each killed import swept the leftover of the one before it; the next
  // import removes the last one and puts its own output in place.
  auto next = tool(import_args());
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(read_file(dir_ / "csv" / "out.csv") == read_file(dir_ / "new" / "import.csv"));

  // While another holder has the directory's lock (here this test, as a
  // running bench or import would), an import there fails at once and
  // leaves everything, a leftover temporary included, as it was.
  write_file(dir_ / "csv" / "out.csv", "earlier import\n");
  write_file(dir_ / "csv" / ".out.csv.tmp-1-0", "someone's\n");
  const auto before = snapshot(dir_ / "csv");
  {
    common::File held(::open((dir_ / "csv").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(held.fd(), LOCK_EX | LOCK_NB), 0);
    auto busy = tool(import_args());
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "Error: output directory " + (dir_ / "csv").string() + " is in use by another run\n");
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(snapshot(dir_ / "csv"), before);
    // A bench into that directory meets the same lock.
    auto bench = tool({"bench", (dir_ / "in").string(), (dir_ / "csv").string()});
    EXPECT_EQ(bench.status, 1);
    EXPECT_EQ(bench.err, "Error: output directory " + (dir_ / "csv").string() + " is in use by another run\n");
  }
  // Once the lock is free, the leftover goes.
  ASSERT_EQ(tool(import_args()).status, 0);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(Safety, AReportThatIsASymlinkIsReplacedAndItsTargetKept) {
  write_file(dir_ / "victim.txt", "precious\n");
  fs::remove(dir_ / "out" / REPORTS[0]);
  fs::create_symlink(dir_ / "victim.txt", dir_ / "out" / REPORTS[0]);
  fs::remove(dir_ / "out" / REPORTS[1]);
  fs::create_symlink(dir_ / "nowhere.txt", dir_ / "out" / REPORTS[1]);
  auto r = tool(bench_args());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / "victim.txt"), "precious\n");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.txt"));
  for (const auto& name : REPORTS) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "out" / name))) << name;
    EXPECT_EQ(read_file(dir_ / "out" / name), read_file(dir_ / "new" / name)) << name;
  }

  // Links to a pipe and to a device are replaced too: nothing is written
  // into them. (The pipe has a reader, so that a run writing into it would
  // not block but leave its bytes there.)
  const auto pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  common::File reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.is_open());
  for (const auto& name : REPORTS) fs::remove(dir_ / "out" / name);
  fs::create_symlink(pipe, dir_ / "out" / REPORTS[0]);
  fs::create_symlink("/dev/full", dir_ / "out" / REPORTS[1]);
  r = tool(bench_args());
  ASSERT_EQ(r.status, 0) << r.err;
  char byte = 0;
  EXPECT_LE(::read(reader.fd(), &byte, 1), 0);
  for (const auto& name : REPORTS) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "out" / name))) << name;
    EXPECT_EQ(read_file(dir_ / "out" / name), read_file(dir_ / "new" / name)) << name;
  }
}

TEST_F(Safety, EndlessInputsEndWithAClearErrorWithinLimits) {
  // Each run gets 1 GiB of address space and 30 s: an input read without
  // bound would exhaust one or the other.
  auto limited = [](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/prlimit", "--as=1073741824", "/usr/bin/timeout", "30", TALLYVEX_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run(argv);
  };
  const auto s = (dir_ / "s.json").string();
  const auto d = (dir_ / "d.del").string();
  const auto o = (dir_ / "csv" / "out.csv").string();
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    const std::string dev = device;
    struct Case {
      std::string name;
      std::vector<std::string> args;
      std::string error;
    };
    std::vector<Case> cases;
    const std::string kind = dev == "/dev/zero" ? "zero" : "random";
    for (const std::string input : {"balances.csv", "transactions.csv"}) {
      const auto job_dir = dir_ / ("in_" + kind + "_" + input);
      generate_job(job_dir, 10, 10, 1);
      fs::remove(job_dir / input);
      fs::create_symlink(dev, job_dir / input);
      cases.push_back({"bench " + input, {"bench", job_dir.string(), (dir_ / "dev_out").string()},
                       "input file " + (job_dir / input).string() + " is not a regular file"});
    }
    const auto ref = dir_ / ("ref_" + kind);
    fs::create_directories(ref);
    fs::create_symlink(dev, ref / REPORTS[0]);
    write_file(ref / REPORTS[1], "x");
    cases.push_back({"validate", {"validate", "--ref-dir", ref.string(), "--other-dir", (dir_ / "out").string()},
                     "report " + (ref / REPORTS[0]).string() + " is not a regular file"});
    cases.push_back({"db2 schema", {"db2", "import", "--schema", dev, "--del", d, "--out", o},
                     "schema file " + dev + " is larger than 1048576 bytes"});
    cases.push_back({"db2 DEL", {"db2", "import", "--schema", s, "--del", dev, "--out", o},
                     "DEL file " + dev + " is not a regular file"});
    for (const Case& c : cases) {
      SCOPED_TRACE(dev + " behind " + c.name);
      auto r = limited(c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    }
  }
  EXPECT_EQ(read_file(dir_ / "csv" / "out.csv"), "earlier import\n");
}

TEST_F(Safety, ShortOfMemoryOrThreadsARunFailsWithAnErrorOrFinishes) {
  // Under a cap on the address space (ulimit -v), allocations and thread
  // starts fail at whatever point the cap is met. Whichever it is, a run
  // either completes or ends with one error line, and the earlier outputs
  // stay complete; it never dies of an escaped exception.
  ASSERT_NO_FATAL_FAILURE(make_fresh_outputs(50000, 400000, 6, 200000));
  for (const Command& c : commands()) {
    const auto earlier = snapshot(c.out_dir);
    for (int mib = 10; mib <= 300; mib += 10) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(mib) + " MiB");
      std::vector<std::string> argv{"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20), TALLYVEX_EXE};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const auto r = testing_support::run(argv);
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
      if (r.status == 0) {
        EXPECT_NE(r.out.find(c.success), std::string::npos) << r.out;
        EXPECT_EQ(snapshot(c.out_dir), c.fresh);
        for (const auto& [name, text] : earlier) write_file(c.out_dir / name, text);
      } else {
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        EXPECT_EQ(r.out.find(c.success), std::string::npos) << r.out;
        EXPECT_EQ(snapshot(c.out_dir), earlier);
      }
    }
  }
  // The MCP server answers a bench call that runs short with an error and
  // goes on serving.
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bench","arguments":{"input_dir":")" +
      (dir_ / "in").string() + R"(","output_dir":")" + (dir_ / "mcp").string() + R"("}}})" + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  for (int mib = 20; mib <= 300; mib += 20) {
    SCOPED_TRACE("mcp in " + std::to_string(mib) + " MiB");
    const auto r = testing_support::run({"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20), TALLYVEX_EXE, "mcp",
                                         "--allow-dir", dir_.path().string()},
                                        requests);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    if (r.status == 1) continue;  // too little to start serving at all
    // The ping is answered at once when it arrives while the bench runs, so
    // the two replies come in either order.
    const std::string ping_reply = R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n";
    std::string bench_reply = r.out;
    if (const auto at = bench_reply.find(ping_reply); at != std::string::npos) bench_reply.erase(at, ping_reply.size());
    EXPECT_NE(r.out.find(ping_reply), std::string::npos) << r.out;
    EXPECT_EQ(bench_reply.find('\n'), bench_reply.size() - 1) << r.out;
    EXPECT_TRUE(bench_reply.starts_with(R"({"id":1,)")) << bench_reply;
    EXPECT_TRUE(bench_reply.find(R"("text":"bench complete")") != std::string::npos ||
                bench_reply.find(R"("text":"ERROR: )") != std::string::npos)
        << bench_reply;
  }
}

TEST_F(Safety, WithoutAnyThreadTheWorkRunsOnTheMainThreadAlone) {
  // At a limit on processes no thread starts at all: the chunk tasks, the
  // report formatting and the writers then all run on the main thread, with
  // the same outputs.
  ASSERT_NO_FATAL_FAILURE(make_fresh_outputs(120000, 400000, 8, 300000));
  for (const Command& c : commands()) {
    SCOPED_TRACE(c.name);
    auto r = tool(c.args, {{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_NO_THREADS", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.success), std::string::npos) << r.out;
    EXPECT_TRUE(snapshot(c.out_dir) == c.fresh);
  }
}

TEST_F(Safety, AFullDiskLeavesTheEarlierReportsAndPrintsNoSuccess) {
  const auto disk = dir_ / "disk";
  fs::create_directories(disk);
  if (testing_support::run({"/bin/mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk.string()}).status != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)testing_support::run({"/bin/umount", at.string()}); }
  } unmount{disk};
  // Reports of 20000 accounts take about 600 kB, more than the disk holds.
  generate_job(dir_ / "big", 20000, 40000, 5);
  fs::create_directories(disk / "out");
  for (const auto& name : REPORTS) write_file(disk / "out" / name, "earlier " + name + "\n");
  write_file(disk / "out.csv", "earlier import\n");
  const auto earlier = snapshot(disk / "out");
  // The reports' size is known before they are written: they are refused
  // before a byte of them fills the disk.
  ASSERT_EQ(tool({"bench", (dir_ / "big").string(), (dir_ / "big_out").string()}).status, 0);
  // Even with every value one digit long they would not fit, which the
  // balances alone tell.
  const std::string finals = read_file(dir_ / "big_out" / REPORTS[0]);
  const auto least = job::least_report_bytes(static_cast<std::uint64_t>(std::count(finals.begin(), finals.end(), '\n')) - 1);
  auto r = tool({"bench", (dir_ / "big").string(), (disk / "out").string()});
  EXPECT_EQ(r.status, 1);
  const std::string refusal =
      "Error: the reports need at least " + std::to_string(least) + " bytes but " + (disk / "out").string() + " has ";
  EXPECT_TRUE(r.err.starts_with(refusal) && r.err.ends_with(" bytes free\n")) << r.err;
  EXPECT_EQ(r.out.find("cpu: "), std::string::npos) << r.out;
  EXPECT_EQ(snapshot(disk / "out"), earlier);

  write_file(dir_ / "big.del", make_del(40000, 1));
  auto i = tool({"db2", "import", "--schema", (dir_ / "s.json").string(), "--del", (dir_ / "big.del").string(),
                 "--out", (disk / "out.csv").string()});
  EXPECT_EQ(i.status, 1);
  EXPECT_EQ(i.err, "Error: cannot write " + (disk / "out.csv").string() + ": No space left on device (os error 28)\n");
  EXPECT_EQ(i.out, "");
  EXPECT_EQ(read_file(disk / "out.csv"), "earlier import\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(disk), fs::directory_iterator()), 2);
}

TEST_F(Safety, ADelTruncatedDuringTheImportGivesNoSignal) {
  write_file(dir_ / "d.del", make_del(600000, 4));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    write_file(dir_ / "t.del", read_file(dir_ / "d.del"));
    const pid_t pid = spawn({"db2", "import", "--schema", (dir_ / "s.json").string(), "--del",
                             (dir_ / "t.del").string(), "--out", (dir_ / "csv" / "t.csv").string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 20 * i));
    fs::resize_file(dir_ / "t.del", 1000);
    const int status = wait_status(pid);
    // A run that read the file first succeeds; one that saw it cut ends on a
    // row error or succeeds with the shorter text. None may die of a signal.
    EXPECT_LT(status, 128);
  }
}

}  // namespace
