// Runs inside every rank of `mpirun -n R`: the distributed job on inputs of
// several shapes, each compared with the single-process run of the same tier
// on rank 0. Collective calls happen on every rank in the same order; only
// rank 0 checks files, with non-fatal expectations, so a failed check never
// leaves the other ranks waiting in a collective.
#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "cpu/cpu_tier.h"
#include "gpu/gpu_tier.h"
#include "job/balances.h"
#include "job/strict.h"
#include "mpi/account_range.h"
#include "mpi/collective.h"
#include "mpi/mpi_job.h"
#include "mpi/report_files.h"
#include "support/support.h"
#include "validator/compare.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_job;

constexpr std::size_t CHUNKS_PER_RANK = 2;

int world_rank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}

int world_size() {
  int s = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &s);
  return s;
}

// "rank 2 on host node7: /in/transactions.csv: ", which opens the error of
// one rank when there are several, with the file it was reading; a run of
// one rank is the single process's, errors and all.
std::string named_rank(int rank, const fs::path& file = {}) {
  if (world_size() == 1) return "";
  char host[256] = {};
  EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
  return "rank " + std::to_string(rank) + " on host " + host + ": " + (file.empty() ? "" : file.string() + ": ");
}

// Whether a distributed run's error is the single process's `ref`, as one
// rank's error (named by the rank, and the input file of `in` it read) or
// one that no rank alone met (a total past 64 bits, a job without a parsed
// row).
bool is_ref_of_some_rank(const std::string& got, const std::string& ref, const fs::path& in) {
  for (int r = 0; r < world_size(); ++r) {
    for (const fs::path& file : {fs::path(), in / "balances.csv", in / "transactions.csv"}) {
      if (got == named_rank(r, file) + ref) return true;
    }
  }
  return got == ref;
}

// A scratch directory that rank 0 owns and every rank sees.
class SharedDir {
 public:
  SharedDir() {
    std::string p;
    if (world_rank() == 0) {
      owner_ = std::make_unique<TempDir>();
      p = owner_->path().string();
    }
    mpi::broadcast(MPI_COMM_WORLD, p, 0);
    path_ = p;
  }
  ~SharedDir() { MPI_Barrier(MPI_COMM_WORLD); }  // nobody may still be writing when rank 0 removes it
  [[nodiscard]] fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::unique_ptr<TempDir> owner_;
  fs::path path_;
};

// Deterministic rows: `rows` transactions over `accounts` accounts, amounts
// below `max_amount`, every fifth account left without opening balance.
void make_input(const fs::path& dir, std::uint64_t accounts, std::uint64_t rows, std::uint64_t max_amount,
                std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string balances = "ACCOUNT_ID,BALANCE_CENTS\n";
  for (std::uint64_t i = 0; i < accounts; ++i) {
    if (i % 5 != 4 || i + 1 == accounts) balances += std::to_string(i) + "," + std::to_string(next() % 100000) + "\n";
  }
  std::string txns = "ACCOUNT_ID,AMOUNT_CENTS,TYPE\n";
  for (std::uint64_t i = 0; i < rows; ++i) {
    txns += std::to_string(next() % accounts) + "," + std::to_string(next() % max_amount) +
            (next() % 3 == 0 ? ",W\n" : ",D\n");
  }
  write_job(dir, balances, txns);
}

// Rows of different lengths whose total cut into `cuts` chunks puts every cut
// strictly inside a data line: the header is padded until no k * (L / cuts)
// is the first byte of a line. Amounts near 2^63 make the sums wrap.
void make_straddling_input(const fs::path& dir, std::size_t cuts) {
  std::string rows;
  for (int i = 0; i < 240; ++i) {
    const std::string amount = i % 7 == 0 ? "9000000000000000000" : std::to_string(i * 37 % 1000);
    rows += std::to_string(i % 4) + "," + amount + (i % 3 ? ",D" : ",W") + "," + std::string(i % 23, 'x') + "\n";
  }
  for (std::size_t pad = 0;; ++pad) {
    const std::string txns = "ACCOUNT_ID,AMOUNT_CENTS,TYPE,NOTE" + std::string(pad, ' ') + "\n" + rows;
    const std::size_t c = txns.size() / cuts;
    bool straddles = true;
    for (std::size_t k = 1; k < cuts; ++k) straddles = straddles && k * c > txns.find('\n') + 1 && txns[k * c - 1] != '\n';
    if (straddles) {
      write_job(dir, "ACCOUNT_ID,BALANCE_CENTS\n0,100\n1,-5\n2,7\n3,0\n", txns);
      return;
    }
  }
}

