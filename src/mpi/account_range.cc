#include "mpi/account_range.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "common/zeroed_array.h"
#include "job/csv_reader.h"
#include "job/input.h"
#include "job/plan.h"
#include "job/row_loop.h"
#include "job/strict.h"
#include "job/tables.h"

namespace mpi {

namespace {

// Which rank owns each account: the slices' bounds in rank order.
class Owners {
 public:
  Owners(std::uint64_t slots, int ranks) {
    for (int r = 0; r < ranks; ++r) ends_.push_back(slice_of(slots, r, ranks).end);
  }
  // REQUIRES: id < slots.
  [[nodiscard]] std::size_t of(std::uint64_t id) const {
    return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), id) - ends_.begin());
  }
  [[nodiscard]] std::size_t ranks() const { return ends_.size(); }

 private:
  std::vector<std::uint64_t> ends_;
};

// Collective: sends every part's to[r] to rank r and returns what every rank
// sent to this one, in rank order and, within a rank, in part order (so the
// sender's order survives). Each round's buffers are bounded by the bytes
// read in it, far below 2^31.
template <class T>
std::vector<T> send_to_owners(MPI_Comm comm, std::span<const std::vector<std::vector<T>>> parts) {
  const std::size_t ranks = static_cast<std::size_t>(size_of(comm));
  std::vector<int> send_counts(ranks), send_at(ranks), recv_counts(ranks), recv_at(ranks);
  std::size_t total = 0;
  for (std::size_t r = 0; r < ranks; ++r) {
    std::size_t n = 0;
    for (const auto& part : parts) n += part[r].size();
    send_at[r] = static_cast<int>(total * sizeof(T));
    send_counts[r] = static_cast<int>(n * sizeof(T));
    total += n;
  }
  std::vector<T> send;
  send.reserve(total);
  for (std::size_t r = 0; r < ranks; ++r) {
    for (const auto& part : parts) send.insert(send.end(), part[r].begin(), part[r].end());
  }
  MPI_Alltoall(send_counts.data(), 1, MPI_INT, recv_counts.data(), 1, MPI_INT, comm);
  std::size_t bytes = 0;
  for (std::size_t r = 0; r < ranks; ++r) {
    recv_at[r] = static_cast<int>(bytes);
    bytes += static_cast<std::size_t>(recv_counts[r]);
  }
  std::vector<T> recv(bytes / sizeof(T));
  MPI_Alltoallv(send.data(), send_counts.data(), send_at.data(), MPI_BYTE, recv.data(), recv_counts.data(),
                recv_at.data(), MPI_BYTE, comm);
  return recv;
}

// The largest of one count over the ranks.
std::uint64_t most(MPI_Comm comm, std::uint64_t value) { return min_max(comm, value).max; }

// Line-aligned starts of pieces of at most about `piece` bytes that cut
// [begin, end): every piece but the last ends just past a line feed.
common::Result<std::vector<std::uint64_t>> pieces_of(const common::File& file, std::uint64_t begin, std::uint64_t end,
                                                     std::uint64_t piece) {
  std::vector<std::uint64_t> starts{begin};
  while (end - starts.back() > piece) {
    auto next = job::line_start_after(file, starts.back() + piece - 1, end);
    if (!next) return std::unexpected(next.error());
    if (*next >= end) break;
    starts.push_back(*next);
  }
  return starts;
}

// ---- balances.csv ------------------------------------------------------

// One opening balance on its way to the rank that owns its account.
struct Opening {
  std::uint64_t id;
  std::int64_t balance;
};

// This rank's byte range of balances.csv's data, and what every range reads
// against: the header's field count.
struct BalanceRange {
  bool taken = true;  // false: the whole-file load must decide
  std::uint64_t begin = 0, end = 0;
  std::size_t fields = 0;
};

BalanceRange balance_range(const std::filesystem::path& path, bool strict, int rank, int ranks) {
  BalanceRange out;
  auto file = job::open_input_file(path);
  if (!file) return {false};
  auto size = common::file_size(*file);
  if (!size) return {false};
  // The header record, read by the full reader: it may hold anything.
  job::CsvReader header(std::move(*file), 0, job::CsvReader::NO_LIMIT, 1 << 16);
  const job::CsvStatus st = header.next();
  if (st == job::CsvStatus::end) return out;
  if (st != job::CsvStatus::record) return {false};
  if (strict && job::looks_like_balance(header.record().fields)) return {false};
  out.fields = header.record().fields.size();
  const std::uint64_t data = std::min(header.offset(), *size);
  // Range r begins just past the first line feed from data + r * c - 1 on,
  // so that a line starting exactly there starts the range.
  auto again = job::open_input_file(path);
  if (!again) return {false};
  const std::uint64_t c = (*size - data) / static_cast<std::uint64_t>(ranks);
  auto start = [&](int r) -> std::optional<std::uint64_t> {
    if (r == 0) return data;
    if (r == ranks) return *size;
    auto at = job::line_start_after(*again, data + static_cast<std::uint64_t>(r) * c - 1, *size);
    if (!at) return std::nullopt;
    return *at;
  };
  const auto b = start(rank), e = start(rank + 1);
  if (!b || !e) return {false};
  out.begin = *b;
  out.end = std::max(*b, *e);
  return out;
}

