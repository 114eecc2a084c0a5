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

// This rank's bytes of one report, in order: the first `head` are kept for
// the rank that writes the block they fall in, the rest go to the writer.
struct PartOut {
  common::DirectWriter& writer;
  std::uint64_t head = 0;
  std::string kept;

  common::Result<void> append(std::string_view bytes) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(head - kept.size(), bytes.size()));
    kept.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    return bytes.empty() ? common::Result<void>() : writer.append(bytes);
  }
};

// Collective: hands `head`, the bytes this rank kept of one report, to the
// rank that writes the block they fall in, and returns the heads the ranks
// after this one handed to it, in rank order: the bytes from the end of its
// part to the end of its last block.
std::string swap_heads(MPI_Comm comm, std::span<const EdgeRange> ranges, std::string head) {
  const int size = static_cast<int>(ranges.size());
  const int rank = rank_of(comm);
  std::vector<int> send_counts(ranges.size()), recv_counts(ranges.size()), send_at(ranges.size()),
      recv_at(ranges.size());
  int received = 0;
  for (int r = 0; r < size; ++r) {
    const EdgeRange& range = ranges[static_cast<std::size_t>(r)];
    const auto length = static_cast<int>(range.head_end() - range.begin);
    if (length == 0) continue;
    const int to = writer_of(ranges, range.begin);
    if (r == rank) send_counts[static_cast<std::size_t>(to)] = length;
    if (to == rank) {
      recv_counts[static_cast<std::size_t>(r)] = length;
      recv_at[static_cast<std::size_t>(r)] = received;
      received += length;
    }
  }
  // A rank whose writing failed still takes part, with a head of the length
  // the others expect; the job fails anyway.
  head.resize(static_cast<std::size_t>(ranges[static_cast<std::size_t>(rank)].head_end() -
                                       ranges[static_cast<std::size_t>(rank)].begin));
  std::string tail(static_cast<std::size_t>(received), '\0');
  MPI_Alltoallv(head.data(), send_counts.data(), send_at.data(), MPI_CHAR, tail.data(), recv_counts.data(),
                recv_at.data(), MPI_CHAR, comm);
  return tail;
}

