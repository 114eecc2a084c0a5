#include "cpu/cpu_tier.h"

#include <atomic>
#include <string>

#include "common/parallel.h"
#include "common/zeroed_array.h"
#include "job/job.h"
#include "job/plan.h"
#include "job/runner.h"

namespace cpu {

namespace {

// One account's sums in a chunk. Kept together so that a row touches one
// cache line instead of three scattered tables; [0] deposits, [1] withdrawals.
struct SlotSums {
  std::int64_t amount[2];
  std::int64_t count;
};

// The job's sums wrap in two's complement.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

struct ChunkResult {
  common::ZeroedArray<SlotSums> sums;
  std::uint64_t rows = 0;
};

// Where a chunk task adds its rows: its own interleaved table (one cache line
// per row, no atomics), or the job's totals shared by every task (atomic adds,
// but no per-chunk memory and no merge).
struct OwnTable {
  SlotSums* sums;
  struct Pending {
    SlotSums* slot;
    std::uint64_t amt;
    unsigned side;  // 0 deposits, 1 withdrawals
  };
  Pending at(std::uint64_t acct, std::uint64_t amt, bool is_dep) const {
    SlotSums* slot = sums + acct;
    __builtin_prefetch(slot, 1);
    return {slot, amt, is_dep ? 0u : 1u};
  }
  static void apply(const Pending& p) {
    // Wrapping adds: the job's arithmetic is two's complement throughout.
    p.slot->amount[p.side] = static_cast<std::int64_t>(static_cast<std::uint64_t>(p.slot->amount[p.side]) + p.amt);
    p.slot->count += 1;
  }
};

struct SharedTotals {
  std::int64_t* deposits;
  std::int64_t* withdrawals;
  std::int64_t* counts;
  struct Pending {
    std::int64_t* amount;
    std::int64_t* count;
    std::uint64_t amt;
  };
  Pending at(std::uint64_t acct, std::uint64_t amt, bool is_dep) const {
    std::int64_t* amount = (is_dep ? deposits : withdrawals) + acct;
    __builtin_prefetch(amount, 1);
    __builtin_prefetch(counts + acct, 1);
    return {amount, counts + acct, amt};
  }
  static void apply(const Pending& p) {
    // Atomic adds on signed integers wrap in two's complement.
    std::atomic_ref<std::int64_t>(*p.amount).fetch_add(static_cast<std::int64_t>(p.amt), std::memory_order_relaxed);
    std::atomic_ref<std::int64_t>(*p.count).fetch_add(1, std::memory_order_relaxed);
  }
};

// Parses chunk k and adds its rows through `sink`; returns the row count.
// STRICT refuses malformed rows (job.strict) instead of reading them leniently.
template <bool STRICT, class Sink>
common::Result<std::uint64_t> aggregate_chunk(const job::ChunkPlan& plan, std::size_t k, const job::TierJob& job,
                                              const Sink& sink) {
  const std::uint64_t slots = job.slots;
  const job::RowRules rules{slots, STRICT, job.fields, false};
  auto reader = job::chunk_reader(plan, k);
  if (!reader) return std::unexpected(reader.error());
  if constexpr (STRICT) {
    if (job.fields != 0) reader->expect_fields(job.fields);
  }
  std::uint64_t rows = 0;
  job::Transaction t{};
  job::TxnFields row;

  // Accounts are hit at random, so nearly every update misses the cache.
  // Updates wait in a small ring while their slots are prefetched; the parse
  // of the next rows overlaps the memory latency (about 4x faster measured on
  // a million accounts than updating each row at once).
  using Pending = typename Sink::Pending;
  constexpr std::size_t RING = 16;
  Pending ring[RING];
  std::size_t pending = 0;

  for (;;) {
    const job::CsvStatus st = reader->template next_transaction<STRICT>(row);
    if (st == job::CsvStatus::record) [[likely]] {
      const job::RowFault fault = job::parse_transaction<STRICT>(row, slots, t);
      if (fault != job::RowFault::none) [[unlikely]] {
        return std::unexpected(job::row_error(plan.path, *reader, row, fault, rules));
      }
      Pending& p = ring[rows % RING];
      if (pending == RING) Sink::apply(p);
      else ++pending;
      p = sink.at(t.acct, static_cast<std::uint64_t>(t.amt), t.is_dep);
      ++rows;
      continue;
    }
    if (st == job::CsvStatus::end) break;
    if (st == job::CsvStatus::io_error) return std::unexpected(reader->io_error());
    // unequal_lengths and invalid_utf8: the record is skipped, silently,
    // unless the run is strict.
    if constexpr (STRICT) return std::unexpected(job::row_error(plan.path, *reader, row, job::RowFault::none, rules));
  }
  // Until the ring first fills, its entries are 0 .. pending-1; after that
  // all of them are live. Sums do not depend on the order of the updates.
  for (std::size_t i = 0; i < pending; ++i) Sink::apply(ring[i]);
  return rows;
}

template <class Sink>
common::Result<std::uint64_t> aggregate_chunk(const job::ChunkPlan& plan, std::size_t k, const job::TierJob& job,
                                              const Sink& sink) {
  return job.strict ? aggregate_chunk<true>(plan, k, job, sink) : aggregate_chunk<false>(plan, k, job, sink);
}

// Every chunk adds into the job's totals at once.
common::Result<job::Totals> aggregate_shared(const job::ChunkPlan& plan, const job::TierJob& job) {
  const std::uint64_t slots = job.slots;
  auto totals = job::zeroed_totals(slots);
  if (!totals) return totals;
  const SharedTotals sink{totals->deposits.data(), totals->withdrawals.data(), totals->counts.data()};
  auto rows = common::parallel_map<common::Result<std::uint64_t>>(
      plan.starts.size(), [&](std::size_t k) { return aggregate_chunk(plan, k, job, sink); });
  // The lowest failing chunk decides the error, so the message is repeatable.
  for (auto& r : rows) {
    if (!r) return std::unexpected(r.error());
    totals->rows += *r;
  }
  return totals;
}

// Every chunk fills its own table; the tables are then merged.
common::Result<job::Totals> aggregate_per_chunk(const job::ChunkPlan& plan, const job::TierJob& job) {
  const std::uint64_t slots = job.slots;
  const std::size_t n = plan.starts.size();
  auto results = common::parallel_map<common::Result<ChunkResult>>(n, [&](std::size_t k) -> common::Result<ChunkResult> {
    ChunkResult result;
    if (!result.sums.allocate(static_cast<std::size_t>(slots))) {
      return std::unexpected(job::table_allocation_error(slots));
    }
    auto rows = aggregate_chunk(plan, k, job, OwnTable{result.sums.data()});
    if (!rows) return std::unexpected(rows.error());
    result.rows = *rows;
    return result;
  });
  for (auto& r : results) {
    if (!r) return std::unexpected(r.error());
  }

  auto totals = job::zeroed_totals(slots);
  if (!totals) return totals;
  std::int64_t* dep = totals->deposits.data();
  std::int64_t* wd = totals->withdrawals.data();
  std::int64_t* count = totals->counts.data();
  for (auto& r : results) {
    const SlotSums* s = r->sums.data();
    for (std::size_t i = 0; i < slots; ++i) {
      dep[i] = wrapping_add(dep[i], s[i].amount[0]);
      wd[i] = wrapping_add(wd[i], s[i].amount[1]);
      count[i] = wrapping_add(count[i], s[i].count);
    }
    totals->rows += r->rows;
    r->sums = {};  // released as soon as it is merged
  }
  return totals;
}

}  // namespace

Tables table_choice(std::size_t chunks, std::uint64_t slots) {
  return chunks > 1 || slots > SHARED_TABLES_FROM_BYTES / sizeof(SlotSums) ? Tables::shared : Tables::per_chunk;
}

common::Result<job::Totals> aggregate(const job::TierJob& job, std::optional<Tables> tables) {
  auto plan = job::plan_chunks(job.transactions, job.chunks, job.share);
  if (!plan) return std::unexpected(plan.error());
  const Tables choice = tables.value_or(table_choice(plan->starts.size(), job.slots));
  return choice == Tables::shared ? aggregate_shared(*plan, job) : aggregate_per_chunk(*plan, job);
}

common::Result<void> run(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                         const common::Console& console, const RunOptions& options) {
  const job::Tier tier{
      [](const job::TierJob& job) { return aggregate(job); },
      [](const job::TierJob& job, const job::Totals& totals, double read_seconds, double write_seconds) {
        return "cpu: " + std::to_string(job.chunks) + " threads, read+agg " +
               job::Stopwatch::seconds_text(read_seconds) + "s (" + std::to_string(totals.rows) + " rows), write " +
               job::Stopwatch::seconds_text(write_seconds) + "s";
      },
      true};
  return job::run_job(input_dir, output_dir, tier, console, {options.chunks, options.strict});
}

}  // namespace cpu
