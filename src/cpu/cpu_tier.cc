#include "cpu/cpu_tier.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "common/zeroed_array.h"
#include "job/job.h"
#include "job/plan.h"
#include "job/row_loop.h"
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

// The job's totals, shared by every chunk task. ATOMIC adds with atomic
// operations, for rows added as they come; plain adds are for rows added
// under their account range's lock (see Grouped).
template <bool ATOMIC>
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
    if constexpr (ATOMIC) {
      // Atomic adds on signed integers wrap in two's complement.
      std::atomic_ref<std::int64_t>(*p.amount).fetch_add(static_cast<std::int64_t>(p.amt), std::memory_order_relaxed);
      std::atomic_ref<std::int64_t>(*p.count).fetch_add(1, std::memory_order_relaxed);
    } else {
      *p.amount = wrapping_add(*p.amount, static_cast<std::int64_t>(p.amt));
      *p.count = wrapping_add(*p.count, 1);
    }
  }
};

// Adds rows straight into their slots. Accounts are hit at random, so
// nearly every update misses the cache: updates wait in a small ring while
// their slots are prefetched, and the parse of the next rows overlaps the
// memory latency (about 4x faster measured on a million accounts than
// updating each row at once).
template <class Sink>
class Prefetched {
 public:
  explicit Prefetched(Sink sink) : sink_(sink) {}
  void operator()(std::uint64_t acct, std::uint64_t amt, bool is_dep) {
    Pending& p = ring_[next_++ % RING];
    if (pending_ == RING) Sink::apply(p);
    else ++pending_;
    p = sink_.at(acct, amt, is_dep);
  }
  // Applies the updates still waiting.
  void finish() {
    // Until the ring first fills, its entries are 0 .. pending-1; after that
    // all of them are live. Sums do not depend on the order of the updates.
    for (std::size_t i = 0; i < pending_; ++i) Sink::apply(ring_[i]);
    pending_ = 0;
    next_ = 0;
  }

 private:
  using Pending = typename Sink::Pending;
  static constexpr std::size_t RING = 16;
  Sink sink_;
  Pending ring_[RING];
  std::size_t pending_ = 0;
  std::size_t next_ = 0;
};

// The tables a Grouped adder adds its ranges into. An own table belongs to
// one chunk task and needs no lock; the shared totals take a lock per range,
// held while a range's staged rows are added, so that those adds need no
// atomics.
struct OwnRanges {
  using Sink = OwnTable;
  OwnTable table;
  Sink sink() const { return table; }
  static int hold(std::size_t /*range*/) { return 0; }
};

struct SharedRanges {
  using Sink = SharedTotals<false>;
  Sink totals;
  std::mutex* locks;  // one per range
  Sink sink() const { return totals; }
  std::lock_guard<std::mutex> hold(std::size_t range) const { return std::lock_guard(locks[range]); }
};

// Whether a Grouped adder can take `slots` slots: staged rows hold 32-bit
// account ids.
bool stageable(std::uint64_t slots) { return slots <= std::uint64_t{1} << 32; }

// Adds rows in groups by account range. A table larger than the caches turns
// every row into a miss even when prefetched; rows staged per range of
// 2^range_bits slots and added a range at a time find that range's lines
// already in the core's cache for all but the first touch. The staging
// costs 8 bytes written and read again per row: on a million accounts the
// whole run took 0.72x the time of adding every row straight away. Rows with
// an amount of 2^31 or more (which the staged form cannot hold) are added
// at once.
template <class Ranges>
class Grouped {
 public:
  // REQUIRES: stageable(slots). Usable only when ready().
  Grouped(Ranges ranges, std::uint64_t slots, const Grouping& grouping)
      : ranges_(ranges), range_bits_(grouping.range_bits), count_(range_count(slots, grouping)) {
    per_range_ = std::max<std::size_t>(grouping.staged_bytes / sizeof(Staged) / count_, MIN_PER_RANGE);
    // The staging is written as one stream per range and read back a range
    // at a time; on the huge pages a ZeroedArray asks for, those streams
    // cost far fewer page walks (0.98x the time on a million accounts).
    if (staged_.allocate(count_ * per_range_)) fill_.assign(count_, 0);
  }
  // Whether the staging memory could be had.
  [[nodiscard]] bool ready() const { return staged_.size() != 0; }
  // The account ranges of `slots` slots.
  static std::size_t range_count(std::uint64_t slots, const Grouping& grouping) {
    const std::uint64_t range_slots = std::uint64_t{1} << grouping.range_bits;
    return std::max<std::size_t>(static_cast<std::size_t>((slots + range_slots - 1) >> grouping.range_bits), 1);
  }
  void operator()(std::uint64_t acct, std::uint64_t amt, bool is_dep) {
    const std::size_t r = static_cast<std::size_t>(acct >> range_bits_);
    if (amt > MAX_STAGED_AMOUNT) [[unlikely]] {
      [[maybe_unused]] const auto held = ranges_.hold(r);
      Sink::apply(ranges_.sink().at(acct, amt, is_dep));
      return;
    }
    std::size_t& n = fill_[r];
    staged_[r * per_range_ + n] = {static_cast<std::uint32_t>(acct),
                                   static_cast<std::uint32_t>(amt) | (is_dep ? 0 : WITHDRAWAL)};
    if (++n == per_range_) [[unlikely]] add_range(r);
  }
  void finish() {
    for (std::size_t r = 0; r < count_; ++r) add_range(r);
  }

