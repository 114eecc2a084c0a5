// The two reports written by every rank into shared temporary files, which
// replace the previous reports in one rename each once every rank is done.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <filesystem>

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

// Collective: writes final_balances.csv and summary_report.csv into
// `output_dir` (which exists), each rank its own rows at the offsets of an
// exclusive scan of the ranks' byte lengths, rank 0 the headers and the last
// rank the totals row. Rank 0 refuses reports that would not fit in the free
// space (job::check_room) before any file exists, creates the temporary
// files and, when every rank has written and synced its part, commits them
// over the reports as job::write_outputs does (common::commit_together); any
// failure on any rank leaves the previous reports as they were and removes
// the temporary files. Returns the same outcome on every rank.
// REQUIRES: rank 0 holds the output directory's lock.
[[nodiscard]] common::Result<void> write_reports(MPI_Comm comm, const std::filesystem::path& output_dir,
                                                 const SlicePart& part);

}  // namespace mpi
