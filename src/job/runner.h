// The frame every tier runs the batch job in: output directory, opening
// balances, the tier's aggregation, the reports and the tier's closing line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/error.h"
#include "job/plan.h"
#include "job/tables.h"

namespace job {

// What a tier's aggregation step needs: where the transactions are, how many
// account slots the balances gave, how many chunks to cut, which share of the
// file is this process's, and whether malformed input is refused.
struct TierJob {
  std::filesystem::path transactions;
  std::uint64_t slots = 0;
  std::size_t chunks = 1;
  Share share;
  bool strict = false;
  // Strict runs: the field count of the file's first data row, which every
  // row must have (0 when the file has no data row).
  std::size_t fields = 0;
};

// How a tier fits into the frame.
struct Tier {
  // Fills the totals for the job's share; may print the tier's own lines
  // (device choice, dispatch timing) as it goes.
  std::function<common::Result<Totals>(const TierJob&)> aggregate;
  // The line printed once the reports are written. `read_seconds` runs from
  // before the balances are loaded to the end of aggregation.
  std::function<std::string(const TierJob&, const Totals&, double read_seconds, double write_seconds)> done_line;
  // The CPU tier treats a job without a single parsed row as failed (after
  // writing the reports); the device tiers do not.
  bool require_rows = false;
};

struct RunSettings {
  std::optional<std::size_t> chunks;  // the job's chunk rule when unset
  bool strict = false;
};

// Runs the whole job with `tier` and prints the tier's lines to `console`.
// Thread safety: one call at a time per output directory.
[[nodiscard]] common::Result<void> run_job(const std::filesystem::path& input_dir,
                                           const std::filesystem::path& output_dir, const Tier& tier,
                                           const common::Console& console, const RunSettings& settings = {});

}  // namespace job