struct Outcome {
  bool ok = true;
  std::string error;
  std::string console;  // what the run printed, where kept
};

Outcome outcome_of(const common::Result<void>& r) {
  return r ? Outcome{} : Outcome{false, common::render(r.error())};
}

// The single-process run of `backend`, on rank 0 only.
Outcome single_process(const std::string& backend, const fs::path& in, const fs::path& out, bool strict = false) {
  std::FILE* sink = std::tmpfile();
  const common::Console console{sink};
  auto r = job::run_job(in, out, backend == "gpu" ? gpu::tier() : cpu::tier(), console,
                        job::RunOptions{std::nullopt, strict});
  std::fclose(sink);
  return outcome_of(common::outcome(r));
}

// Every rank: the distributed run, with rank 0's lines kept out of the test log.
Outcome distributed(const std::string& backend, const fs::path& in, const fs::path& out, bool strict = false) {
  std::FILE* sink = std::tmpfile();
  auto r = mpi::run(MPI_COMM_WORLD, {in, out, backend, job::RunOptions{CHUNKS_PER_RANK, strict}},
                    common::Console{sink});
  Outcome o = outcome_of(r);
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) o.console.push_back(static_cast<char>(c));
  std::fclose(sink);
  return o;
}

void expect_identical(const fs::path& ref, const fs::path& out) {
  auto diffs = validator::compare_outputs(ref, out);
  ASSERT_TRUE(diffs.has_value()) << diffs.error().message;
  EXPECT_TRUE(diffs->empty()) << (*diffs)[0];
}

// Only the two reports, no temporary file left beside them.
void expect_only_reports(const fs::path& out) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"final_balances.csv", "summary_report.csv"}));
}

struct Shape {
  const char* name;
  bool on_gpu;  // each gpu run starts a device per rank: the shapes that reach the device's arithmetic
  std::function<void(const fs::path&)> make;
  bool strict = false;
};

