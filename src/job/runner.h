// The frame every tier runs the batch job in: output directory, opening
// balances, the tier's aggregation, the reports and the tier's closing line.
// Processes that share one job run the same frame with their joint steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "common/atomic_file.h"
#include "common/console.h"
#include "common/error.h"
#include "job/balances.h"
#include "job/input.h"
#include "job/plan.h"
#include "job/report.h"
#include "job/strict.h"
#include "job/tables.h"

namespace job {

// How a job is run, whatever the tier.
struct RunOptions {
  std::optional<std::size_t> chunks;  // the job's chunk rule when unset
  bool strict = false;                // refuse malformed input instead of reading it by the lenient rules
  std::uint64_t adapter = 0;          // the WebGPU adapter, or the CUDA device ordinal; the cpu tier ignores it
  bool digest_reports = false;        // compute the reports' SHA-256 digests as they are written
  // Once requested, the run stops at its next read buffer, batch or step and
  // fails with CsvReader::STOPPED_TEXT, leaving the reports as they were.
  std::stop_token stop = {};
};

// What a tier's aggregation step needs: where the transactions are, how many
// account slots the balances gave, how many chunks to cut, which share of the
// file is this process's, and whether malformed input is refused.
struct TierJob {
  InputPath transactions;
  std::uint64_t slots = 0;
  std::size_t chunks = 1;
  Share share;
  bool strict = false;
  // Strict runs: the field count of the file's first data row, which every
  // row must have (0 when the file has no data row).
  std::size_t fields = 0;
  std::uint64_t adapter = 0;  // as RunOptions::adapter
  std::stop_token stop = {};  // as RunOptions::stop; a tier hands it to its ChunkPlan
};

// How a tier fits into the frame.
struct Tier {
  // The backend name that selects the tier, which also opens its lines.
  std::string name;
  // Fills the totals for the job's share; may print the tier's own lines
  // (device choice, dispatch timing) to the console it is given.
  std::function<common::Result<Totals>(const TierJob&, const common::Console&)> aggregate;
  // The line printed once the reports are written. `read_seconds` runs from
  // before the balances are loaded to the end of aggregation.
  std::function<std::string(const TierJob&, const Totals&, double read_seconds, double write_seconds)> done_line;
  // Whether a job without a single parsed row fails (after writing the
  // reports), as the CPU tier's does.
  bool require_rows = false;
};

// A tier on a device: `name` opens its lines, a job without a parsed row
// writes its reports like any other, and once they are written it prints
// "<name>: wrote outputs in <s>s".
[[nodiscard]] Tier device_tier(std::string name,
                               std::function<common::Result<Totals>(const TierJob&, const common::Console&)> aggregate);

// The same, for a tier whose aggregate takes its seams: the tier keeps
// `seams` and hands them to every call.
template <class Seams>
[[nodiscard]] Tier device_tier(std::string name, Seams seams,
                               common::Result<Totals> (*aggregate)(const TierJob&, const common::Console&,
                                                                   const Seams&)) {
  return device_tier(std::move(name), [seams = std::move(seams), aggregate](const TierJob& job,
                                                                            const common::Console& console) {
    return aggregate(job, console, seams);
  });
}

// This process's report rows once the totals of every process are
// combined: tables for the slots from `first_id` on, and the rows and
// skipped records of the whole job.
struct Reduced {
  Totals totals;
  std::uint64_t first_id = 0;
};

// A process's own range of the opening balances: slots [first_id, first_id +
// opening.size()) of the job's `slots`.
struct RangeBalances {
  OpeningBalances opening;
  std::uint64_t slots = 0;
  std::uint64_t first_id = 0;
};

// The steps that processes sharing one job take together; each is called on
// every process at the same point of the frame.
struct Collective {
  // Whether this process creates and locks the output directory; the others
  // find it claimed.
  bool claims_output = true;
  // Processes on several hosts keep the claim in a lock file too, since a
  // directory's flock may hold on one node only.
  common::LockFile lock_file = common::LockFile::where_flock_is_missing;
  // The console the tier's own lines go to: they would speak for this
  // process's share only.
  common::Console tier_console;
  // Every process's outcome of a step made one: success only when every
  // process succeeded, otherwise the same error on every process, which
  // may name the file the step reads, `concerning` (empty: none).
  std::function<common::Result<void>(const common::Result<void>&, const std::filesystem::path& concerning)> agree;
  // When set, each process loads only the opening balances of the account
  // range it reports, instead of every slot's (the outcome is the same on
  // every process).
  std::function<common::Result<RangeBalances>(const std::filesystem::path& input_dir, bool strict)> load_range;
  // When set, replaces the tier's aggregation: the totals of this process's
  // account range (from load_range) over every process's rows, which
  // `reduce` then only counts.
  std::function<common::Result<Totals>(const TierJob&, std::uint64_t first_id, std::uint64_t count)> aggregate_range;
  // Once the balances are loaded: checks that every process reads the same
  // inputs, and sets the job's share and a chunk count they all use.
  std::function<common::Result<void>(TierJob&)> share;
  // Combines this process's totals with the others' (see Reduced).
  std::function<common::Result<Reduced>(const TierJob&, Totals mine)> reduce;
  // Strict runs: the exact sums of the totals row over every process, from
  // this process's own.
  std::function<ExactSums(const ExactSums& mine)> sum_exact;
  // Writes this process's rows of the reports; the reports replace the
  // previous ones only once every process has written.
  std::function<common::Result<void>(const std::filesystem::path& output_dir, const AccountTables& tables,
                                     std::uint64_t first_id)>
      write;
  // The line printed once the reports are in place, instead of the tier's.
  std::function<std::string(const TierJob&, const Totals&, double read_seconds, double write_seconds)> done_line;
};

// What a finished run did: enough for a record of the run or a client's
// structured result, beside the lines it printed.
struct RunReport {
  std::string tier;            // the tier's name
  bool strict = false;
  std::size_t chunks = 0;      // chunks of transactions.csv, each read by its own thread
  std::uint64_t slots = 0;     // account slots, the report rows
  std::uint64_t rows = 0;      // transaction rows added
  Skipped skipped;             // rows the default mode skipped
  double balances_seconds = 0;   // loading balances.csv
  double aggregate_seconds = 0;  // reading transactions.csv and adding it up
  double write_seconds = 0;      // writing and committing the reports
  std::filesystem::path final_balances;
  std::filesystem::path summary_report;
  std::uint64_t adapter = 0;   // as RunOptions::adapter
  std::string device;          // the device a device tier ran on; empty for the host
  // The reports' sizes and digests, when RunOptions::digest_reports asked
  // for them and this process wrote the reports whole.
  std::optional<ReportDigests> reports;
};

// Runs the whole job with `tier` and prints the tier's lines to `console`.
// With `collective`, runs this process's part of a job shared with others.
// Each directory is opened by its path once, at the start (the output
// directory by the process that claims it, created with its missing
// parents), and the run works in the directories it opened.
// Thread safety: one call at a time per output directory.
[[nodiscard]] common::Result<RunReport> run_job(const std::filesystem::path& input_dir,
                                           const std::filesystem::path& output_dir, const Tier& tier,
                                           const common::Console& console, const RunOptions& options = {},
                                           const Collective* collective = nullptr);

// The directories of a run, held open by the caller. Every file the run
// reads, creates, renames, syncs or removes is opened relative to these
// handles, so that nothing that later becomes of their paths (a component
// swapped for a link) sends the run anywhere else. Files in a confined
// directory (common::Dir::confined) are opened beneath it. The output
// directory must exist.
struct JobDirs {
  std::shared_ptr<const common::Dir> input;
  common::Dir output;
};

// run_job of a process alone, in the directories `dirs` holds; messages
// name their paths.
[[nodiscard]] common::Result<RunReport> run_job(const JobDirs& dirs, const Tier& tier, const common::Console& console,
                                           const RunOptions& options = {});

}  // namespace job
