#include "mpi/mpi_job.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "common/zeroed_array.h"
#include "backend/backend.h"
#include "job/job.h"
#include "job/report.h"
#include "job/runner.h"
#include "job/strict.h"
#include "job/tables.h"
#include "mpi/account_range.h"
#include "mpi/collective.h"
#include "mpi/input_digest.h"
#include "mpi/report_files.h"

namespace mpi {

namespace {

// Whether the amounts of all ranks add up to 2^64 or more, so that the
// wrapping sums of the reduce might hide a total past 2^63. Each rank's sum
// travels in pieces small enough that their sums cannot wrap.
bool amounts_reach_2_64(MPI_Comm comm, const job::AmountSum& mine) {
  std::uint64_t parts[3] = {mine.high, mine.low >> 32, mine.low & 0xFFFFFFFFu};
  sum(comm, parts);
  return parts[0] != 0 || ((parts[1] + (parts[2] >> 32)) >> 32) != 0;
}

// The reduce of strict runs with 64-bit tables whose amounts reach 2^64:
// every rank's sums are exact or stopped at 2^63 (see cpu::aggregate), and
// they are summed as their high and low 32-bit halves, which cannot wrap for
// any rank count, then stopped at 2^63 again, so a total past 2^63 - 1 reads
// as negative.
common::Result<SliceTables> reduce_scatter_stopping(MPI_Comm comm, std::uint64_t slots, const job::Totals& totals,
                                                    const Slice& slice) {
  const common::ZeroedArray<std::int64_t>* tables[3] = {&totals.deposits, &totals.withdrawals, &totals.counts};
  common::ZeroedArray<std::int64_t> high[3], low[3];
  common::Result<void> allocated;
  for (std::size_t k = 0; k < 3; ++k) {
    if (!high[k].allocate(static_cast<std::size_t>(slots)) || !low[k].allocate(static_cast<std::size_t>(slots))) {
      allocated = std::unexpected(job::table_allocation_error(slots));
      break;
    }
    for (std::size_t i = 0; i < slots; ++i) {
      const auto u = static_cast<std::uint64_t>((*tables[k])[i]);
      high[k][i] = static_cast<std::int64_t>(u >> 32);
      low[k][i] = static_cast<std::int64_t>(u & 0xFFFFFFFFu);
    }
  }
  if (auto ok = agree(comm, allocated); !ok) return std::unexpected(ok.error());
  auto highs = reduce_scatter(comm, slots, high[0].span(), high[1].span(), high[2].span());
  if (!highs) return highs;
  auto lows = reduce_scatter(comm, slots, low[0].span(), low[1].span(), low[2].span());
  if (!lows) return lows;
  common::ZeroedArray<std::int64_t>* his[3] = {&highs->deposits, &highs->withdrawals, &highs->counts};
  common::ZeroedArray<std::int64_t>* los[3] = {&lows->deposits, &lows->withdrawals, &lows->counts};
  constexpr std::uint64_t LIMIT = std::uint64_t{1} << 63;
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t i = 0; i < slice.size(); ++i) {
      const auto h = static_cast<std::uint64_t>((*his[k])[i]);
      const auto l = static_cast<std::uint64_t>((*los[k])[i]);
      // h < 2^31 keeps h * 2^32 + l below 2^64 for any rank count.
      const std::uint64_t v = h >= (LIMIT >> 32) ? LIMIT : std::min((h << 32) + l, LIMIT);
      (*his[k])[i] = static_cast<std::int64_t>(v);
    }
  }
  return highs;
}

