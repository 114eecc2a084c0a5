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

struct RunOptions {
  // Chunk count; the job's own rule (the smaller of 8 and the CPUs this
  // process may use) when unset. Tests set it to compare chunkings.
  std::optional<std::size_t> chunks;
  // Refuse malformed input instead of reading it by the lenient rules.
  bool strict = false;
};

// How the chunk tasks keep their sums: each in its own table, merged at the
// end (no atomics, but 24 bytes per slot and chunk), or all in the job's
// totals with atomic adds (no per-chunk memory, no merge).
enum class Tables { per_chunk, shared };

// The largest own table a single chunk keeps; above it even one chunk adds
// into the totals, so that memory stays one set of tables.
inline constexpr std::uint64_t SHARED_TABLES_FROM_BYTES = std::uint64_t{64} << 20;

// The choice aggregate() makes for `chunks` chunks over `slots` slots:
// shared tables for several chunks (measured faster on both a million and
// twenty million accounts, with a third to a half of the memory), an own
// table without atomic adds for a single chunk up to the size above.
[[nodiscard]] Tables table_choice(std::size_t chunks, std::uint64_t slots);

// Aggregates the job's share of transactions.csv on the host, in 64-bit
// wrapping arithmetic, one task per chunk, with `tables` (table_choice when
// unset); every choice gives the same totals. Prints nothing.
[[nodiscard]] common::Result<job::Totals> aggregate(const job::TierJob& job,
                                                    std::optional<Tables> tables = std::nullopt);

// Runs the job from `input_dir` into `output_dir` and prints the timing line
// to `console`. Thread safety: one call at a time per output directory.
[[nodiscard]] common::Result<void> run(const std::filesystem::path& input_dir,
                                       const std::filesystem::path& output_dir,
                                       const common::Console& console = {}, const RunOptions& options = {});

}  // namespace cpu
