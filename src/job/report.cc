#include "job/report.h"

#include <charconv>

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

}  // namespace

common::Result<void> write_outputs(const std::filesystem::path& output_dir, const AccountTables& t,
                                   const std::function<void()>& before_close) {
  auto final_file = common::open_write(output_dir / FINAL_BALANCES_CSV);
  if (!final_file) return std::unexpected(final_file.error());
  common::BufferedWriter finals(std::move(*final_file));
  if (auto w = finals.write("ACCOUNT_ID,BALANCE_CENTS\n"); !w) return w;

  auto summary_file = common::open_write(output_dir / SUMMARY_REPORT_CSV);
  if (!summary_file) return std::unexpected(summary_file.error());
  common::BufferedWriter summary(std::move(*summary_file));
  if (auto w = summary.write("ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n"); !w) return w;

  // Totals wrap in 64 bits like every other sum of the job.
  std::uint64_t total_dep = 0, total_wd = 0, total_count = 0, total_end = 0;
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
    *p++ = ',';
    p = put(p, static_cast<std::int64_t>(dep));
    *p++ = ',';
    p = put(p, static_cast<std::int64_t>(wd));
    *p++ = ',';
    p = put(p, static_cast<std::int64_t>(count));
    *p++ = ',';
    p = put(p, static_cast<std::int64_t>(end));
    *p++ = '\n';
    summary.commit(static_cast<std::size_t>(p - *sb));

    total_dep += dep;
    total_wd += wd;
    total_count += count;
    total_end += end;
  }

  auto sb = summary.reserve(MAX_ROW);
  if (!sb) return std::unexpected(sb.error());
  char* p = *sb;
  *p++ = '-';
  *p++ = '1';
  for (std::uint64_t v : {total_dep, total_wd, total_count, total_end}) {
    *p++ = ',';
    p = put(p, static_cast<std::int64_t>(v));
  }
  *p++ = '\n';
  summary.commit(static_cast<std::size_t>(p - *sb));

  if (before_close) before_close();
  // A failed final flush or close means lost report bytes: report it.
  auto s = summary.close();
  auto f = finals.close();
  if (!s) return s;
  return f;
}

}  // namespace job
