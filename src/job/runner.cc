#include "job/runner.h"

#include <optional>
#include <utility>

#include "common/parallel.h"
#include "job/job.h"

namespace job {

namespace {

// Whether the run goes on: a failure once its stop is requested.
common::Result<void> not_stopped(const RunOptions& options) {
  if (options.stop.stop_requested()) return common::fail(std::string(CsvReader::STOPPED_TEXT));
  return {};
}

}  // namespace

Tier device_tier(std::string name,
                 std::function<common::Result<Totals>(const TierJob&, const common::Console&)> aggregate) {
  auto done_line = [name](const TierJob&, const Totals&, double, double write_seconds) {
    return name + ": wrote outputs in " + Stopwatch::seconds_text(write_seconds) + "s";
  };
  return {std::move(name), std::move(aggregate), std::move(done_line), false};
}

namespace {

// The frame, reading the inputs through `input_dir` and writing into the
// directory `output` holds, or, when none is given, the one it opens at
// `output_dir`.
common::Result<void> run_frame(const InputPath& input_dir, const std::filesystem::path& output_dir,
                               const common::Dir* output, const Tier& tier, const common::Console& console,
                               const RunOptions& options, const Collective* collective, RunReport& report) {
  // A process alone decides each step by its own outcome.
  const auto agree = [collective](const common::Result<void>& mine, const std::filesystem::path& concerning = {}) {
    return collective != nullptr ? collective->agree(mine, concerning) : mine;
  };

  // The directory comes first, before any input is read, and stays claimed
  // to the end of the run: one run per output directory at a time.
  std::optional<common::DirLock> lock;
  std::optional<common::Dir> out;  // held by the process that claims it
  common::Result<void> claimed;
  if (collective == nullptr || collective->claims_output) {
    auto dir = output != nullptr ? common::duplicate_dir(*output) : open_output_dir(output_dir);
    auto l = dir ? claim_output_dir(*dir, collective != nullptr ? collective->lock_file
                                                                : common::LockFile::where_flock_is_missing)
                 : std::unexpected(dir.error());
    if (l) {
      lock.emplace(std::move(*l));
      out.emplace(std::move(*dir));
    } else {
      claimed = std::unexpected(l.error());
    }
  }
  if (auto ok = agree(claimed); !ok) return ok;
  const Stopwatch read_clock;

  const bool by_range = collective != nullptr && collective->load_range && collective->aggregate_range;
  auto balances = by_range ? collective->load_range(input_dir, options.strict) : [&]() -> common::Result<RangeBalances> {
    auto whole = load_balances(input_dir, options.strict);
    if (!whole) return std::unexpected(whole.error());
    const std::uint64_t slots = whole->size();
    return RangeBalances{std::move(*whole), slots, 0};
  }();
  if (auto ok = agree(common::outcome(balances), input_dir / BALANCES_CSV); !ok) return ok;
  if (auto ok = agree(not_stopped(options)); !ok) return ok;
  report.balances_seconds = read_clock.seconds();
  // The balances fix the number of report rows: reports that cannot fit
  // even with every value one digit long are refused before the
  // transactions are read (the exact size is checked again before writing).
  common::Result<void> room;
  if (out) room = check_room(*out, least_report_bytes(balances->slots), Need::at_least);
  if (auto ok = agree(room); !ok) return ok;

  TierJob job{input_file(input_dir, TRANSACTIONS_CSV), balances->slots, options.chunks.value_or(common::chunk_count()),
              Share{}, options.strict, 0, options.adapter, options.stop};
  if (collective != nullptr) {
    if (auto ok = collective->share(job); !ok) return ok;
  }
  if (job.strict) {
    // Read before any chunk, so that every chunk checks rows against the
    // same count and the outcome depends neither on where chunks begin nor
    // on which process reads them.
    auto fields = strict_fields(job.transactions);
    if (auto ok = agree(common::outcome(fields), job.transactions); !ok) return ok;
    job.fields = *fields;
  }
  report.strict = job.strict;
  report.chunks = job.chunks;
  report.slots = job.slots;
  auto totals = by_range ? collective->aggregate_range(job, balances->first_id, balances->opening.size())
                         : tier.aggregate(job, collective != nullptr ? collective->tier_console : console);
  if (auto ok = agree(common::outcome(totals), job.transactions); !ok) return ok;
  report.device = totals->device;
  const double read_seconds = read_clock.seconds();
  report.aggregate_seconds = read_seconds - report.balances_seconds;

  std::uint64_t first_id = 0;
  std::span<const std::int64_t> opening = balances->opening.span();
  if (collective != nullptr) {
    auto reduced = collective->reduce(job, std::move(*totals));
    if (!reduced) return std::unexpected(reduced.error());
    *totals = std::move(reduced->totals);
    first_id = reduced->first_id;
    report.rows = totals->rows;
    report.skipped = totals->skipped;
    opening = opening.subspan(first_id - balances->first_id, totals->deposits.size());
  }
  const AccountTables tables{opening, totals->deposits.span(), totals->withdrawals.span(), totals->counts.span()};
  if (job.strict) {
    // Refused before anything is written, as a malformed row is.
    ExactSums sums;
    if (auto fits = agree(check_report_rows(tables, first_id, sums)); !fits) return fits;
    if (collective != nullptr) sums = collective->sum_exact(sums);
    if (auto fits = check_report_sums(sums); !fits) return fits;
  }

  if (collective == nullptr) {
    report.rows = totals->rows;
    report.skipped = totals->skipped;
  }
  // The last point where a stopped run leaves the reports as they were: a
  // tier may finish its reading before it sees the stop.
  if (auto ok = agree(not_stopped(options)); !ok) return ok;
  const Stopwatch write_clock;
  const bool failed = tier.require_rows && totals->rows == 0;
  if (collective != nullptr) {
    if (auto written = collective->write(output_dir, tables, first_id); !written) return written;
    report.write_seconds = write_clock.seconds();
    if (auto warning = skipped_warning(job.transactions, totals->skipped); !warning.empty()) {
      console.warning(warning);
    }
    if (failed) return common::fail("no rows parsed");
    console.line(collective->done_line(job, *totals, read_seconds, write_clock.seconds()));
    return {};
  }
  ReportDigests digests;
  auto written = write_outputs(
      *out, tables,
      [&] {
        if (!failed) console.line(tier.done_line(job, *totals, read_seconds, write_clock.seconds()));
      },
      options.digest_reports ? &digests : nullptr);
  if (!written) return written;
  if (options.digest_reports) report.reports = std::move(digests);
  report.write_seconds = write_clock.seconds();
  if (auto warning = skipped_warning(job.transactions, totals->skipped); !warning.empty()) console.warning(warning);
  if (failed) return common::fail("no rows parsed");
  return {};
}


// The record of a run that writes into `output_dir`, before it runs.
RunReport report_for(const Tier& tier, const RunOptions& options, const std::filesystem::path& output_dir) {
  RunReport report;
  report.tier = tier.name;
  report.adapter = options.adapter;
  report.final_balances = output_dir / FINAL_BALANCES_CSV;
  report.summary_report = output_dir / SUMMARY_REPORT_CSV;
  return report;
}

}  // namespace

common::Result<RunReport> run_job(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                                  const Tier& tier, const common::Console& console, const RunOptions& options,
                                  const Collective* collective) {
  // An input directory that cannot be opened is left to its files, whose
  // opening then fails with the error the job reports for them.
  InputPath input(input_dir);
  if (auto held = common::open_dir(input_dir, common::ErrorName::none)) {
    input.dir = std::make_shared<const common::Dir>(std::move(*held));
  }
  RunReport report = report_for(tier, options, output_dir);
  if (auto ran = run_frame(input, output_dir, nullptr, tier, console, options, collective, report); !ran) {
    return std::unexpected(ran.error());
  }
  return report;
}

common::Result<RunReport> run_job(const JobDirs& dirs, const Tier& tier, const common::Console& console,
                                  const RunOptions& options) {
  const InputPath input(dirs.input->path, dirs.input);
  RunReport report = report_for(tier, options, dirs.output.path);
  if (auto ran = run_frame(input, dirs.output.path, &dirs.output, tier, console, options, nullptr, report); !ran) {
    return std::unexpected(ran.error());
  }
  return report;
}

}  // namespace job
