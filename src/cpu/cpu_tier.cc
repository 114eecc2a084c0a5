#include "cpu/cpu_tier.h"

#include <chrono>
#include <string>

#include "common/parallel.h"
#include "common/zeroed_array.h"
#include "job/job.h"
#include "job/report.h"

namespace cpu {

using job::chunk_reader;
using job::Transaction;
using job::TxnFields;
using job::CsvStatus;
using job::RowFault;
using job::load_balances;
using job::TRANSACTIONS_CSV;
using job::chunk_starts;
using job::write_outputs;

namespace {

// One account's sums in a chunk. Kept together so that a row touches one
// cache line instead of three scattered tables; [0] deposits, [1] withdrawals.
struct SlotSums {
  std::int64_t amount[2];
  std::int64_t count;
};

struct ChunkResult {
  common::ZeroedArray<SlotSums> sums;
  std::uint64_t rows = 0;
};

common::Result<ChunkResult> aggregate_chunk(const std::filesystem::path& path,
                                            const std::vector<std::uint64_t>& starts, std::size_t k,
                                            std::uint64_t slots) {
  ChunkResult result;
  if (!result.sums.allocate(static_cast<std::size_t>(slots))) {
    return common::fail("cannot allocate the account tables for " + std::to_string(slots) + " account slots");
  }
  auto reader = chunk_reader(path, starts, k);
  if (!reader) return std::unexpected(reader.error());
  SlotSums* sums = result.sums.data();
  std::uint64_t rows = 0;
  Transaction t{};
  TxnFields row;

  // Accounts are hit at random, so nearly every update misses the cache.
  // Updates wait in a small ring while their slots are prefetched; the parse
  // of the next rows overlaps the memory latency (about 4x faster measured on
  // a million accounts than updating each row at once).
  struct Pending {
    SlotSums* slot;
    std::uint64_t amt;
    unsigned side;  // 0 deposits, 1 withdrawals
  };
  constexpr std::size_t RING = 16;
  Pending ring[RING];
  std::size_t pending = 0;
  auto apply = [](const Pending& p) {
    // Wrapping adds: the job's arithmetic is two's complement throughout.
    p.slot->amount[p.side] = static_cast<std::int64_t>(static_cast<std::uint64_t>(p.slot->amount[p.side]) + p.amt);
    p.slot->count += 1;
  };

  for (;;) {
    const CsvStatus st = reader->next_transaction(row);
    if (st == CsvStatus::record) [[likely]] {
      const RowFault fault = parse_transaction(row, slots, t);
      if (fault != RowFault::none) [[unlikely]] {
        return std::unexpected(row_error(path, *reader, row, fault, job::RowRules{slots}));
      }
      SlotSums* slot = sums + t.acct;
      __builtin_prefetch(slot, 1);
      Pending& p = ring[rows % RING];
      if (pending == RING) apply(p);
      else ++pending;
      p = {slot, static_cast<std::uint64_t>(t.amt), t.is_dep ? 0u : 1u};
      ++rows;
      continue;
    }
    if (st == CsvStatus::end) break;
    if (st == CsvStatus::io_error) return std::unexpected(reader->io_error());
    // unequal_lengths and invalid_utf8: the record is skipped, silently.
  }
  // Until the ring first fills, its entries are 0 .. pending-1; after that
  // all of them are live. Sums do not depend on the order of the updates.
  for (std::size_t i = 0; i < pending; ++i) apply(ring[i]);
  result.rows = rows;
  return result;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

common::Result<void> run(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                         const common::Console& console, const RunOptions& options) {
  // Held to the end of the run: one run per output directory at a time.
  auto claimed = job::claim_output_dir(output_dir);
  if (!claimed) return std::unexpected(claimed.error());
  const auto read_clock = std::chrono::steady_clock::now();

  auto balances = load_balances(input_dir);
  if (!balances) return std::unexpected(balances.error());
  const std::uint64_t slots = balances->size();

  const std::size_t n = options.chunks.value_or(common::chunk_count());
  const auto path = input_dir / TRANSACTIONS_CSV;
  auto starts = chunk_starts(path, n);
  if (!starts) return std::unexpected(starts.error());

  auto results = common::parallel_map<common::Result<ChunkResult>>(
      n, [&](std::size_t k) { return aggregate_chunk(path, *starts, k, slots); });
  // The lowest failing chunk decides the error, so the message is repeatable.
  for (auto& r : results) {
    if (!r) return std::unexpected(r.error());
  }

  common::ZeroedArray<std::int64_t> deposits, withdrawals, counts;
  if (!deposits.allocate(slots) || !withdrawals.allocate(slots) || !counts.allocate(slots)) {
    return common::fail("cannot allocate the account tables for " + std::to_string(slots) + " account slots");
  }
  std::uint64_t rows = 0;
  for (auto& r : results) {
    const SlotSums* s = r->sums.data();
    for (std::size_t i = 0; i < slots; ++i) {
      deposits[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(deposits[i]) +
                                              static_cast<std::uint64_t>(s[i].amount[0]));
      withdrawals[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(withdrawals[i]) +
                                                 static_cast<std::uint64_t>(s[i].amount[1]));
      counts[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(counts[i]) +
                                            static_cast<std::uint64_t>(s[i].count));
    }
    rows += r->rows;
    r->sums = {};  // released as soon as it is merged
  }
  const double read_agg = seconds_since(read_clock);

  const auto write_clock = std::chrono::steady_clock::now();
  auto written = write_outputs(output_dir,
                               {balances->span(), deposits.span(), withdrawals.span(), counts.span()}, [&] {
                                 if (rows == 0) return;
                                 char a[64], b[64];
                                 console.line("cpu: " + std::to_string(n) + " threads, read+agg " +
                                              std::string(common::format_seconds(read_agg, a)) + "s (" +
                                              std::to_string(rows) + " rows), write " +
                                              std::string(common::format_seconds(seconds_since(write_clock), b)) +
                                              "s");
                               });
  if (!written) return written;
  if (rows == 0) return common::fail("no rows parsed");
  return {};
}

}  // namespace cpu
