// The MPI collectives the distributed job is built from: agreeing on the
// outcome of a phase, and combining per-account tables by account range.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/error.h"
#include "common/zeroed_array.h"

namespace mpi {

// This process's rank in `comm`, and the number of ranks.
[[nodiscard]] int rank_of(MPI_Comm comm);
[[nodiscard]] int size_of(MPI_Comm comm);

// This machine's name, as errors that concern one rank give it.
[[nodiscard]] std::string host_name();

// "rank 2 on host node7": this process, as an error of its own names it.
// Such an error reads "rank 2 on host node7: " and then what one process
// would have said.
[[nodiscard]] std::string this_rank(MPI_Comm comm);

// The account slots [begin, end) whose report rows rank `rank` of `ranks`
// owns: consecutive, nearly equal ranges in rank order, so the ranks' rows in
// rank order are the whole report.
struct Slice {
  std::uint64_t begin = 0, end = 0;
  [[nodiscard]] std::uint64_t size() const { return end - begin; }
};
[[nodiscard]] Slice slice_of(std::uint64_t slots, int rank, int ranks);

// Collective: every rank passes its own outcome of a phase and gets the same
// answer, success only when every rank succeeded, otherwise the error of the
// lowest failed rank (so the message does not depend on timing), opened by
// the name of that rank and its host (this_rank) and by the file the phase
// `concerning` reads, unless the message names it already: "rank 2 on host
// node7: /data/in/transactions.csv: " and what one process would have said.
// Nodes may mount a file system at other places, so the path is the one that
// rank used. An error that an earlier agree() gave on `comm`, passed on by a
// step that agreed inside, keeps the rank it names.
[[nodiscard]] common::Result<void> agree(MPI_Comm comm, const common::Result<void>& local,
                                         const std::filesystem::path& concerning = {});

// The same for a step that also gives a value: only its outcome travels.
template <class T>
[[nodiscard]] common::Result<void> agree_on(MPI_Comm comm, const common::Result<T>& local,
                                            const std::filesystem::path& concerning = {}) {
  return agree(comm, local ? common::Result<void>() : common::Result<void>(std::unexpected(local.error())),
               concerning);
}

// Collective: every rank ends with the bytes `root` passed. Short texts only
// (at most INT_MAX bytes).
void broadcast(MPI_Comm comm, std::string& bytes, int root);

// Collective: the smallest and largest of one value over all ranks.
struct Range {
  std::uint64_t min, max;
};
[[nodiscard]] Range min_max(MPI_Comm comm, std::uint64_t value);

// Collective: the element-wise sum over all ranks, wrapping in 64 bits.
void sum(MPI_Comm comm, std::span<std::uint64_t> values);

// One rank's account tables after the reduce: the wrapped sums over all ranks
// of slots [slice.begin, slice.end), indexed from 0.
struct SliceTables {
  common::ZeroedArray<std::int64_t> deposits, withdrawals, counts;
};

// Collective: reduce-scatters the three tables (each of length `slots` on
// every rank) by account range, so that each rank receives the sums of its
// own slice. Works in pieces of a fixed number of slots over all ranks, so
// the staging memory does not grow with the number of ranks or of slots.
[[nodiscard]] common::Result<SliceTables> reduce_scatter(MPI_Comm comm, std::uint64_t slots,
                                                         std::span<const std::int64_t> deposits,
                                                         std::span<const std::int64_t> withdrawals,
                                                         std::span<const std::int64_t> counts);

}  // namespace mpi