std::vector<Shape> shapes() {
  const std::size_t cuts = CHUNKS_PER_RANK * static_cast<std::size_t>(world_size());
  return {
      {"few accounts", false, [](const fs::path& d) { make_input(d, 3, 20000, 1000000, 1); }},
      // 4999 slots do not divide by 2, 3 or 4 ranks; the odd ids have no transactions.
      {"many accounts", true, [](const fs::path& d) { make_input(d, 4999, 3000, 99999, 2); }},
      // Fewer slots than ranks: some ranks own no report rows at all.
      {"fewer rows than chunks and slots than ranks", true, [](const fs::path& d) {
         write_job(d, "ACCOUNT_ID,BALANCE_CENTS\n0,10\n1,20\n", "h\n1,5,D\n0,3,W\n");
       }},
      {"header-only transactions", false, [](const fs::path& d) { make_input(d, 7, 0, 1, 3); }},
#if !defined(__SANITIZE_ADDRESS__)
      // 20M report rows: ranges of millions of slots, balances in several
      // exchange rounds, and report parts far larger than a write block.
      // (Under the sanitizers this alone would take minutes.)
      {"20M slots, three named", false, [](const fs::path& d) {
         write_job(d, "ACCOUNT_ID,BALANCE_CENTS\n19999999,5\n0,1\n10000000,-4\n",
                   "h\n19999999,5,D\n0,3,W\n10000000,8,D\n19999999,1,W\n");
       }},
#endif
      {"no accounts, no transactions", false, [](const fs::path& d) { write_job(d, "ACCOUNT_ID,BALANCE_CENTS\n", "h\n"); }},
      {"lines straddling every cut", true, [cuts](const fs::path& d) { make_straddling_input(d, cuts); }},
      // Ids far apart: most ranks own slots that no row names.
      {"sparse ids", false, [](const fs::path& d) {
         write_job(d, "ACCOUNT_ID,BALANCE_CENTS\n3,30\n90000,7\n40000,-1\n",
                   "h\n90000,5,D\n3,2,W\n40000,9,D\n90000,1,W\n");
       }},
      // Balances in no order: each lands with its owner whoever reads it.
      {"unsorted balances", false, [](const fs::path& d) {
         std::string balances = "ACCOUNT_ID,BALANCE_CENTS\n";
         for (int i = 0; i < 400; ++i) balances += std::to_string(i * 173 % 401) + "," + std::to_string(i) + "\n";
         std::string txns = "h\n";
         for (int i = 0; i < 900; ++i) txns += std::to_string(i * 7 % 401) + ",3," + (i % 2 ? "W\n" : "D\n");
         write_job(d, balances, txns);
       }},
      {"repeated balance ids, the last one counting", false, [](const fs::path& d) {
         write_job(d, "ACCOUNT_ID,BALANCE_CENTS\n1,5\n2,6\n1,7\n0,1\n2,9\n", "h\n1,5,D\n2,3,W\n");
       }},
      {"a quoted line break in balances.csv", false, [](const fs::path& d) {
         write_job(d, "ACCOUNT_ID,BALANCE_CENTS,NOTE\n1,5,\"a\nb\"\n2,6,x\n0,3,y\n", "h\n1,5,D\n2,3,W\n");
       }},
      {"strict, negative balances", false, [](const fs::path& d) {
         write_job(d, "ACCOUNT_ID,BALANCE_CENTS\n5,-20\n0,3\n2,-1\n", "ID,AMT,KIND\n5,10,D\n2,4,W\n0,1,D\n");
       }, true},
      {"strict, a repeated balance id", false, [](const fs::path& d) {
         write_job(d, "ACCOUNT_ID,BALANCE_CENTS\n5,1\n0,3\n5,2\n", "ID,AMT,KIND\n5,10,D\n");
       }, true},
      {"strict, an account without a slot", false, [](const fs::path& d) {
         write_job(d, "ACCOUNT_ID,BALANCE_CENTS\n5,1\n0,3\n", "ID,AMT,KIND\n5,10,D\n6,1,W\n");
       }, true},
      {"strict, header-only transactions", false, [](const fs::path& d) {
         write_job(d, "ACCOUNT_ID,BALANCE_CENTS\n5,1\n0,3\n", "ID,AMT,KIND\n");
       }, true},
  };
}

TEST(MpiJob, ReportsMatchTheSingleProcessRunOnEveryShape) {
  const bool root = world_rank() == 0;
  for (const char* backend : {"cpu", "gpu"}) {
    // Each gpu run starts a device per rank; past 4 ranks that only costs time.
    if (std::string(backend) == "gpu" && world_size() > 4) continue;
    for (const Shape& shape : shapes()) {
      if (std::string(backend) == "gpu" && !shape.on_gpu) continue;
      SCOPED_TRACE(std::string(backend) + ": " + shape.name);
      SharedDir dir;
      Outcome ref;
      if (root) {
        shape.make(dir / "in");
        ref = single_process(backend, dir / "in", dir / "ref", shape.strict);
      }
      MPI_Barrier(MPI_COMM_WORLD);
      const Outcome got = distributed(backend, dir / "in", dir / "out", shape.strict);
      // Several ranks print the run's one line on rank 0 and nothing else:
      // no tier line, which would speak for one rank's share.
      if (world_size() > 1) {
        const std::regex line(std::string(backend) + ": " + std::to_string(world_size()) +
                              R"( ranks x \d+ threads, read\+agg [0-9.]+s \(\d+ rows\), reduce [0-9.]+s, write [0-9.]+s\n)");
        if (root && got.ok) {
          EXPECT_TRUE(std::regex_match(got.console, line)) << got.console;
        } else {
          EXPECT_EQ(got.console, "");
        }
      }
      if (!root) continue;
      EXPECT_EQ(got.ok, ref.ok);
      EXPECT_TRUE(is_ref_of_some_rank(got.error, ref.error, dir / "in")) << got.error << "\nnot of:\n" << ref.error;
      if (!fs::exists(dir / "ref" / "final_balances.csv")) {
        // Refused before anything was written, as one process refuses it.
        EXPECT_FALSE(fs::exists(dir / "out" / "final_balances.csv"));
        continue;
      }
      expect_identical(dir / "ref", dir / "out");
      expect_only_reports(dir / "out");
    }
  }
}

