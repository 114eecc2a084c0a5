// The one writer of the two reports, used by every tier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/atomic_file.h"
#include "common/digest.h"
#include "common/error.h"

namespace job {

inline constexpr std::string_view FINAL_BALANCES_CSV = "final_balances.csv";
inline constexpr std::string_view SUMMARY_REPORT_CSV = "summary_report.csv";

// The per-account totals a tier hands to the writer; all spans have length N.
struct AccountTables {
  std::span<const std::int64_t> opening_balances;
  std::span<const std::int64_t> deposits;
  std::span<const std::int64_t> withdrawals;
  std::span<const std::int64_t> counts;
};

inline constexpr std::string_view FINAL_BALANCES_HEADER = "ACCOUNT_ID,BALANCE_CENTS\n";
inline constexpr std::string_view SUMMARY_REPORT_HEADER =
    "ACCOUNT_ID,TOTAL_DEPOSITS,TOTAL_WITHDRAWALS,TXN_COUNT,ENDING_BALANCE\n";

// The sums of the totals row, over the slots formatted so far. They wrap in
// 64 bits like every other sum of the job, so slices may be summed in any
// order and added together with add().
struct ReportSums {
  std::uint64_t deposits = 0, withdrawals = 0, count = 0, ending = 0;
  void add(const ReportSums& other);
};

// The report rows of slots [begin, end) of `tables`: appends the
// final_balances.csv rows to `finals` and the summary_report.csv rows to
// `summary`, in slot order, and adds the slots' values to `sums`. Slices
// formatted separately and concatenated in slot order give the same bytes as
// one call over the whole range. `first_id` is the account id of tables[0]:
// 0 for the whole job, the first slot of a slice whose tables hold that slice
// alone. REQUIRES: begin <= end <= N.
void format_rows(const AccountTables& tables, std::size_t begin, std::size_t end, std::string& finals,
                 std::string& summary, ReportSums& sums, std::uint64_t first_id = 0);

// The byte lengths of the rows that format_rows would append to each report
// for slots [begin, end), found without formatting them; adds the slots'
// values to `sums` as format_rows does. REQUIRES: begin <= end <= N.
struct RowBytes {
  std::uint64_t finals = 0, summary = 0;
};
[[nodiscard]] RowBytes measure_rows(const AccountTables& tables, std::size_t begin, std::size_t end,
                                    ReportSums& sums, std::uint64_t first_id = 0);

// The totals row of summary_report.csv ("-1,..." and its line feed).
[[nodiscard]] std::string totals_row(const ReportSums& sums);

// The size in bytes of both reports together, headers and totals row
// included, found without formatting them (several threads measure a large
// table).
[[nodiscard]] std::uint64_t report_bytes(const AccountTables& tables);

// The fewest bytes that reports of `slots` account slots can take: every
// value one digit long. Known from the balances alone, so a run whose
// reports could never fit is refused before any transaction is read.
[[nodiscard]] std::uint64_t least_report_bytes(std::uint64_t slots);

// Checks that reports of `bytes` bytes fit on the file system of
// `output_dir` beside whatever is there now (the previous reports stay until
// the new ones are complete). The error "the reports need {N} bytes but
// {dir} has {M} bytes free" otherwise ("need at least" when `bytes` is a
// lower bound). A file system that cannot tell its free space passes: a
// write that does not fit still fails on its own.
enum class Need { exactly, at_least };
[[nodiscard]] common::Result<void> check_room(const std::filesystem::path& output_dir, std::uint64_t bytes,
                                              Need need = Need::exactly);
[[nodiscard]] common::Result<void> check_room(const common::Dir& output_dir, std::uint64_t bytes,
                                              Need need = Need::exactly);

// Makes `output_dir` (and its missing parents, mode 0777 before the umask)
// ready for one run: locks it against other runs for the lifetime of the
// returned lock and removes the report temporaries that killed runs left
// there. A commit of the reports that a killed run left unfinished is
// finished first (see finish_interrupted_commit), before the temporaries it
// names could be taken for leftovers. A directory that another run holds is
// the error "output directory {dir} is in use by another run", returned at
// once.
[[nodiscard]] common::Result<common::DirLock> claim_output_dir(
    const std::filesystem::path& output_dir, common::LockFile file = common::LockFile::where_flock_is_missing);
// Creates `output_dir` with its missing parents, as claim_output_dir does,
// and opens it.
[[nodiscard]] common::Result<common::Dir> open_output_dir(const std::filesystem::path& output_dir);
// claim_output_dir for the directory the handle holds, which must exist: its
// temporaries, commit record and lock file are all looked for and removed
// there, whatever its path comes to lead to.
[[nodiscard]] common::Result<common::DirLock> claim_output_dir(
    const common::Dir& output_dir, common::LockFile file = common::LockFile::where_flock_is_missing);

// Writes final_balances.csv and summary_report.csv into `output_dir` (which
// must exist), replacing both as one commit (commit_together): at every
// instant the directory holds the previous pair, the new pair, or a commit
// record from which the next claim_output_dir() finishes the new pair, and
// on an error both keep their previous content unless the record stays.
// Reports that would not fit in the file system's free space are refused
// before any file is created (check_room). `after_commit` runs once both reports are in place,
// so a tier prints its timing line only for outputs that exist. With
// `digests`, each report's size and SHA-256 digest are computed from its
// bytes as they are written (no second read) and stored there once both are
// committed. Returns the first error, including a failed final flush, sync
// or rename.
struct ReportDigests {
  common::FileDigest final_balances;
  common::FileDigest summary_report;
};
[[nodiscard]] common::Result<void> write_outputs(const std::filesystem::path& output_dir,
                                                 const AccountTables& tables,
                                                 const std::function<void()>& after_commit = {},
                                                 ReportDigests* digests = nullptr);
// The same into the directory the handle holds: every temporary, rename and
// sync happens there, whatever its path comes to lead to.
[[nodiscard]] common::Result<void> write_outputs(const common::Dir& output_dir, const AccountTables& tables,
                                                 const std::function<void()>& after_commit = {},
                                                 ReportDigests* digests = nullptr);

}  // namespace job
