#include "mpi/report_files.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/atomic_file.h"
#include "common/direct_writer.h"
#include "common/file.h"

namespace mpi {

namespace {

// Each rank formats its rows this many slots at a time (about 1.2 MB of
// text for both reports) and writes them as they are formatted, so memory
// does not grow with the slice.
constexpr std::size_t BLOCK_SLOTS = std::size_t{1} << 13;

// The slice's rows, handed to the writers of this rank's parts. Their
// lengths must be the ones measured, at which the next rank's rows start.
common::Result<void> write_rows(const SlicePart& part, const job::RowBytes& measured, common::DirectWriter& finals,
                                common::DirectWriter& summary) {
  job::ReportSums ignored;
  job::RowBytes written;
  std::string finals_text, summary_text;
  const std::size_t n = part.tables.opening_balances.size();
  for (std::size_t i = 0; i < n; i += BLOCK_SLOTS) {
    finals_text.clear();
    summary_text.clear();
    job::format_rows(part.tables, i, std::min(n, i + BLOCK_SLOTS), finals_text, summary_text, ignored, part.first_id);
    if (auto w = finals.append(finals_text); !w) return w;
    if (auto w = summary.append(summary_text); !w) return w;
    written.finals += finals_text.size();
    written.summary += summary_text.size();
  }
  if (written.finals != measured.finals || written.summary != measured.summary) {
    return common::fail("the report rows of slots from " + std::to_string(part.first_id) + " came to " +
                        std::to_string(written.finals) + " and " + std::to_string(written.summary) +
                        " bytes, not the " + std::to_string(measured.finals) + " and " +
                        std::to_string(measured.summary) + " measured");
  }
  return {};
}

common::Result<void> open_and_write(const std::filesystem::path& finals_tmp,
                                    const std::filesystem::path& summary_tmp, const SlicePart& part,
                                    const job::RowBytes& before, const job::RowBytes& mine,
                                    const job::ReportSums& sums, bool first, bool last) {
  // No O_CREAT: the files are rank 0's, and a rank must never create one of
  // its own where rank 0's is missing.
  auto finals = common::open_file(finals_tmp, O_WRONLY | O_CLOEXEC);
  if (!finals) return std::unexpected(finals.error());
  auto summary = common::open_file(summary_tmp, O_WRONLY | O_CLOEXEC);
  if (!summary) return std::unexpected(summary.error());

  // Rank 0's parts start with the headers; every other rank's right after
  // the headers and the rows of the ranks before it.
  const auto fh = job::FINAL_BALANCES_HEADER;
  const auto sh = job::SUMMARY_REPORT_HEADER;
  {
    // Each part goes direct where the file system allows it, like a single
    // process's reports; see DirectWriter for the blocks two parts share.
    common::DirectWriter finals_out(finals->fd(), first ? 0 : fh.size() + before.finals);
    common::DirectWriter summary_out(summary->fd(), first ? 0 : sh.size() + before.summary);
    if (first) {
      if (auto w = finals_out.append(fh); !w) return w;
      if (auto w = summary_out.append(sh); !w) return w;
    }
    if (auto w = write_rows(part, mine, finals_out, summary_out); !w) return w;
    if (last) {
      if (auto w = summary_out.append(job::totals_row(sums)); !w) return w;
    }
    if (auto w = finals_out.finish(); !w) return w;
    if (auto w = summary_out.finish(); !w) return w;
  }
  // Each writer syncs its own descriptor: on a network file system only the
  // writer's flush guarantees its bytes reached the server before the rename.
  if (auto s = common::sync_file(*finals); !s) return s;
  if (auto s = common::sync_file(*summary); !s) return s;
  if (auto c = finals->close(); !c) return c;
  return summary->close();
}

}  // namespace

common::Result<void> write_reports(MPI_Comm comm, const std::filesystem::path& output_dir, const SlicePart& part) {
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);

  // Offsets: the ranks' rows follow each other in rank order, so a rank's
  // rows start after the headers and the rows of every lower rank.
  job::ReportSums sums;
  const std::size_t slots = part.tables.opening_balances.size();
  const job::RowBytes mine = job::measure_rows(part.tables, 0, slots, sums, part.first_id);
  std::uint64_t mine_arr[2] = {mine.finals, mine.summary};
  std::uint64_t before_arr[2] = {0, 0};
  MPI_Exscan(mine_arr, before_arr, 2, MPI_UINT64_T, MPI_SUM, comm);
  if (rank == 0) before_arr[0] = before_arr[1] = 0;  // MPI_Exscan leaves rank 0's result undefined
  std::uint64_t all_arr[5] = {sums.deposits, sums.withdrawals, sums.count, sums.ending, mine.finals + mine.summary};
  sum(comm, all_arr);
  const job::ReportSums all{all_arr[0], all_arr[1], all_arr[2], all_arr[3]};
  const std::uint64_t report_bytes = job::FINAL_BALANCES_HEADER.size() + job::SUMMARY_REPORT_HEADER.size() +
                                     all_arr[4] + job::totals_row(all).size();

  // Rank 0 decides whether the reports fit, then owns both temporary files
  // (removed by their destructors unless committed) and tells the others
  // their names.
  std::optional<common::AtomicFile> finals, summary;
  std::string names;
  common::Result<void> created;
  if (rank == 0) created = job::check_room(output_dir, report_bytes);
  if (rank == 0 && created) {
    auto f = common::AtomicFile::create(output_dir / job::FINAL_BALANCES_CSV);
    auto s = f ? common::AtomicFile::create(output_dir / job::SUMMARY_REPORT_CSV) : std::unexpected(f.error());
    // Both are temporary files (whatever sits at a report's name is
    // replaced), so every rank can write its slice at its own offsets.
    if (!f || !s) {
      created = std::unexpected(f ? s.error() : f.error());
    } else {
      names = f->temp_path().string() + '\0' + s->temp_path().string();
      finals.emplace(std::move(*f));
      summary.emplace(std::move(*s));
    }
  }
  if (auto ok = agree(comm, created); !ok) return ok;
  broadcast(comm, names, 0);
  const std::filesystem::path finals_tmp = names.substr(0, names.find('\0'));
  const std::filesystem::path summary_tmp = names.substr(names.find('\0') + 1);

  auto written = open_and_write(finals_tmp, summary_tmp, part, {before_arr[0], before_arr[1]}, mine, all,
                                rank == 0, rank == size - 1);
  if (auto ok = agree(comm, written); !ok) return ok;

  // Every part is in place and synced: rank 0 swaps both reports in as one
  // commit, which a later run finishes if rank 0 dies during it. A report
  // path that is a symbolic link is replaced, not followed.
  common::Result<void> committed;
  if (rank == 0) {
    common::AtomicFile* both[] = {&*finals, &*summary};
    committed = common::commit_together(both);
  }
  return agree(comm, committed);
}

}  // namespace mpi
