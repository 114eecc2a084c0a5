// The two reports written by every rank into shared temporary files, which
// replace the previous reports in one rename each once every rank is done.
#pragma once

#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error.h"
#include "job/report.h"
#include "mpi/collective.h"

namespace mpi {

// One rank's part of the reports: the tables of its slice, whose index 0 is
// account id `first_id`. Its rows are formatted twice, once to learn their
// length and once to write them at their offsets.
struct SlicePart {
  job::AccountTables tables;
  std::uint64_t first_id = 0;
};

// One rank's part of a report file, [begin, end), and the bytes it writes,
// [write_begin, write_end): the blocks of BLOCK_BYTES that begin inside its
// part, whole, up to the end of the file. On a cluster file system that
// locks whole blocks, two ranks writing into one block would take turns for
// its lock (or, on some, overwrite each other's bytes), so each block has
// one writer: a rank hands the bytes of its part before its first block
// boundary (its head) to the rank that writes the block they fall in, and
// takes the heads of the ranks after it up to the end of its last block.
struct EdgeRange {
  std::uint64_t begin = 0, end = 0;
  std::uint64_t write_begin = 0, write_end = 0;
  // The bytes of the part the rank hands on: [begin, head_end).
  [[nodiscard]] std::uint64_t head_end() const { return std::max(begin, std::min(write_begin, end)); }
};
inline constexpr std::uint64_t BLOCK_BYTES = 4096;

// The ranges of parts that follow each other in rank order from offset 0,
// part r `lengths[r]` bytes long, for blocks of `block` bytes. The write
// ranges cover the file once, in rank order.
[[nodiscard]] std::vector<EdgeRange> edge_ranges(std::span<const std::uint64_t> lengths,
                                                 std::uint64_t block = BLOCK_BYTES);

// The rank whose write range holds byte `at` of the file.
[[nodiscard]] int writer_of(std::span<const EdgeRange> ranges, std::uint64_t at);

// Collective: writes final_balances.csv and summary_report.csv into
// `output_dir` (which exists), each rank its own rows at the offsets of an
// exclusive scan of the ranks' byte lengths, rank 0 the headers and the last
// rank the totals row, every block by one rank (see EdgeRange). Rank 0 refuses reports that would not fit in the free
// space (job::check_room) before any file exists, creates the temporary
// files and, when every rank has written and synced its part, commits them
// over the reports as job::write_outputs does (common::commit_together); any
// failure on any rank leaves the previous reports as they were and removes
// the temporary files. Returns the same outcome on every rank.
// REQUIRES: rank 0 holds the output directory's lock.
[[nodiscard]] common::Result<void> write_reports(MPI_Comm comm, const std::filesystem::path& output_dir,
                                                 const SlicePart& part);

}  // namespace mpi
