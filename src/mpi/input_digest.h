// Proof that every rank reads the same inputs: a rank on a node with its own
// copy of the input directory (a stale copy, a file replaced mid-run) would
// otherwise add its share of other bytes into the reports and exit 0.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace mpi {

// A hash of what the ranks read in common: the sizes of balances.csv and
// transactions.csv, balances.csv's first DIGEST_HEAD bytes (its header), and
// DIGEST_EDGE bytes either side of every point where `ranks` ranks cut
// balances.csv and where `ranks` * `chunks` chunks cut transactions.csv. Any
// rank computes the same value from the same bytes. Fails with the error of
// a file that cannot be read.
inline constexpr std::size_t DIGEST_HEAD = 4096;
inline constexpr std::size_t DIGEST_EDGE = 512;
[[nodiscard]] common::Result<std::uint64_t> input_digest(const std::filesystem::path& input_dir, std::size_t ranks,
                                                         std::size_t chunks);

// Collective: compares every rank's input_digest and refuses a divergent
// copy with one error naming the host and rank that read it. The copy most
// ranks read is taken as the job's (on a tie, rank 0's). Returns the same
// outcome on every rank.
[[nodiscard]] common::Result<void> check_same_inputs(MPI_Comm comm, const std::filesystem::path& input_dir,
                                                     std::size_t chunks);

}  // namespace mpi