// Hands every row of [begin, end) to take(id, balance); false when a record
// is one the whole-file load must decide.
template <bool STRICT, class Take>
bool read_balances(const std::filesystem::path& path, std::uint64_t begin, std::uint64_t end, std::size_t fields,
                   Take&& take) {
  auto file = job::open_input_file(path);
  if (!file) return false;
  job::CsvReader reader(std::move(*file), begin, end - begin);
  reader.set_name(std::string(job::BALANCES_CSV));
  reader.expect_fields(fields);
  // A line break inside quotes may be a range boundary, where two ranges
  // would read that record differently from the ordered load.
  reader.stop_at_quoted_breaks();
  job::BalanceFields row;
  for (;;) {
    const job::CsvStatus st = reader.next_balance<STRICT>(row);
    if (st == job::CsvStatus::end) return true;
    if (st != job::CsvStatus::record || reader.ended_in_quotes() || row.fields < 2 || row.fault) return false;
    take(row.id, row.balance);
  }
}

template <class Take>
bool read_balances(const std::filesystem::path& path, const BalanceRange& range, bool strict, Take&& take) {
  return strict ? read_balances<true>(path, range.begin, range.end, range.fields, take)
                : read_balances<false>(path, range.begin, range.end, range.fields, take);
}

// The whole-file load, of which this rank keeps its slice.
common::Result<job::RangeBalances> load_whole(MPI_Comm comm, const std::filesystem::path& input_dir, bool strict) {
  auto whole = job::load_balances(input_dir, strict);
  if (auto ok = agree_on(comm, whole, input_dir / job::BALANCES_CSV); !ok) return std::unexpected(ok.error());
  const std::uint64_t slots = whole->size();
  const Slice mine = slice_of(slots, rank_of(comm), size_of(comm));
  job::RangeBalances out{{}, slots, mine.begin};
  common::Result<void> allocated;
  if (!out.opening.allocate(static_cast<std::size_t>(mine.size()))) {
    allocated = std::unexpected(job::table_allocation_error(mine.size()));
  } else if (mine.size() > 0) {
    std::memcpy(out.opening.data(), whole->data() + mine.begin,
                static_cast<std::size_t>(mine.size()) * sizeof(std::int64_t));
  }
  if (auto ok = agree(comm, allocated); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

common::Result<job::RangeBalances> load_range(MPI_Comm comm, const std::filesystem::path& input_dir, bool strict,
                                              std::uint64_t round_bytes) {
  const int rank = rank_of(comm), ranks = size_of(comm);
  const std::filesystem::path path = input_dir / job::BALANCES_CSV;

  // First pass: the largest id of every range fixes the slots and so the
  // owners; nothing is kept.
  const BalanceRange range = balance_range(path, strict, rank, ranks);
  bool taken = range.taken;
  std::uint64_t any = 0, largest = 0;
  if (taken) {
    taken = read_balances(path, range, strict, [&](std::uint64_t id, std::int64_t) {
      largest = any != 0 ? std::max(largest, id) : id;
      any = 1;
    });
  }
  std::uint64_t found[3] = {taken ? 0u : 1u, any, largest};
  MPI_Allreduce(MPI_IN_PLACE, found, 3, MPI_UINT64_T, MPI_MAX, comm);
  if (found[0] != 0 || (found[1] != 0 && found[2] == ~std::uint64_t{0})) return load_whole(comm, input_dir, strict);

  const std::uint64_t slots = found[1] != 0 ? found[2] + 1 : 0;
  const Slice mine = slice_of(slots, rank, ranks);
  job::RangeBalances out{{}, slots, mine.begin};
  common::ZeroedArray<std::uint64_t> seen;  // one bit per owned id
  common::Result<void> allocated;
  if (!out.opening.allocate(static_cast<std::size_t>(mine.size())) ||
      !seen.allocate(static_cast<std::size_t>(mine.size() / 64 + 1))) {
    allocated = std::unexpected(job::table_allocation_error(mine.size()));
  }
  if (auto ok = agree(comm, allocated); !ok) return std::unexpected(ok.error());

  // Second pass, in rounds of bounded size: every balance goes to its
  // owner. A repeated id (whichever ranks read it) is left to the
  // whole-file load, which alone knows which row came last.
  std::vector<std::uint64_t> starts;
  if (range.end > range.begin) {
    auto file = job::open_input_file(path);
    auto cut = file ? pieces_of(*file, range.begin, range.end, round_bytes)
                    : common::Result<std::vector<std::uint64_t>>(std::unexpected(file.error()));
    if (cut) starts = std::move(*cut);
    else taken = false;
  }
  const Owners owners(slots, ranks);
  const std::uint64_t rounds = most(comm, starts.size());
  for (std::uint64_t round = 0; round < rounds; ++round) {
    std::vector<std::vector<Opening>> to(owners.ranks());
    if (taken && round < starts.size()) {
      const std::uint64_t end = round + 1 < starts.size() ? starts[round + 1] : range.end;
      const BalanceRange piece{true, starts[round], end, range.fields};
      taken = read_balances(path, piece, strict, [&](std::uint64_t id, std::int64_t balance) {
        to[owners.of(id)].push_back({id, balance});
      });
    }
    for (const Opening& o : send_to_owners<Opening>(comm, std::span(&to, 1))) {
      const std::uint64_t at = o.id - mine.begin;
      const std::uint64_t bit = std::uint64_t{1} << (at % 64);
      if ((seen[static_cast<std::size_t>(at / 64)] & bit) != 0) taken = false;
      seen[static_cast<std::size_t>(at / 64)] |= bit;
      out.opening[static_cast<std::size_t>(at)] = o.balance;
    }
  }
  int all_taken = taken ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, &all_taken, 1, MPI_INT, MPI_MIN, comm);
  if (all_taken == 0) {
    out = {};
    return load_whole(comm, input_dir, strict);
  }
  return out;
}

// ---- transactions.csv ----------------------------------------------------

namespace {

// The sums of the job's arithmetic: wrapping, or in strict runs stopping
// at 2^63 (strict amounts are below 2^63, so the stop is exact).
constexpr std::uint64_t STOP = std::uint64_t{1} << 63;
template <bool STRICT>
std::uint64_t plus(std::uint64_t sum, std::uint64_t amount) {
  if constexpr (STRICT) return amount >= STOP - std::min(sum, STOP) ? STOP : sum + amount;
  return sum + amount;
}

// One account's sums of one kind from some rows, on its way to the rank
// that owns the account; the top bit of `key` marks withdrawals (ids are
// below the slots, far below 2^63).
struct Partial {
  std::uint64_t key;
  std::uint64_t sum;
  std::uint64_t count;
};
constexpr std::uint64_t WITHDRAWAL = std::uint64_t{1} << 63;
constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

// Adds a piece's rows per account in a small open-addressing table, so that
// what travels is one entry per account touched, not one per row: with few
// accounts a round sends a few entries, with many about one per row. A table
// three-quarters full is emptied into the owners' lists, which keeps it
// small enough for the core's cache.
template <bool STRICT>
class Combiner {
 public:
  explicit Combiner(const Owners& owners) : owners_(owners), to_(owners.ranks()), table_(SIZE, Partial{EMPTY, 0, 0}) {}

  void add(std::uint64_t key, std::uint64_t amount) {
    for (std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> (64 - BITS);; i = (i + 1) & (SIZE - 1)) {
      Partial& p = table_[i];
      if (p.key == key) {
        p.sum = plus<STRICT>(p.sum, amount);
        ++p.count;
        return;
      }
      if (p.key == EMPTY) {
        p = {key, amount, 1};
        if (++used_ == SIZE / 4 * 3) flush();
        return;
      }
    }
  }

  // Every entry in the owners' lists.
  std::vector<std::vector<Partial>> take() {
    flush();
    return std::move(to_);
  }

 private:
  static constexpr unsigned BITS = 15;
  static constexpr std::size_t SIZE = std::size_t{1} << BITS;

  void flush() {
    for (Partial& p : table_) {
      if (p.key == EMPTY) continue;
      to_[owners_.of(p.key & ~WITHDRAWAL)].push_back(p);
      p.key = EMPTY;
    }
    used_ = 0;
  }

  const Owners& owners_;
  std::vector<std::vector<Partial>> to_;
  std::vector<Partial> table_;
  std::size_t used_ = 0;
};

struct PieceSums {
  common::Result<job::ChunkRows> rows;
  std::vector<std::vector<Partial>> to;
};

template <bool STRICT>
PieceSums route_piece(const job::ChunkPlan& plan, std::size_t k, const job::RowRules& rules, const Owners& owners) {
  Combiner<STRICT> sums(owners);
  auto rows = job::for_each_row<STRICT>(plan, k, rules, [&](const job::Transaction& t) {
    sums.add(t.acct | (t.is_dep ? 0 : WITHDRAWAL), static_cast<std::uint64_t>(t.amt));
    return true;
  });
  return {std::move(rows), sums.take()};
}

template <bool STRICT>
void add_sums(std::span<const Partial> partials, std::uint64_t first_id, job::Totals& t) {
  auto* dep = reinterpret_cast<std::uint64_t*>(t.deposits.data());
  auto* wd = reinterpret_cast<std::uint64_t*>(t.withdrawals.data());
  auto* counts = reinterpret_cast<std::uint64_t*>(t.counts.data());
  for (const Partial& p : partials) {
    const std::uint64_t at = (p.key & ~WITHDRAWAL) - first_id;
    std::uint64_t& sum = ((p.key & WITHDRAWAL) != 0 ? wd : dep)[at];
    sum = plus<STRICT>(sum, p.sum);
    counts[at] += p.count;
  }
}

}  // namespace

common::Result<job::Totals> aggregate_range(MPI_Comm comm, const job::TierJob& job, std::uint64_t first_id,
                                            std::uint64_t count, std::uint64_t round_bytes) {
  const int ranks = size_of(comm);
  // This rank's share, each of its chunks cut into pieces of bounded size;
  // a round reads one piece per thread.
  auto plan = job::plan_chunks(job.transactions, job.chunks, job.share);
  common::Result<job::ChunkPlan> pieces = plan ? common::Result<job::ChunkPlan>(job::ChunkPlan{
                                                     plan->path, {}, plan->end})
                                               : std::unexpected(plan.error());
  if (plan) {
    auto file = job::open_input_file(plan->path);
    auto size = file ? common::file_size(*file) : common::Result<std::uint64_t>(std::unexpected(file.error()));
    if (!size) pieces = std::unexpected(size.error());
    for (std::size_t k = 0; pieces && k < plan->starts.size(); ++k) {
      const std::uint64_t end = k + 1 < plan->starts.size() ? plan->starts[k + 1] : std::min(plan->end, *size);
      auto cut = pieces_of(*file, plan->starts[k], std::max(end, plan->starts[k]), round_bytes);
      if (!cut) pieces = std::unexpected(cut.error());
      else pieces->starts.insert(pieces->starts.end(), cut->begin(), cut->end());
    }
  }
  if (auto ok = agree_on(comm, pieces, job.transactions); !ok) return std::unexpected(ok.error());

  job::Totals totals;
  common::Result<void> allocated;
  if (!totals.deposits.allocate(static_cast<std::size_t>(count)) ||
      !totals.withdrawals.allocate(static_cast<std::size_t>(count)) ||
      !totals.counts.allocate(static_cast<std::size_t>(count))) {
    allocated = std::unexpected(job::table_allocation_error(count));
  }
  if (auto ok = agree(comm, allocated); !ok) return std::unexpected(ok.error());

  const job::RowRules rules{job.slots, job.strict, job.fields, false};
  const Owners owners(job.slots, ranks);
  const std::size_t threads = std::max<std::size_t>(1, job.chunks);
  const std::size_t mine = pieces->starts.size();
  const std::uint64_t rounds = most(comm, (mine + threads - 1) / threads);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const std::size_t first = static_cast<std::size_t>(round) * threads;
    const std::size_t n = first < mine ? std::min(threads, mine - first) : 0;
    auto parts = common::parallel_map<PieceSums>(n, [&](std::size_t i) {
      return job.strict ? route_piece<true>(*pieces, first + i, rules, owners)
                        : route_piece<false>(*pieces, first + i, rules, owners);
    });
    // The first failed piece in file order speaks for this rank.
    common::Result<void> read;
    std::vector<std::vector<std::vector<Partial>>> to;
    for (PieceSums& part : parts) {
      if (!part.rows) {
        if (read) read = std::unexpected(part.rows.error());
        continue;
      }
      totals.rows += part.rows->rows;
      totals.skipped.add(part.rows->skipped);
      to.push_back(std::move(part.to));
    }
    parts.clear();
    if (auto ok = agree(comm, read, job.transactions); !ok) return std::unexpected(ok.error());
    const std::vector<Partial> sums = send_to_owners<Partial>(comm, to);
    to.clear();
    if (job.strict) add_sums<true>(sums, first_id, totals);
    else add_sums<false>(sums, first_id, totals);
  }
  return totals;
}

}  // namespace mpi