 private:
  using Sink = typename Ranges::Sink;
  static constexpr std::uint32_t WITHDRAWAL = std::uint32_t{1} << 31;
  static constexpr std::uint64_t MAX_STAGED_AMOUNT = WITHDRAWAL - 1;
  // Enough rows per range that adding them is worth a pass.
  static constexpr std::size_t MIN_PER_RANGE = 64;
  struct Staged {
    std::uint32_t acct;
    std::uint32_t amt;  // the top bit marks a withdrawal
  };
  void add_range(std::size_t r) {
    if (fill_[r] == 0) return;
    [[maybe_unused]] const auto held = ranges_.hold(r);
    // Even in a cached range, the first touch of each line misses.
    Prefetched<Sink> add(ranges_.sink());
    const Staged* row = staged_.data() + r * per_range_;
    for (const Staged* end = row + fill_[r]; row != end; ++row) {
      add(row->acct, row->amt & MAX_STAGED_AMOUNT, (row->amt & WITHDRAWAL) == 0);
    }
    add.finish();
    fill_[r] = 0;
  }

  Ranges ranges_;
  unsigned range_bits_;
  std::size_t count_;
  std::size_t per_range_ = 0;
  common::ZeroedArray<Staged> staged_;  // range r's rows start at r * per_range_
  std::vector<std::size_t> fill_;  // staged rows per range
};

// What a chunk task found besides its sums.
struct ChunkTally {
  std::uint64_t rows = 0;
  job::Skipped skipped;   // lenient runs
  job::AmountSum amounts; // strict runs
  void add(const ChunkTally& other) {
    rows += other.rows;
    skipped.add(other.skipped);
    amounts.add(other.amounts);
  }
};

// Parses chunk k and adds its rows through `add`. STRICT refuses malformed
// rows (job.strict) instead of reading them leniently, and sums the amounts,
// which costs an add with carry per row; lenient runs count the records
// they skip, on the rejected record's path only.
template <bool STRICT, class Adder>
common::Result<ChunkTally> aggregate_chunk(const job::ChunkPlan& plan, std::size_t k, const job::TierJob& job,
                                           Adder& add) {
  const job::RowRules rules{job.slots, STRICT, job.fields, false};
  ChunkTally tally;
  auto rows = job::for_each_row<STRICT>(plan, k, rules, [&](const job::Transaction& t) {
    add(t.acct, static_cast<std::uint64_t>(t.amt), t.is_dep);
    if constexpr (STRICT) tally.amounts.add(static_cast<std::uint64_t>(t.amt));
    return true;
  });
  if (!rows) return std::unexpected(rows.error());
  add.finish();
  tally.rows = rows->rows;
  tally.skipped = rows->skipped;
  return tally;
}

template <class Adder>
common::Result<ChunkTally> aggregate_chunk(const job::ChunkPlan& plan, std::size_t k, const job::TierJob& job,
                                           Adder&& add) {
  return job.strict ? aggregate_chunk<true>(plan, k, job, add) : aggregate_chunk<false>(plan, k, job, add);
}

struct ChunkResult {
  common::ZeroedArray<SlotSums> sums;
  ChunkTally tally;
};

// Sums that stop at 2^63 instead of wrapping. Strict amounts are below 2^63,
// so a sum at most 2^63 plus one more stays below 2^64; a total that reached
// 2^63 stays there, and reads as negative in the job's signed tables.
struct SaturatingTables {
  std::int64_t* deposits;
  std::int64_t* withdrawals;
  std::int64_t* counts;
  static constexpr std::uint64_t LIMIT = std::uint64_t{1} << 63;
  static void add_to(std::int64_t& sum, std::uint64_t amount) {
    sum = static_cast<std::int64_t>(std::min(static_cast<std::uint64_t>(sum) + amount, LIMIT));
  }
  void operator()(std::uint64_t acct, std::uint64_t amt, bool is_dep) const {
    add_to((is_dep ? deposits : withdrawals)[acct], amt);
    add_to(counts[acct], 1);
  }
  static void finish() {}
};

