#include "job/runner.h"

#include "common/parallel.h"
#include "job/job.h"
#include "job/report.h"

namespace job {

common::Result<void> run_job(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                             const Tier& tier, const common::Console& console, const RunSettings& settings) {
  // The directory comes first, before any input is read, and stays claimed
  // to the end of the run: one run per output directory at a time.
  auto claimed = claim_output_dir(output_dir);
  if (!claimed) return std::unexpected(claimed.error());
  const Stopwatch read_clock;

  auto balances = load_balances(input_dir, settings.strict);
  if (!balances) return std::unexpected(balances.error());

  TierJob job{input_dir / TRANSACTIONS_CSV, balances->size(), settings.chunks.value_or(common::chunk_count()),
              Share{}, settings.strict};
  if (job.strict) {
    // Read before any chunk, so that every chunk checks rows against the
    // same count and the outcome does not depend on where chunks begin.
    auto fields = strict_fields(job.transactions);
    if (!fields) return std::unexpected(fields.error());
    job.fields = *fields;
  }
  auto totals = tier.aggregate(job);
  if (!totals) return std::unexpected(totals.error());
  const double read_seconds = read_clock.seconds();

  const AccountTables tables{balances->span(), totals->deposits.span(), totals->withdrawals.span(),
                             totals->counts.span()};
  if (job.strict) {
    // Refused before anything is written, as a malformed row is.
    ExactSums sums;
    if (auto fits = check_report_rows(tables, 0, sums); !fits) return fits;
    if (auto fits = check_report_sums(sums); !fits) return fits;
  }

  const Stopwatch write_clock;
  const bool failed = tier.require_rows && totals->rows == 0;
  auto written = write_outputs(output_dir, tables, [&] {
    if (!failed) console.line(tier.done_line(job, *totals, read_seconds, write_clock.seconds()));
  });
  if (!written) return written;
  if (auto warning = skipped_warning(job.transactions, totals->skipped); !warning.empty()) console.warning(warning);
  if (failed) return common::fail("no rows parsed");
  return {};
}

}  // namespace job
