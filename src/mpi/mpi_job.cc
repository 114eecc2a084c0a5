#include "mpi/mpi_job.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "common/zeroed_array.h"
#include "backend/backend.h"
#include "cpu/cpu_tier.h"
#include "job/job.h"
#include "job/report.h"
#include "job/runner.h"
#include "job/strict.h"
#include "job/tables.h"
#include "mpi/collective.h"
#include "mpi/report_files.h"

namespace mpi {

namespace {

const char* tier_name(backend::Tier b) {
  switch (b) {
    case backend::Tier::gpu:
      return "gpu";
    case backend::Tier::cuda:
      return "cuda";
    case backend::Tier::cpu:
      break;
  }
  return "cpu";
}

// The device tiers count in 32-bit counters that wrap. Each rank's counters
// wrapped on its own rows, so the sums over the ranks wrap once more here, to
// what one device holding every row reads back. In strict mode a sum that
// passes 2^32 is the device's overflow error; like the device, it names the
// highest such slot, checking deposits, withdrawals and counts in that order.
common::Result<void> wrap_device_sums(MPI_Comm comm, SliceTables& t, const Slice& slice, bool strict) {
  std::uint64_t over[3] = {0, 0, 0};  // highest slot + 1 past 2^32, per table
  common::ZeroedArray<std::int64_t>* tables[3] = {&t.deposits, &t.withdrawals, &t.counts};
  for (std::size_t k = 0; k < 3; ++k) {
    std::int64_t* v = tables[k]->data();
    for (std::size_t i = 0; i < tables[k]->size(); ++i) {
      const auto u = static_cast<std::uint64_t>(v[i]);
      if ((u >> 32) != 0) over[k] = slice.begin + i + 1;
      v[i] = static_cast<std::int64_t>(u & 0xFFFFFFFFu);
    }
  }
  if (!strict) return {};
  MPI_Allreduce(MPI_IN_PLACE, over, 3, MPI_UINT64_T, MPI_MAX, comm);
  constexpr job::DeviceTotal which[3] = {job::DeviceTotal::deposits, job::DeviceTotal::withdrawals,
                                         job::DeviceTotal::counts};
  for (std::size_t k = 0; k < 3; ++k) {
    if (over[k] != 0) return std::unexpected(job::device_overflow_error(which[k], over[k] - 1));
  }
  return {};
}

// Whether the amounts of all ranks add up to 2^64 or more, so that the
// wrapping sums of the reduce might hide a total past 2^63. Each rank's sum
// travels in pieces small enough that their sums cannot wrap.
bool amounts_reach_2_64(MPI_Comm comm, const job::AmountSum& mine) {
  std::uint64_t parts[3] = {mine.high, mine.low >> 32, mine.low & 0xFFFFFFFFu};
  sum(comm, parts);
  return parts[0] != 0 || ((parts[1] + (parts[2] >> 32)) >> 32) != 0;
}

// The reduce of strict cpu runs whose amounts reach 2^64: every rank's sums
// are exact or stopped at 2^63 (see cpu::aggregate), and they are summed as
// their high and low 32-bit halves, which cannot wrap for any rank count,
// then stopped at 2^63 again, so a total past 2^63 - 1 reads as negative.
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

// Strict runs: the report values of this rank's slice, then the totals row
// over all ranks, must fit in 64 bits; the lowest slot with a fault decides,
// as in one process.
common::Result<void> check_report_values(MPI_Comm comm, const SlicePart& part) {
  job::ExactSums mine;
  if (auto ok = agree(comm, job::check_report_rows(part.tables, part.first_id, mine)); !ok) return ok;
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  std::vector<job::ExactSums> all(static_cast<std::size_t>(ranks));
  MPI_Allgather(&mine, static_cast<int>(sizeof mine), MPI_BYTE, all.data(), static_cast<int>(sizeof mine), MPI_BYTE, comm);
  job::ExactSums sums;
  for (const auto& s : all) sums.add(s);
  return job::check_report_sums(sums);
}

// The size of a file as this rank sees it.
common::Result<std::uint64_t> size_of_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(common::os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// `console` takes the run's own line; `quiet` the tier's lines, which
// would speak for one rank's share only.
common::Result<void> run_ranks(MPI_Comm comm, const BenchArgs& args, const common::Console& console,
                               const common::Console& quiet, const RunOptions& options, int rank, int ranks) {
  const backend::Tier tier = backend::tier_named(args.backend);

  // Rank 0 creates and locks the output directory before anything is read,
  // as the single-process run does; the others find it on the shared file
  // system. The lock is held until the reports are in place.
  std::optional<common::DirLock> lock;
  common::Result<void> claimed;
  if (rank == 0) {
    auto l = job::claim_output_dir(args.output_dir);
    if (l) lock.emplace(std::move(*l));
    else claimed = std::unexpected(l.error());
  }
  if (auto ok = agree(comm, claimed); !ok) return ok;
  const job::Stopwatch read_clock;

  auto balances = job::load_balances(args.input_dir, args.strict);
  if (auto ok = agree(comm, balances ? common::Result<void>() : std::unexpected(balances.error())); !ok) return ok;
  const std::uint64_t slots = balances->size();

  // Every rank must read the same two files; a rank that sees other bytes
  // (a node-local copy, a file replaced mid-run) would give a wrong report.
  const auto transactions = args.input_dir / job::TRANSACTIONS_CSV;
  auto length = size_of_file(transactions);
  if (auto ok = agree(comm, length ? common::Result<void>() : std::unexpected(length.error())); !ok) return ok;
  if (const Range r = min_max(comm, slots); r.min != r.max) {
    return common::fail("ranks see different inputs: balances.csv has " + std::to_string(r.min) +
                        " account slots on one rank and " + std::to_string(r.max) + " on another");
  }
  if (const Range r = min_max(comm, *length); r.min != r.max) {
    return common::fail("ranks see different inputs: transactions.csv has " + std::to_string(r.min) +
                        " bytes on one rank and " + std::to_string(r.max) + " on another");
  }
  const std::size_t n = static_cast<std::size_t>(min_max(comm, options.chunks.value_or(common::chunk_count())).min);

  job::TierJob job{transactions, slots, n,
                   job::Share{static_cast<std::size_t>(rank), static_cast<std::size_t>(ranks)}, args.strict};
  if (job.strict) {
    // Every rank checks its rows against the first data row's field count,
    // so the outcome depends neither on the chunks nor on the ranks.
    auto fields = job::strict_fields(transactions);
    if (auto ok = agree(comm, fields ? common::Result<void>() : std::unexpected(fields.error())); !ok) return ok;
    job.fields = *fields;
  }
  common::Result<job::Totals> totals = [&]() -> common::Result<job::Totals> {
    switch (tier) {
      case backend::Tier::gpu:
        return gpu::aggregate(job, args.adapter, quiet, options.gpu);
      case backend::Tier::cuda:
        return cuda::aggregate(job, quiet, options.cuda);
      case backend::Tier::cpu:
        break;
    }
    return cpu::aggregate(job);
  }();
  if (auto ok = agree(comm, totals ? common::Result<void>() : std::unexpected(totals.error())); !ok) return ok;
  std::uint64_t counted[2] = {totals->rows, totals->skipped.rows};
  sum(comm, counted);
  const std::uint64_t rows = counted[0];
  const job::Skipped skipped{counted[1], min_max(comm, totals->skipped.first).min};
  const double read_agg = read_clock.seconds();

  const job::Stopwatch reduce_clock;
  const bool stopping = args.strict && tier == backend::Tier::cpu && amounts_reach_2_64(comm, totals->amounts);
  auto slice_tables = stopping ? reduce_scatter_stopping(comm, slots, *totals, slice_of(slots, rank, ranks))
                               : reduce_scatter(comm, slots, totals->deposits.span(), totals->withdrawals.span(),
                                                totals->counts.span());
  if (!slice_tables) return std::unexpected(slice_tables.error());
  *totals = {};  // the whole-range tables are done with once the slice is in
  if (tier != backend::Tier::cpu) {
    if (auto wrapped = wrap_device_sums(comm, *slice_tables, slice_of(slots, rank, ranks), args.strict); !wrapped) {
      return wrapped;
    }
  }
  const double reduce = reduce_clock.seconds();

  const job::Stopwatch write_clock;
  const Slice mine = slice_of(slots, rank, ranks);
  const SlicePart part{{balances->span().subspan(mine.begin, mine.size()), slice_tables->deposits.span(),
                        slice_tables->withdrawals.span(), slice_tables->counts.span()},
                       mine.begin};
  if (args.strict) {
    if (auto fits = check_report_values(comm, part); !fits) return fits;
  }
  if (auto w = write_reports(comm, args.output_dir, part); !w) return w;
  // Summed over the ranks, and said once, by rank 0, like the run's line.
  if (auto warning = job::skipped_warning(transactions, skipped); !warning.empty()) console.warning(warning);
  // The cpu tier fails an empty job after writing its reports, as ever.
  if (tier == backend::Tier::cpu && rows == 0) return common::fail("no rows parsed");
  const double write = write_clock.seconds();

  using job::Stopwatch;
  console.line(std::string(tier_name(tier)) + ": " + std::to_string(ranks) + " ranks x " + std::to_string(n) +
               " threads, read+agg " + Stopwatch::seconds_text(read_agg) + "s (" + std::to_string(rows) +
               " rows), reduce " + Stopwatch::seconds_text(reduce) + "s, write " + Stopwatch::seconds_text(write) +
               "s");
  return {};
}

}  // namespace

common::Result<void> run(MPI_Comm comm, const BenchArgs& args, const common::Console& console,
                         const RunOptions& options) {
  int rank = 0, ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);
  // One rank is the single-process run itself.
  if (ranks == 1) {
    return backend::run(backend::tier_named(args.backend), args.input_dir, args.output_dir, args.adapter, console,
                        args.strict);
  }
  // Only rank 0 speaks, and only the run's own line: a tier's lines (the
  // gpu adapter, a rank's rows and times) would describe one rank's share.
  const std::unique_ptr<std::FILE, FileCloser> null_stream(std::fopen("/dev/null", "w"));
  common::Console quiet = console;
  if (null_stream) quiet.stream = quiet.warnings = null_stream.get();
  return run_ranks(comm, args, rank == 0 ? console : quiet, quiet, options, rank, ranks);
}

}  // namespace mpi