// Ranks read byte ranges of both files in rounds of any size, down to a line
// at a time, and each ends with exactly its slice of the single process's
// balances and totals; a file the ranges cannot read alone is read whole.
TEST(MpiRange, EveryRankHoldsItsSliceOfTheSingleProcessTables) {
  struct Case {
    const char* name;
    std::string balances, transactions;
    bool strict = false;
  };
  std::string many = "ACCOUNT_ID,BALANCE_CENTS\n", rows = "ID,AMT,KIND\n";
  for (int i = 0; i < 300; ++i) many += std::to_string(i * 37 % 311) + "," + std::to_string(i * 11) + "\n";
  for (int i = 0; i < 700; ++i) rows += std::to_string(i * 13 % 311) + "," + std::to_string(i) + (i % 3 ? ",D\n" : ",W\n");
  // More accounts in one round than the sender's table of partial sums
  // holds at once, so it empties into the owners' lists mid-round.
  std::string wide = "ID,B\n", wide_rows = "h\n";
  for (int i = 0; i < 40000; ++i) wide += std::to_string(i) + ",1\n";
  for (int i = 0; i < 60000; ++i) wide_rows += std::to_string(i * 7919 % 40000) + "," + std::to_string(i) + ",D\n";
  const Case cases[] = {
      {"unsorted", many, rows},
      {"more accounts than a round's table", wide, wide_rows},
      {"unsorted, strict", many, rows, true},
      {"sparse ids", "ID,B\n2,20\n70000,7\n", "h\n70000,5,D\n2,1,W\n70000,3,W\n"},
      {"CRLF lines", "ID,B\r\n1,5\r\n0,2\r\n", "h\r\n1,5,D\r\n0,1,W\r\n"},
      {"repeated id", "ID,B\n1,5\n2,6\n1,7\n", "h\n1,5,D\n"},
      {"quoted line break", "ID,B,N\n1,5,\"x\ny\"\n0,2,z\n", "h\n1,5,D\n"},
      {"header only", "ID,B\n", "h\n"},
      {"empty transactions", "ID,B\n0,1\n3,4\n", ""},
  };
  const int rank = world_rank(), ranks = world_size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDir dir;
    if (rank == 0) write_job(dir / "in", c.balances, c.transactions);
    MPI_Barrier(MPI_COMM_WORLD);
    // Every rank computes the single process's tables for itself.
    const auto whole = job::load_balances(dir / "in", c.strict);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    job::TierJob one{dir / "in" / "transactions.csv", whole->size(), 1, {}, c.strict, 0, 0};
    if (c.strict) one.fields = job::strict_fields(one.transactions).value_or(0);
    const auto want = cpu::aggregate(one);
    ASSERT_TRUE(want.has_value()) << want.error().message;
    for (std::uint64_t round_bytes : {std::uint64_t{1}, std::uint64_t{40}, mpi::ROUND_BYTES}) {
      // A line a round costs a collective per line: small files only.
      if (round_bytes < 4096 && c.transactions.size() + c.balances.size() > 100000) continue;
      SCOPED_TRACE(std::to_string(round_bytes) + " bytes a round");
      auto got = mpi::load_range(MPI_COMM_WORLD, dir / "in", c.strict, round_bytes);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      const mpi::Slice slice = mpi::slice_of(whole->size(), rank, ranks);
      EXPECT_EQ(got->slots, whole->size());
      EXPECT_EQ(got->first_id, slice.begin);
      EXPECT_EQ(got->opening.size(), slice.size());
      for (std::uint64_t i = 0; i < std::min<std::uint64_t>(slice.size(), got->opening.size()); ++i) {
        EXPECT_EQ(got->opening[i], (*whole)[slice.begin + i]) << "slot " << slice.begin + i;
      }
      job::TierJob mine = one;
      mine.chunks = CHUNKS_PER_RANK;
      mine.share = job::Share{static_cast<std::size_t>(rank), static_cast<std::size_t>(ranks)};
      auto totals = mpi::aggregate_range(MPI_COMM_WORLD, mine, slice.begin, slice.size(), round_bytes);
      ASSERT_TRUE(totals.has_value()) << totals.error().message;
      for (std::uint64_t i = 0; i < slice.size(); ++i) {
        EXPECT_EQ(totals->deposits[i], want->deposits[slice.begin + i]) << "slot " << slice.begin + i;
        EXPECT_EQ(totals->withdrawals[i], want->withdrawals[slice.begin + i]) << "slot " << slice.begin + i;
        EXPECT_EQ(totals->counts[i], want->counts[slice.begin + i]) << "slot " << slice.begin + i;
      }
      std::uint64_t rows = totals->rows;
      MPI_Allreduce(MPI_IN_PLACE, &rows, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
      EXPECT_EQ(rows, want->rows);
    }
  }
}

