#include "job/report.h"

#include <charconv>
#include <string>

#include "common/file.h"

namespace job {

namespace {

template <class T>
char* put(char* p, T v) {
  // 20 digits and a sign fit every 64-bit value.
  return std::to_chars(p, p + 21, v).ptr;
}

// Longest row: five 64-bit numbers, four commas and a line feed.
constexpr std::size_t MAX_ROW = 5 * 21 + 5;

// One report on its way to its place: the file and its write buffer.
struct Report {
  common::AtomicFile file;
  common::BufferedWriter out;
  explicit Report(common::AtomicFile f) : file(std::move(f)), out(file.fd()) {}
};

common::Result<Report> open_report(const std::filesystem::path& path, std::string_view header) {
  auto file = common::AtomicFile::create(path);
  if (!file) return std::unexpected(file.error());
  Report report(std::move(*file));
  if (auto w = report.out.write(header); !w) return std::unexpected(w.error());
  return report;
}

// The totals wrap in 64 bits like every other sum of the job.
struct Totals {
  std::uint64_t deposits = 0, withdrawals = 0, count = 0, ending = 0;
};

common::Result<void> write_rows(const AccountTables& t, common::BufferedWriter& finals,
                                common::BufferedWriter& summary, Totals& totals) {
  const std::size_t n = t.opening_balances.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto dep = static_cast<std::uint64_t>(t.deposits[i]);
    const auto wd = static_cast<std::uint64_t>(t.withdrawals[i]);
    const auto count = static_cast<std::uint64_t>(t.counts[i]);
    const std::uint64_t end = dep - wd + static_cast<std::uint64_t>(t.opening_balances[i]);
    const auto id = static_cast<std::uint64_t>(i);

    auto fb = finals.reserve(MAX_ROW);
    if (!fb) return std::unexpected(fb.error());
    char* p = *fb;
    p = put(p, id);
    *p++ = ',';
    p = put(p, static_cast<std::int64_t>(end));
    *p++ = '\n';
    finals.commit(static_cast<std::size_t>(p - *fb));

    auto sb = summary.reserve(MAX_ROW);
    if (!sb) return std::unexpected(sb.error());
    p = *sb;
    p = put(p, id);
    for (std::uint64_t v : {dep, wd, count, end}) {
      *p++ = ',';
      p = put(p, static_cast<std::int64_t>(v));
    }
    *p++ = '\n';
    summary.commit(static_cast<std::size_t>(p - *sb));

    totals.deposits += dep;
    totals.withdrawals += wd;
    totals.count += count;
    totals.ending += end;
  }
  return {};
}

common::Result<void> write_totals(common::BufferedWriter& summary, const Totals& totals) {
  auto sb = summary.reserve(MAX_ROW);
  if (!sb) return std::unexpected(sb.error());
  char* p = *sb;
  *p++ = '-';
  *p++ = '1';
  for (std::uint64_t v : {totals.deposits, totals.withdrawals, totals.count, totals.ending}) {
    *p++ = ',';
    p = put(p, static_cast<std::int64_t>(v));
  }
  *p++ = '\n';
  summary.commit(static_cast<std::size_t>(p - *sb));
  return {};
}

}  // namespace

common::Result<common::DirLock> claim_output_dir(const std::filesystem::path& output_dir) {
  if (auto made = common::create_dir_all(output_dir); !made) return std::unexpected(made.error());
  auto lock = common::DirLock::try_lock(output_dir);
  if (!lock) return std::unexpected(lock.error());
  if (!lock->has_value()) {
    std::string message = "output directory ";
    message += output_dir.string();
    message += " is in use by another run";
    return common::fail(std::move(message));
  }
  // Under the lock no other run owns a temporary here: any that exist were
  // left by a run that was killed.
  for (std::string_view name : {FINAL_BALANCES_CSV, SUMMARY_REPORT_CSV}) {
    common::remove_stale_temporaries(output_dir / name);
  }
  return std::move(**lock);
}

common::Result<void> write_outputs(const std::filesystem::path& output_dir, const AccountTables& t,
                                   const std::function<void()>& after_commit) {
  auto finals = open_report(output_dir / FINAL_BALANCES_CSV, "ACCOUNT_ID,BALANCE_CENTS\n");
  if (!finals) return std::unexpected(finals.error());
  auto summary = open_report(output_dir / SUMMARY_REPORT_CSV,
                             "ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n");
  if (!summary) return std::unexpected(summary.error());

  Totals totals;
  if (auto w = write_rows(t, finals->out, summary->out, totals); !w) return w;
  if (auto w = write_totals(summary->out, totals); !w) return w;
  if (auto f = finals->out.flush(); !f) return f;
  if (auto f = summary->out.flush(); !f) return f;

  // Neither report replaces its previous file until both are complete and
  // synced; a failure up to here leaves both as they were.
  common::AtomicFile* both[] = {&finals->file, &summary->file};
  if (auto c = common::commit_together(both); !c) return c;
  if (after_commit) after_commit();
  return {};
}

}  // namespace job
