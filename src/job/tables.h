// What a tier computes, and the small pieces every tier's frame shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "common/zeroed_array.h"

namespace job {

// The per-account totals of a share of the transaction file, each table of
// length N (the account slots), and the number of rows aggregated.
struct Totals {
  common::ZeroedArray<std::int64_t> deposits;
  common::ZeroedArray<std::int64_t> withdrawals;
  common::ZeroedArray<std::int64_t> counts;
  std::uint64_t rows = 0;
};

// A zero-filled table of `slots` entries, or the job's allocation error.
[[nodiscard]] common::Result<common::ZeroedArray<std::int64_t>> zeroed_table(std::uint64_t slots);

// Three zero-filled tables of `slots` entries and no rows.
[[nodiscard]] common::Result<Totals> zeroed_totals(std::uint64_t slots);

// The error for account tables that cannot be allocated.
[[nodiscard]] common::Error table_allocation_error(std::uint64_t slots);

// Device counters widened to the job's 64-bit tables by zero extension, so a
// wrapped 32-bit counter never reads as negative.
[[nodiscard]] common::Result<common::ZeroedArray<std::int64_t>> widen(std::span<const std::uint32_t> values);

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
