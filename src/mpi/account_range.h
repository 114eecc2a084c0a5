// The job by account range: each rank holds the opening balances and totals
// of its own slice of the account slots only. Ranks read byte ranges of both
// input files and send what they read to the rank that owns each account, in
// rounds of bounded size, so no rank's memory grows with the whole table.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "job/runner.h"
#include "mpi/collective.h"

namespace mpi {

// Bytes of an input file a rank reads in one round: what it sends to the
// others in that round is bounded by it.
inline constexpr std::uint64_t ROUND_BYTES = std::uint64_t{8} << 20;

// Collective: the opening balances of this rank's slice (slice_of the job's
// slots), each rank reading one line-aligned byte range of balances.csv.
// The number of slots is one more than the largest id any rank read. A file
// that the ranged read cannot decide alone (a record the reader rejects, a
// line break inside quotes, a repeated id, a faulty strict row, an
// unreadable file) is loaded whole by job::load_balances on every rank, so
// that every message is the single process's. Returns the same outcome on
// every rank. `round_bytes` is ROUND_BYTES but in tests.
[[nodiscard]] common::Result<job::RangeBalances> load_range(MPI_Comm comm, const std::filesystem::path& input_dir,
                                                            bool strict, std::uint64_t round_bytes = ROUND_BYTES);

// Collective: the totals of this rank's slice [first_id, first_id + count)
// over the rows of every rank's share of transactions.csv (job.share), read
// in rounds of `round_bytes` per chunk with job.chunks threads; rows and
// skipped records are this rank's own. Sums wrap in 64 bits, or in strict
// runs stop at 2^63, so a total past 2^63 - 1 reads as negative as in one
// process. The error of a failed round is the lowest failed rank's.
[[nodiscard]] common::Result<job::Totals> aggregate_range(MPI_Comm comm, const job::TierJob& job,
                                                          std::uint64_t first_id, std::uint64_t count,
                                                          std::uint64_t round_bytes = ROUND_BYTES);

}  // namespace mpi