// Strict runs whose amounts add up to 2^64 or more, where a wrapped sum may
// look like a fitting one: the share is read again, one chunk after the
// other, into sums that stop at 2^63. Rare enough (2^64 cents) that the
// second read costs nothing that matters, and the usual runs pay only for
// the amount sum.
common::Result<void> saturate_tables(const job::ChunkPlan& plan, const job::TierJob& job, job::Totals& totals) {
  auto fresh = job::zeroed_totals(job.slots);
  if (!fresh) return std::unexpected(fresh.error());
  SaturatingTables add{fresh->deposits.data(), fresh->withdrawals.data(), fresh->counts.data()};
  for (std::size_t k = 0; k < plan.starts.size(); ++k) {
    auto tally = aggregate_chunk<true>(plan, k, job, add);
    if (!tally) return std::unexpected(tally.error());
  }
  totals.deposits = std::move(fresh->deposits);
  totals.withdrawals = std::move(fresh->withdrawals);
  totals.counts = std::move(fresh->counts);
  return {};
}

// The grouping each of n chunks uses: their staging together stays within
// STAGED_BYTES_ALL_CHUNKS.
Grouping chunk_grouping(Grouping grouping, std::size_t n) {
  grouping.staged_bytes = std::min(grouping.staged_bytes, STAGED_BYTES_ALL_CHUNKS / std::max<std::size_t>(n, 1));
  return grouping;
}

// Every chunk adds into the job's totals: row by row with atomic adds, or
// grouped by account range with plain adds under the range's lock.
common::Result<job::Totals> aggregate_shared(const job::ChunkPlan& plan, const job::TierJob& job,
                                             const std::optional<Grouping>& grouping) {
  const std::uint64_t slots = job.slots;
  const std::size_t n = plan.starts.size();
  auto totals = job::zeroed_totals(slots);
  if (!totals) return totals;
  std::int64_t* const dep = totals->deposits.data();
  std::int64_t* const wd = totals->withdrawals.data();
  std::int64_t* const count = totals->counts.data();
  std::unique_ptr<std::mutex[]> locks;
  std::optional<Grouping> per_chunk;
  if (grouping) {
    per_chunk = chunk_grouping(*grouping, n);
    locks = std::make_unique<std::mutex[]>(Grouped<SharedRanges>::range_count(slots, *grouping));
  }
  const auto chunk_rows = [&](std::size_t k) -> common::Result<ChunkTally> {
    if (!per_chunk) return aggregate_chunk(plan, k, job, Prefetched(SharedTotals<true>{dep, wd, count}));
    Grouped add(SharedRanges{{dep, wd, count}, locks.get()}, slots, *per_chunk);
    if (!add.ready()) return std::unexpected(job::table_allocation_error(slots));
    return aggregate_chunk(plan, k, job, add);
  };
  auto tallies = common::parallel_map<common::Result<ChunkTally>>(n, chunk_rows);
  // The lowest failing chunk decides the error, so the message is repeatable.
  ChunkTally all;
  for (auto& r : tallies) {
    if (!r) return std::unexpected(r.error());
    all.add(*r);
  }
  totals->rows = all.rows;
  totals->skipped = all.skipped;
  totals->amounts = all.amounts;
  return totals;
}