// The slice's rows, handed to this rank's parts. Their lengths must be the
// ones measured, at which the next rank's rows start.
common::Result<void> write_rows(const SlicePart& part, const job::RowBytes& measured, PartOut& finals,
                                PartOut& summary) {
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

// Where this rank's parts of both reports lie, among every rank's.
struct PartRanges {
  std::vector<EdgeRange> finals, summary;
};

// This rank's part of both reports: the headers first on rank 0, then its
// rows, then the totals row on the last rank.
common::Result<void> write_part(const SlicePart& part, const job::RowBytes& mine, const job::ReportSums& sums,
                                bool first, bool last, PartOut& finals, PartOut& summary) {
  if (first) {
    if (auto w = finals.append(job::FINAL_BALANCES_HEADER); !w) return w;
    if (auto w = summary.append(job::SUMMARY_REPORT_HEADER); !w) return w;
  }
  if (auto w = write_rows(part, mine, finals, summary); !w) return w;
  if (last) return summary.append(job::totals_row(sums));
  return {};
}

// Collective (every rank reaches the exchange of heads whatever befalls
// it): writes this rank's blocks of both temporary files.
common::Result<void> open_and_write(MPI_Comm comm, const std::filesystem::path& finals_tmp,
                                    const std::filesystem::path& summary_tmp, const SlicePart& part,
                                    const PartRanges& ranges, const job::RowBytes& mine,
                                    const job::ReportSums& sums) {
  const int rank = rank_of(comm);
  const auto at = static_cast<std::size_t>(rank);
  // No O_CREAT: the files are rank 0's, and a rank must never create one of
  // its own where rank 0's is missing.
  auto finals = common::open_file(finals_tmp, O_WRONLY | O_CLOEXEC);
  auto summary = finals ? common::open_file(summary_tmp, O_WRONLY | O_CLOEXEC) : std::unexpected(finals.error());
  common::Result<void> written = summary ? common::Result<void>() : std::unexpected(summary.error());
  {
    // Each rank's blocks go direct where the file system allows it, like a
    // single process's reports; they start at a block boundary, so only the
    // file's last block goes through the page cache. Without both files the
    // writers have no descriptor and are given nothing.
    common::DirectWriter finals_out(written ? finals->fd() : -1, ranges.finals[at].write_begin);
    common::DirectWriter summary_out(written ? summary->fd() : -1, ranges.summary[at].write_begin);
    PartOut finals_part{finals_out, ranges.finals[at].head_end() - ranges.finals[at].begin, {}};
    PartOut summary_part{summary_out, ranges.summary[at].head_end() - ranges.summary[at].begin, {}};
    if (written) {
      written = write_part(part, mine, sums, rank == 0, rank == size_of(comm) - 1, finals_part, summary_part);
    }
    const std::string finals_tail = swap_heads(comm, ranges.finals, std::move(finals_part.kept));
    const std::string summary_tail = swap_heads(comm, ranges.summary, std::move(summary_part.kept));
    if (!written) return written;
    if (auto w = finals_out.append(finals_tail); !w) return w;
    if (auto w = summary_out.append(summary_tail); !w) return w;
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

std::vector<EdgeRange> edge_ranges(std::span<const std::uint64_t> lengths, std::uint64_t block) {
  const auto up = [block](std::uint64_t at) { return (at + block - 1) / block * block; };
  std::uint64_t total = 0;
  for (const std::uint64_t n : lengths) total += n;
  std::vector<EdgeRange> out(lengths.size());
  std::uint64_t at = 0;
  for (std::size_t r = 0; r < lengths.size(); ++r) {
    EdgeRange& range = out[r];
    range.begin = at;
    range.end = at + lengths[r];
    // The blocks that begin inside the part, up to the end of the file.
    range.write_begin = std::min(up(range.begin), total);
    range.write_end = std::min(up(range.end), total);
    at = range.end;
  }
  return out;
}

int writer_of(std::span<const EdgeRange> ranges, std::uint64_t at) {
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    if (ranges[r].write_begin <= at && at < ranges[r].write_end) return static_cast<int>(r);
  }
  return -1;
}

common::Result<void> write_reports(MPI_Comm comm, const std::filesystem::path& output_dir, const SlicePart& part) {
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);

  job::ReportSums sums;
  const std::size_t slots = part.tables.opening_balances.size();
  const job::RowBytes mine = job::measure_rows(part.tables, 0, slots, sums, part.first_id);
  std::uint64_t all_arr[5] = {sums.deposits, sums.withdrawals, sums.count, sums.ending, mine.finals + mine.summary};
  sum(comm, all_arr);
  const job::ReportSums all{all_arr[0], all_arr[1], all_arr[2], all_arr[3]};
  const std::uint64_t report_bytes = job::FINAL_BALANCES_HEADER.size() + job::SUMMARY_REPORT_HEADER.size() +
                                     all_arr[4] + job::totals_row(all).size();

  // The ranks' parts follow each other in rank order: rank 0's starts with
  // the headers, the last rank's ends with the totals row.
  const bool first = rank == 0, last = rank == size - 1;
  const std::uint64_t lengths[2] = {
      mine.finals + (first ? job::FINAL_BALANCES_HEADER.size() : 0),
      mine.summary + (first ? job::SUMMARY_REPORT_HEADER.size() : 0) + (last ? job::totals_row(all).size() : 0)};
  std::vector<std::uint64_t> every(2 * static_cast<std::size_t>(size));
  MPI_Allgather(lengths, 2, MPI_UINT64_T, every.data(), 2, MPI_UINT64_T, comm);
  std::vector<std::uint64_t> finals_lengths, summary_lengths;
  for (std::size_t r = 0; r < every.size(); r += 2) {
    finals_lengths.push_back(every[r]);
    summary_lengths.push_back(every[r + 1]);
  }
  const PartRanges ranges{edge_ranges(finals_lengths), edge_ranges(summary_lengths)};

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

  auto written = open_and_write(comm, finals_tmp, summary_tmp, part, ranges, mine, all);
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