// What a run printed to its console and its warnings, on the cpu tier.
struct Printed {
  Outcome outcome;
  std::string warnings;
};

std::string rest_of(std::FILE* f) {
  std::string text;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(f);
  return text;
}

Printed printed_run(bool distributed_run, const fs::path& in, const fs::path& out, bool strict) {
  std::FILE* lines = std::tmpfile();
  std::FILE* warnings = std::tmpfile();
  const common::Console console{lines, warnings};
  const job::RunOptions options{CHUNKS_PER_RANK, strict};
  auto r = distributed_run ? mpi::run(MPI_COMM_WORLD, {in, out, "cpu", options}, console)
                           : cpu::run(in, out, console, options);
  Printed p{outcome_of(r), ""};
  std::fclose(lines);
  p.warnings = rest_of(warnings);
  return p;
}

// Strict runs refuse totals past 64 bits whichever ranks hold the rows, with
// the single process's message, also where the sum over every rank wraps
// all the way round to a value that looks harmless.
TEST(MpiJob, StrictRunsRefuseTotalsPast64BitsAsOneProcessDoes) {
  const bool root = world_rank() == 0;
  const auto rows = [](std::size_t n, const std::string& row) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += row + "\n" + "0,1,W\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string transactions;
  };
  const Case cases[] = {
      {"deposits past 2^63", rows(40, "1,288230376151711744,D")},            // 40 x 2^58
      {"deposits wrapping to zero", rows(64, "1,288230376151711744,D")},     // 64 x 2^58 = 2^64
      {"withdrawals past 2^63", rows(40, "2,288230376151711744,W")},
      {"the totals row alone", rows(1, "1,4611686018427387904,D") + rows(1, "2,4611686018427387904,D")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDir dir;
    Printed ref;
    if (root) {
      write_job(dir / "in", "ACCOUNT_ID,BALANCE_CENTS\n0,0\n1,0\n2,0\n", "ACCOUNT_ID,AMOUNT_CENTS,TYPE\n" + c.transactions);
      ref = printed_run(false, dir / "in", dir / "ref", true);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    const Printed got = printed_run(true, dir / "in", dir / "out", true);
    EXPECT_FALSE(got.outcome.ok);
    if (!root) continue;
    EXPECT_FALSE(ref.outcome.ok);
    EXPECT_TRUE(is_ref_of_some_rank(got.outcome.error, ref.outcome.error, dir / "in"))
        << got.outcome.error << "\nnot of:\n" << ref.outcome.error;
    EXPECT_FALSE(fs::exists(dir / "out" / "final_balances.csv"));
  }
}

// The default mode's line about skipped rows counts the rows every rank
// skipped, names the first in the file, and is printed once, by rank 0.
TEST(MpiJob, TheSkippedRowsLineIsSummedOverTheRanksAndPrintedOnce) {
  const bool root = world_rank() == 0;
  SharedDir dir;
  Printed ref;
  if (root) {
    // Invalid UTF-8 is skipped wherever the chunks begin.
    std::string txns = "ACCOUNT_ID,AMOUNT_CENTS,TYPE\n";
    for (int i = 0; i < 400; ++i) txns += (i % 97 == 13 ? std::string("1,5,D\xff") : "1,5,D") + "\n";
    write_job(dir / "in", "ACCOUNT_ID,BALANCE_CENTS\n0,0\n1,0\n", txns);
    ref = printed_run(false, dir / "in", dir / "ref", false);
    ASSERT_TRUE(ref.outcome.ok) << ref.outcome.error;
    EXPECT_EQ(ref.warnings, "warning: skipped 4 rows of transactions.csv (the first at line 15) that --strict refuses\n");
  }
  MPI_Barrier(MPI_COMM_WORLD);
  const Printed got = printed_run(true, dir / "in", dir / "out", false);
  EXPECT_TRUE(got.outcome.ok) << got.outcome.error;
  if (!root) {
    EXPECT_EQ(got.warnings, "");
    return;
  }
  EXPECT_EQ(got.warnings, ref.warnings);
  expect_identical(dir / "ref", dir / "out");
}

// A failure on any one rank ends the job on all of them with the single
// process's error opened by the rank that failed (the lowest, when all
// did), its host and the file it read, and the reports of an earlier run
// stay as they were.
TEST(MpiJob, AFailureOnAnyRankLeavesThePreviousReports) {
  const bool root = world_rank() == 0;
  std::string good_rows;
  for (int i = 0; i < 400; ++i) good_rows += std::to_string(i % 3) + ",10,D\n";
  struct Case {
    const char* name;
    std::string balances;  // empty: no balances.csv at all
    std::string transactions;
    int failing;  // the rank the error names: the one that failed, or the lowest of all that did
    const char* file;  // the file it names
  };
  const int last = world_size() - 1;
  const Case cases[] = {
      // The out-of-range account sits in the last chunk, on the last rank.
      {"bad row on the last rank", "ID,B\n0,1\n1,2\n2,3\n", "h\n" + good_rows + "7,10,D\n", last, "transactions.csv"},
      {"bad row on the first rank", "ID,B\n0,1\n1,2\n2,3\n", "h\n1,10\n" + good_rows, 0, "transactions.csv"},
      {"missing balances.csv", "", "h\n" + good_rows, 0, "balances.csv"},
      {"missing transactions.csv", "ID,B\n0,1\n", "", 0, "transactions.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDir dir;
    Outcome ref;
    if (root) {
      fs::create_directories(dir / "in");
      if (!c.balances.empty()) write_file(dir / "in" / "balances.csv", c.balances);
      if (!c.transactions.empty()) write_file(dir / "in" / "transactions.csv", c.transactions);
      ref = single_process("cpu", dir / "in", dir / "ref");
      fs::create_directories(dir / "out");
      write_file(dir / "out" / "final_balances.csv", "earlier finals\n");
      write_file(dir / "out" / "summary_report.csv", "earlier summary\n");
    }
    MPI_Barrier(MPI_COMM_WORLD);
    const Outcome got = distributed("cpu", dir / "in", dir / "out");
    if (!root) continue;
    EXPECT_FALSE(ref.ok);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, named_rank(c.failing, dir / "in" / c.file) + ref.error);
    EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), "earlier finals\n");
    EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), "earlier summary\n");
    expect_only_reports(dir / "out");
  }
}

