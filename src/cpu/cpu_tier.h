// The CPU tier: the reference implementation of the batch job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/console.h"
#include "common/error.h"
#include "job/runner.h"
#include "job/tables.h"

namespace cpu {

// How the chunk tasks keep their sums: each in its own table, merged at the
// end (no atomics, but 24 bytes per slot and chunk), either row by row or
// with rows grouped by account range first (see Grouping); or all in the
// job's totals (no per-chunk memory and no merge), either row by row with
// atomic adds or grouped by account range, each range added under its own
// lock with plain adds.
enum class Tables { per_chunk, grouped, shared, shared_grouped };

// Own tables are kept while all chunks' tables together stay within this
// size; larger ones would multiply the job's memory by the chunk count.
inline constexpr std::uint64_t OWN_TABLES_UP_TO_BYTES = std::uint64_t{64} << 20;
// Own tables larger than this together no longer stay in the caches, and
// their rows are grouped by account range.
inline constexpr std::uint64_t GROUPED_FROM_BYTES = std::uint64_t{16} << 20;

// The choice aggregate() makes for `chunks` chunks over `slots` slots, by the
// size of the chunks' own tables together: up to GROUPED_FROM_BYTES own
// tables row by row, then own tables grouped, and above
// OWN_TABLES_UP_TO_BYTES shared tables, grouped (row by row only past 2^32
// slots, which staged rows cannot name). Measured on two cores: own tables
// took 0.59x the time of shared ones on 10 thousand accounts (the shared
// ones' atomic adds fight over cached lines) and 0.90x on 300 thousand;
// grouping took 1.13x the time of row by row on 300 thousand and 0.72x on a
// million. On a million, grouped own tables took about 0.94x the time of
// grouped shared ones; on 20 million, shared tables keep the memory to one
// set, and grouping them cut the time spent reading and adding from about
// 1.1-1.8 s to 0.7 s, because the atomic adds, each waiting on a miss, are
// gone.
[[nodiscard]] Tables table_choice(std::size_t chunks, std::uint64_t slots);

// Grouped tables' layout: account ranges of 2^range_bits slots (the default
// range's 384 KiB of sums take under half of a 1 MiB L2 cache), and about
// staged_bytes of rows staged per chunk (8 bytes a row) before a range's rows
// are added; a job with many chunks stages less per chunk, so that its chunks
// together stage at most STAGED_BYTES_ALL_CHUNKS.
struct Grouping {
  unsigned range_bits = 14;
  std::size_t staged_bytes = std::size_t{16} << 20;
};
inline constexpr std::size_t STAGED_BYTES_ALL_CHUNKS = std::size_t{32} << 20;

// The grouping for this machine: the largest range whose sums (24 bytes a
// slot) take at most half of one core's L2 cache as the C library reports
// it, between 2^12 and 2^18 slots (2^15 with 2 MiB, 2^13 with 512 KiB); the
// default Grouping where no size is reported. Measured on a million accounts
// with 2 MiB of L2, 128 KiB reads and staging on huge pages: 2^15 slots took
// 0.96x the time of 2^16, and 2^14 0.98x.
[[nodiscard]] Grouping machine_grouping();

// Aggregates the job's share of transactions.csv on the host, in 64-bit
// wrapping arithmetic, one task per chunk, with `tables` (table_choice when
// unset) and, for grouped tables, `grouping`; every choice gives the same
// totals. Prints nothing.
[[nodiscard]] common::Result<job::Totals> aggregate(const job::TierJob& job,
                                                    std::optional<Tables> tables = std::nullopt,
                                                    const Grouping& grouping = machine_grouping());

// The tier as the frame runs it: "cpu", 64-bit tables, and a job without a
// parsed row fails. Prints its timing line once the reports are written.
[[nodiscard]] job::Tier tier();

// Runs the job from `input_dir` into `output_dir` and prints the timing line
// to `console`. Thread safety: one call at a time per output directory.
[[nodiscard]] common::Result<void> run(const std::filesystem::path& input_dir,
                                       const std::filesystem::path& output_dir,
                                       const common::Console& console = {}, const job::RunOptions& options = {});

}  // namespace cpu