// Every chunk fills its own table, row by row or grouped by account range;
// the tables are then merged.
common::Result<job::Totals> aggregate_per_chunk(const job::ChunkPlan& plan, const job::TierJob& job,
                                                const std::optional<Grouping>& grouping) {
  const std::uint64_t slots = job.slots;
  const std::size_t n = plan.starts.size();
  std::optional<Grouping> per_chunk;
  if (grouping) per_chunk = chunk_grouping(*grouping, n);
  auto results = common::parallel_map<common::Result<ChunkResult>>(n, [&](std::size_t k) -> common::Result<ChunkResult> {
    ChunkResult result;
    if (!result.sums.allocate(static_cast<std::size_t>(slots))) {
      return std::unexpected(job::table_allocation_error(slots));
    }
    const OwnTable table{result.sums.data()};
    common::Result<ChunkTally> rows;
    if (per_chunk) {
      Grouped add(OwnRanges{table}, slots, *per_chunk);
      if (!add.ready()) return std::unexpected(job::table_allocation_error(slots));
      rows = aggregate_chunk(plan, k, job, add);
    } else {
      rows = aggregate_chunk(plan, k, job, Prefetched(table));
    }
    if (!rows) return std::unexpected(rows.error());
    result.tally = *rows;
    return result;
  });
  for (auto& r : results) {
    if (!r) return std::unexpected(r.error());
  }

  auto totals = job::zeroed_totals(slots);
  if (!totals) return totals;
  // Every thread merges one range of slots from all tables.
  std::int64_t* dep = totals->deposits.data();
  std::int64_t* wd = totals->withdrawals.data();
  std::int64_t* count = totals->counts.data();
  (void)common::parallel_map<bool>(n, [&](std::size_t part) {
    const std::size_t begin = static_cast<std::size_t>(slots * part / n);
    const std::size_t end = static_cast<std::size_t>(slots * (part + 1) / n);
    for (const auto& r : results) {
      const SlotSums* s = r->sums.data();
      for (std::size_t i = begin; i < end; ++i) {
        dep[i] = wrapping_add(dep[i], s[i].amount[0]);
        wd[i] = wrapping_add(wd[i], s[i].amount[1]);
        count[i] = wrapping_add(count[i], s[i].count);
      }
    }
    return true;
  });
  ChunkTally all;
  for (const auto& r : results) all.add(r->tally);
  totals->rows = all.rows;
  totals->skipped = all.skipped;
  totals->amounts = all.amounts;
  return totals;
}

}  // namespace

Grouping machine_grouping() {
  Grouping grouping;
  const long l2 = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
  if (l2 <= 0) return grouping;
  // The range shares the cache with the read buffer and the staging streams.
  const std::uint64_t room = static_cast<std::uint64_t>(l2) / 2;
  unsigned bits = 12;
  while (bits < 18 && (std::uint64_t{1} << (bits + 1)) * sizeof(SlotSums) <= room) ++bits;
  grouping.range_bits = bits;
  return grouping;
}

Tables table_choice(std::size_t chunks, std::uint64_t slots) {
  const Tables shared = stageable(slots) ? Tables::shared_grouped : Tables::shared;
  // Checked in two steps, so that the product cannot overflow.
  if (slots > OWN_TABLES_UP_TO_BYTES / sizeof(SlotSums)) return shared;
  const std::uint64_t own_bytes = chunks * slots * sizeof(SlotSums);
  if (own_bytes > OWN_TABLES_UP_TO_BYTES) return shared;
  return own_bytes > GROUPED_FROM_BYTES ? Tables::grouped : Tables::per_chunk;
}

common::Result<job::Totals> aggregate(const job::TierJob& job, std::optional<Tables> tables,
                                      const Grouping& grouping) {
  auto plan = job::plan_chunks(job.transactions, job.chunks, job.share);
  if (!plan) return std::unexpected(plan.error());
  plan->stop = job.stop;
  const Tables choice = tables.value_or(table_choice(plan->starts.size(), job.slots));
  const bool grouping_fits = stageable(job.slots);
  auto totals = [&] {
    switch (choice) {
      case Tables::shared:
        return aggregate_shared(*plan, job, std::nullopt);
      case Tables::shared_grouped:
        return aggregate_shared(*plan, job, grouping_fits ? std::optional(grouping) : std::nullopt);
      case Tables::grouped:
        if (grouping_fits) return aggregate_per_chunk(*plan, job, grouping);
        break;
      case Tables::per_chunk:
        break;
    }
    return aggregate_per_chunk(*plan, job, std::nullopt);
  }();
  if (totals && job.strict && totals->amounts.high != 0) [[unlikely]] {
    if (auto saturated = saturate_tables(*plan, job, *totals); !saturated) return std::unexpected(saturated.error());
  }
  return totals;
}

job::Tier tier() {
  return {"cpu", [](const job::TierJob& job, const common::Console&) { return aggregate(job); },
          [](const job::TierJob& job, const job::Totals& totals, double read_seconds, double write_seconds) {
            return "cpu: " + std::to_string(job.chunks) + " threads, read+agg " +
                   job::Stopwatch::seconds_text(read_seconds) + "s (" + std::to_string(totals.rows) + " rows), write " +
                   job::Stopwatch::seconds_text(write_seconds) + "s";
          },
          true};
}

common::Result<void> run(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                         const common::Console& console, const job::RunOptions& options) {
  return common::outcome(job::run_job(input_dir, output_dir, tier(), console, options));
}

}  // namespace cpu