// Each rank's device totals stay below 2^32, their sum does not, and one
// amount needs more than 32 bits: the sums over the ranks are the cpu
// tier's exact 64-bit values in both modes.
TEST(MpiJob, DeviceSumsPast32BitsAreExactAsOnTheCpu) {
  if (world_size() == 1) GTEST_SKIP() << "one rank runs the single-process tier, which the gpu suite covers";
  const bool root = world_rank() == 0;
  SharedDir dir;
  std::string fill;
  for (int i = 0; i < 300; ++i) fill += "1,1,D\n";
  Outcome ref;
  if (root) {
    // The first row lies in rank 0's first chunk, the last in the last rank's last chunk.
    write_job(dir / "in", "ID,B\n0,0\n1,0\n", "h\n0,3000000000,D\n" + fill + "1,5000000000,W\n0,3000000000,D\n");
    ref = single_process("cpu", dir / "in", dir / "ref");
  }
  MPI_Barrier(MPI_COMM_WORLD);
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    const fs::path out = dir / (strict ? "strict" : "lenient");
    std::FILE* sink = std::tmpfile();
    mpi::BenchArgs args{dir / "in", out, "gpu", job::RunOptions{CHUNKS_PER_RANK}};
    args.options.strict = strict;
    const Outcome got = outcome_of(mpi::run(MPI_COMM_WORLD, args, common::Console{sink}));
    std::fclose(sink);
    if (!root) continue;
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(ref.ok) << ref.error;
    expect_identical(dir / "ref", out);
    EXPECT_NE(read_file(out / "summary_report.csv").find("\n0,6000000000,0,2,6000000000\n"), std::string::npos);
  }
}