// The size of a file as this rank sees it. A failure reads as the
// single-process run's does for its inputs, without the path.
common::Result<std::uint64_t> size_of_file(const std::filesystem::path& path) {
  auto st = common::stat_path(path, common::ErrorName::none);
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

// Collective: refuses a measure of the inputs that differs between ranks,
// naming the first rank that sees the smallest and the first that sees the
// largest, with their hosts: "rank 0 on host a reads a transactions.csv of
// 900 bytes, rank 2 on host b one of 950 bytes".
common::Result<void> same_everywhere(MPI_Comm comm, std::uint64_t value, const std::string& what,
                                     const std::string& unit) {
  const int ranks = size_of(comm);
  std::vector<std::uint64_t> all(static_cast<std::size_t>(ranks));
  MPI_Allgather(&value, 1, MPI_UINT64_T, all.data(), 1, MPI_UINT64_T, comm);
  const auto low = std::min_element(all.begin(), all.end());
  const auto high = std::max_element(all.begin(), all.end());
  if (*low == *high) return {};
  const int low_rank = static_cast<int>(low - all.begin());
  const int high_rank = static_cast<int>(high - all.begin());
  // Each of the two names itself, so the message holds its host.
  std::string low_name = rank_of(comm) == low_rank ? this_rank(comm) : std::string();
  std::string high_name = rank_of(comm) == high_rank ? this_rank(comm) : std::string();
  broadcast(comm, low_name, low_rank);
  broadcast(comm, high_name, high_rank);
  return common::fail("ranks see different inputs: " + low_name + " reads a " + what + " " + std::to_string(*low) +
                      " " + unit + ", " + high_name + " one of " + std::to_string(*high) + " " + unit);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// What the ranks do together inside the job's frame, for `tier`; the reduce
// keeps its time for the run's line.
struct RankSteps {
  MPI_Comm comm;
  int rank = 0, ranks = 1;
  const job::Tier& tier;
  // Whether the ranks send rows to the owners of their accounts instead of
  // running the tier on their shares (see collective.aggregate_range).
  bool by_range = false;
  double reduce_seconds = 0;

  [[nodiscard]] Slice mine(std::uint64_t slots) const { return slice_of(slots, rank, ranks); }

  // Every rank must read the same two files; a rank that sees other bytes
  // (a node-local copy, a file replaced mid-run) would give a wrong report.
  common::Result<void> share(job::TierJob& job) const {
    auto length = size_of_file(job.transactions);
    if (auto ok = agree_on(comm, length, job.transactions); !ok) return ok;
    if (auto same = same_everywhere(comm, job.slots, "balances.csv of", "account slots"); !same) return same;
    if (auto same = same_everywhere(comm, *length, "transactions.csv of", "bytes"); !same) return same;
    job.chunks = static_cast<std::size_t>(min_max(comm, job.chunks).min);
    job.share = job::Share{static_cast<std::size_t>(rank), static_cast<std::size_t>(ranks)};
    // Equal sizes do not make equal bytes: the bytes every rank's reading
    // depends on most (the header, the edges of the ranges) are compared.
    return check_same_inputs(comm, job.transactions.parent_path(), job.chunks);
  }

  common::Result<job::Reduced> reduce(const job::TierJob& job, job::Totals totals) {
    std::uint64_t counted[2] = {totals.rows, totals.skipped.rows};
    sum(comm, counted);
    const job::Skipped skipped{counted[1], min_max(comm, totals.skipped.first).min};

    const job::Stopwatch reduce_clock;
    const Slice slice = mine(job.slots);
    if (by_range) {
      // The rows went to their owners while they were read: the tables are
      // this rank's slice already.
      reduce_seconds = reduce_clock.seconds();
      return job::Reduced{job::Totals{std::move(totals.deposits), std::move(totals.withdrawals),
                                      std::move(totals.counts), counted[0], skipped, {}, {}},
                          slice.begin};
    }
    // Tables that stop at 2^63 in strict runs (see cpu::aggregate) are summed
    // so that they stop there again rather than wrap.
    const bool stopping = job.strict && amounts_reach_2_64(comm, totals.amounts);
    auto tables = stopping ? reduce_scatter_stopping(comm, job.slots, totals, slice)
                           : reduce_scatter(comm, job.slots, totals.deposits.span(), totals.withdrawals.span(),
                                            totals.counts.span());
    if (!tables) return std::unexpected(tables.error());
    totals = {};  // the whole-range tables are done with once the slice is in
    reduce_seconds = reduce_clock.seconds();
    job::Reduced reduced;
    reduced.totals.deposits = std::move(tables->deposits);
    reduced.totals.withdrawals = std::move(tables->withdrawals);
    reduced.totals.counts = std::move(tables->counts);
    reduced.totals.rows = counted[0];
    reduced.totals.skipped = skipped;
    reduced.first_id = slice.begin;
    return reduced;
  }

  // Strict runs: the totals row over all ranks must fit in 64 bits, as in
  // one process.
  job::ExactSums sum_exact(const job::ExactSums& mine) const {
    std::vector<job::ExactSums> all(static_cast<std::size_t>(ranks));
    MPI_Allgather(&mine, static_cast<int>(sizeof mine), MPI_BYTE, all.data(), static_cast<int>(sizeof mine),
                  MPI_BYTE, comm);
    job::ExactSums sums;
    for (const auto& s : all) sums.add(s);
    return sums;
  }

  // Said once, by rank 0, for the whole job.
  std::string done_line(const job::TierJob& job, const job::Totals& totals, double read_seconds,
                        double write_seconds) const {
    using job::Stopwatch;
    return tier.name + ": " + std::to_string(ranks) + " ranks x " + std::to_string(job.chunks) +
           " threads, read+agg " + Stopwatch::seconds_text(read_seconds) + "s (" + std::to_string(totals.rows) +
           " rows), reduce " + Stopwatch::seconds_text(reduce_seconds) + "s, write " +
           Stopwatch::seconds_text(write_seconds) + "s";
  }
};

}  // namespace

std::optional<common::Error> lone_world_error(int ranks, const Environment& env) {
  if (ranks != 1) return std::nullopt;
  for (const char* name : {"SLURM_NTASKS", "PMI_SIZE", "OMPI_COMM_WORLD_SIZE"}) {
    const char* value = env(name);
    if (value == nullptr) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long tasks = std::strtoull(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || tasks <= 1) continue;
    return common::Error{"MPI started this process as a job of 1 rank, but " + std::string(name) + "=" + value +
                             " says the job has " + std::to_string(tasks) +
                             " tasks: the launcher gave the tasks no way to meet, and each would write the "
                             "whole reports alone (with srun, choose a PMI plugin such as --mpi=pmix, or start "
                             "the job with mpirun)",
                         {}};
  }
  return std::nullopt;
}

std::size_t rank_threads(std::optional<std::size_t> available) { return available.value_or(8); }

common::Result<void> run(MPI_Comm comm, const BenchArgs& args, const common::Console& console) {
  int rank = 0, ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);
  const job::Tier tier = backend::tier_named(args.backend);
  // One rank is the single-process run itself.
  if (ranks == 1) return common::outcome(job::run_job(args.input_dir, args.output_dir, tier, console, args.options));

  // Only rank 0 speaks, and only the run's own line: a tier's lines (the
  // gpu adapter, a rank's rows and times) would describe one rank's share.
  const std::unique_ptr<std::FILE, FileCloser> null_stream(std::fopen("/dev/null", "w"));
  common::Console quiet = console;
  if (null_stream) quiet.stream = quiet.warnings = null_stream.get();

  // The cpu tier's totals are the row loop's 64-bit sums, which the ranks
  // add by account range themselves, so that no rank holds a table of every
  // account; another tier aggregates each rank's share by its own rules.
  const bool by_range = tier.name == "cpu";
  RankSteps steps{comm, rank, ranks, tier, by_range};
  job::Collective collective;
  if (by_range) {
    collective.load_range = [comm](const std::filesystem::path& input_dir, bool strict) {
      return load_range(comm, input_dir, strict);
    };
    collective.aggregate_range = [comm](const job::TierJob& job, std::uint64_t first_id, std::uint64_t count) {
      return aggregate_range(comm, job, first_id, count);
    };
  }
  // Rank 0 creates and locks the output directory before anything is read,
  // as the single-process run does; the others find it on the shared file
  // system. The lock is held until the reports are in place.
  collective.claims_output = rank == 0;
  collective.lock_file = common::LockFile::always;
  collective.tier_console = quiet;
  collective.agree = [comm](const common::Result<void>& mine, const std::filesystem::path& concerning) {
    return agree(comm, mine, concerning);
  };
  collective.share = [&steps](job::TierJob& job) { return steps.share(job); };
  collective.reduce = [&steps](const job::TierJob& job, job::Totals mine) {
    return steps.reduce(job, std::move(mine));
  };
  collective.sum_exact = [&steps](const job::ExactSums& mine) { return steps.sum_exact(mine); };
  collective.write = [comm](const std::filesystem::path& output_dir, const job::AccountTables& tables,
                            std::uint64_t first_id) {
    return write_reports(comm, output_dir, SlicePart{tables, first_id});
  };
  collective.done_line = [&steps](const job::TierJob& job, const job::Totals& totals, double read_seconds,
                                  double write_seconds) {
    return steps.done_line(job, totals, read_seconds, write_seconds);
  };
  job::RunOptions options = args.options;
  if (by_range && !options.chunks) options.chunks = rank_threads(common::available_parallelism());
  return common::outcome(
      job::run_job(args.input_dir, args.output_dir, tier, rank == 0 ? console : quiet, options, &collective));
}

}  // namespace mpi
