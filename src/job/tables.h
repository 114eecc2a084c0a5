// What a tier computes, and the small pieces every tier's frame shares.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "common/zeroed_array.h"

namespace job {

// The records of transactions.csv that the lenient rules skip (those the
// reader rejects): how many, and the file offset of the first one's first
// byte (NONE when there is none). Chunks add theirs up in any order.
struct Skipped {
  static constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t rows = 0;
  std::uint64_t first = NONE;
  void add(std::uint64_t offset) {
    ++rows;
    first = std::min(first, offset);
  }
  void add(const Skipped& other) {
    rows += other.rows;
    first = std::min(first, other.first);
  }
};

// The sum of a share's amounts in 128 bits, as two 64-bit words. While it
// stays below 2^64, no per-account sum of non-negative amounts can have
// wrapped.
struct AmountSum {
  std::uint64_t low = 0, high = 0;
  void add(std::uint64_t amount) { high += __builtin_add_overflow(low, amount, &low) ? 1 : 0; }
  void add(const AmountSum& other) {
    add(other.low);
    high += other.high;
  }
};

// The per-account totals of a share of the transaction file, each table of
// length N (the account slots), and the number of rows aggregated.
struct Totals {
  common::ZeroedArray<std::int64_t> deposits;
  common::ZeroedArray<std::int64_t> withdrawals;
  common::ZeroedArray<std::int64_t> counts;
  std::uint64_t rows = 0;
  Skipped skipped;  // lenient runs
  // Strict runs: the share's amounts. From 2^64 on, the tables hold sums
  // that stop at 2^63 instead of wrapping (see check_report_rows).
  AmountSum amounts;
  // The device a device tier added the rows on, as its adapter line names
  // it; empty on the host.
  std::string device;
};

// A zero-filled table of `slots` entries, or the job's allocation error.
[[nodiscard]] common::Result<common::ZeroedArray<std::int64_t>> zeroed_table(std::uint64_t slots);

// Three zero-filled tables of `slots` entries and no rows.
[[nodiscard]] common::Result<Totals> zeroed_totals(std::uint64_t slots);

// The error for account tables that cannot be allocated.
[[nodiscard]] common::Error table_allocation_error(std::uint64_t slots);

// A steady-clock interval, read as seconds or as the timing lines' text.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  [[nodiscard]] double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  // Seconds with exactly two decimals, as "1.27".
  [[nodiscard]] std::string text() const { return seconds_text(seconds()); }
  [[nodiscard]] static std::string seconds_text(double seconds);

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace job