// A tier the registry learns at run time runs over the ranks as a built-in
// one does: each rank aggregates its share once, its name opens the run's
// line, and the sums over the ranks are exact.
TEST(MpiJob, ARegisteredTierRunsOverTheRanksByItsRules) {
  const bool root = world_rank() == 0;
  const bool several = world_size() > 1;
  SharedDir dir;
  std::string fill;
  for (int i = 0; i < 300; ++i) fill += "1,1,D\n";
  Outcome ref;
  if (root) {
    // Each rank's deposits into account 0 stay below 2^32, their sum does not.
    write_job(dir / "in", "ID,B\n0,0\n1,0\n", "h\n0,3000000000,D\n" + fill + "0,3000000000,D\n");
    ref = single_process("cpu", dir / "in", dir / "ref");
  }
  {
    std::atomic<int> calls{0};
    job::Tier echo = cpu::tier();
    echo.name = "echo-cpu";
    echo.aggregate = [&calls, aggregate = echo.aggregate](const job::TierJob& job, const common::Console& console) {
      ++calls;
      return aggregate(job, console);
    };
    echo.done_line = [](const job::TierJob&, const job::Totals& totals, double, double) {
      return "echo-cpu: " + std::to_string(totals.rows) + " rows";
    };
    auto registration = backend::register_tier(echo);
    ASSERT_TRUE(registration) << common::render(registration.error());
    const fs::path out = dir / "out";
    const Outcome got = distributed("echo-cpu", dir / "in", out);
    EXPECT_EQ(calls, 1);
    const std::string ranks_line = "echo-cpu: " + std::to_string(world_size()) +
                                   R"( ranks x \d+ threads, read\+agg [0-9.]+s \(302 rows\), reduce [0-9.]+s, write [0-9.]+s\n)";
    const std::regex line(several ? ranks_line : std::string("echo-cpu: 302 rows\n"));
    if (!root) {
      EXPECT_EQ(got.console, "");
      return;
    }
    EXPECT_TRUE(std::regex_match(got.console, line)) << got.console;
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(ref.ok) << ref.error;
    expect_identical(dir / "ref", out);
    expect_only_reports(out);
  }
}

TEST(MpiSlices, CoverEverySlotOnceInRankOrder) {
  for (std::uint64_t slots : {0ull, 1ull, 5ull, 4999ull, 1ull << 62, ~0ull}) {
    for (int ranks : {1, 2, 3, 7}) {
      SCOPED_TRACE(std::to_string(slots) + " slots over " + std::to_string(ranks));
      std::uint64_t next = 0;
      for (int r = 0; r < ranks; ++r) {
        const mpi::Slice s = mpi::slice_of(slots, r, ranks);
        EXPECT_EQ(s.begin, next);
        EXPECT_GE(s.size(), slots / static_cast<std::uint64_t>(ranks));
        EXPECT_LE(s.size() - slots / static_cast<std::uint64_t>(ranks), 1u);
        next = s.end;
      }
      EXPECT_EQ(next, slots);
    }
  }
}

// The report parts of ranks in order, as their lengths fall (empty parts,
// parts inside one block, parts on block boundaries, the file's last block
// partial): every block of the file has exactly one writer, and what each
// writer gets (its own bytes past its head, then the heads handed to it in
// rank order) is the file's bytes of its write range.
TEST(MpiReportFiles, EveryBlockHasOneWriterAndEveryByteArrives) {
  struct Case {
    std::vector<std::uint64_t> lengths;
    std::uint64_t block;
  };
  const Case cases[] = {
      {{40}, 16},
      {{3, 3, 3}, 16},
      {{16, 16}, 16},
      {{0, 20, 0, 5, 30}, 16},
      {{5, 0}, 16},
      {{17, 1, 1, 1, 50, 15}, 16},
      {{0, 0, 0}, 16},
      {{15, 1, 16, 31, 1}, 16},
      {{5000, 3000, 100, 9000}, mpi::BLOCK_BYTES},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto n : c.lengths) trace += std::to_string(n) + " ";
    SCOPED_TRACE(trace + "bytes, blocks of " + std::to_string(c.block));
    std::string file;
    for (const auto n : c.lengths) {
      for (std::uint64_t i = 0; i < n; ++i) file.push_back(static_cast<char>('a' + file.size() % 23));
    }
    const auto ranges = mpi::edge_ranges(c.lengths, c.block);
    ASSERT_EQ(ranges.size(), c.lengths.size());
    std::uint64_t part_at = 0, write_at = 0;
    std::vector<std::string> got(ranges.size());
    for (std::size_t r = 0; r < ranges.size(); ++r) {
      const mpi::EdgeRange& range = ranges[r];
      EXPECT_EQ(range.begin, part_at);
      EXPECT_EQ(range.end - range.begin, c.lengths[r]);
      EXPECT_EQ(range.write_begin, write_at) << "rank " << r;
      EXPECT_TRUE(range.write_begin % c.block == 0 || range.write_begin == file.size()) << "rank " << r;
      part_at = range.end;
      write_at = range.write_end;
      got[r] = file.substr(range.head_end(), range.end - range.head_end());
    }
    EXPECT_EQ(write_at, file.size());
    for (std::size_t r = 0; r < ranges.size(); ++r) {
      if (ranges[r].head_end() == ranges[r].begin) continue;
      const int to = mpi::writer_of(ranges, ranges[r].begin);
      ASSERT_GE(to, 0) << "rank " << r;
      EXPECT_LT(static_cast<std::size_t>(to), r);
      got[static_cast<std::size_t>(to)] += file.substr(ranges[r].begin, ranges[r].head_end() - ranges[r].begin);
    }
    for (std::size_t r = 0; r < ranges.size(); ++r) {
      EXPECT_EQ(got[r], file.substr(ranges[r].write_begin, ranges[r].write_end - ranges[r].write_begin)) << "rank " << r;
    }
    for (std::uint64_t b = 0; b < file.size(); b += c.block) {
      int writers = 0;
      for (const auto& range : ranges) {
        const bool writes = range.write_begin < range.write_end;
        writers += writes && range.write_begin < b + c.block && b < range.write_end ? 1 : 0;
      }
      EXPECT_EQ(writers, 1) << "block at " << b;
    }
  }
}

// A rank of several takes every CPU it is bound to, past the single
// process's 8 chunks.
TEST(MpiLaunch, ARankUsesEveryCoreItIsBoundTo) {
  const std::pair<std::optional<std::size_t>, std::size_t> cases[] = {
      {1, 1}, {2, 2}, {8, 8}, {9, 9}, {64, 64}, {std::nullopt, 8}};
  for (const auto& [available, threads] : cases) {
    EXPECT_EQ(mpi::rank_threads(available), threads) << available.value_or(0) << " CPUs";
  }
}

// A world of one rank is refused only when the launcher's own count says it
// started more tasks; the first variable that says so is named.
TEST(MpiLaunch, OneRankWorldsOfALargerLaunchAreRefused) {
  struct Case {
    const char* name;
    int ranks;
    std::map<std::string, std::string> env;
    std::string named;  // the variable the error names; empty: accepted
  };
  const Case cases[] = {
      {"nothing set", 1, {}, ""},
      {"srun without PMI", 1, {{"SLURM_NTASKS", "4"}}, "SLURM_NTASKS=4"},
      {"PMI size", 1, {{"PMI_SIZE", "2"}}, "PMI_SIZE=2"},
      {"Open MPI size", 1, {{"OMPI_COMM_WORLD_SIZE", "8"}}, "OMPI_COMM_WORLD_SIZE=8"},
      {"one task", 1, {{"SLURM_NTASKS", "1"}, {"PMI_SIZE", "1"}}, ""},
      {"not a number", 1, {{"SLURM_NTASKS", "4x"}, {"PMI_SIZE", ""}}, ""},
      {"first that says more", 1, {{"SLURM_NTASKS", "1"}, {"PMI_SIZE", "3"}}, "PMI_SIZE=3"},
      {"the world is the launch", 4, {{"SLURM_NTASKS", "4"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = mpi::lone_world_error(c.ranks, [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.named.empty()) {
      EXPECT_FALSE(error.has_value()) << error->message;
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->message.find(c.named), std::string::npos) << error->message;
      EXPECT_NE(error->message.find("1 rank"), std::string::npos) << error->message;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (world_rank() != 0) {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
  }
  int failed = RUN_ALL_TESTS() != 0 ? 1 : 0;
  int any = 0;
  MPI_Allreduce(&failed, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Finalize();
  return any;
}
