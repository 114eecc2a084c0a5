// The batch job over the ranks of an MPI communicator: each rank aggregates
// its share of transactions.csv with its tier, the per-account tables are
// reduce-scattered by account range, and every rank writes its slice of the
// two reports, which then replace the previous ones at once.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/error.h"
#include "job/runner.h"

namespace mpi {

// What `bench` was asked to do, as the command line gives it.
struct BenchArgs {
  std::filesystem::path input_dir, output_dir;
  std::string backend = "cpu";  // a registered tier's name; anything else the cpu tier
  // Chunks are per rank; when unset, the job's own rule for one rank and
  // rank_threads for several (the cpu tier; the device tiers keep the
  // job's rule), the smallest over the ranks, since every rank must cut the
  // file alike.
  job::RunOptions options;
};

// Looks an environment variable up: its value, or null when it is unset.
using Environment = std::function<const char*(const char*)>;

// Whether a world of `ranks` ranks is the job the launcher started. A
// launcher that cannot introduce the tasks to each other (srun without PMI
// support) starts each as a world of its own, and R such runs would each
// write the whole reports unnoticed; the launcher's own task count
// (SLURM_NTASKS, PMI_SIZE, OMPI_COMM_WORLD_SIZE) gives it away. Returns the
// error naming the variable that says more tasks, or nothing.
[[nodiscard]] std::optional<common::Error> lone_world_error(int ranks, const Environment& env);

// The threads a rank of several reads its share with when the command line
// sets none: every CPU it is bound to (`available`, as
// common::available_parallelism gives it), 8 when that is unknown. One
// process stops at 8 chunks because each holds tables of every account; a
// rank by account range holds none per thread, so a rank alone on a 64-core
// node uses all 64.
[[nodiscard]] std::size_t rank_threads(std::optional<std::size_t> available);

// Collective over `comm`: runs the job and returns the same outcome on every
// rank. Rank 0 alone prints to `console` (the tier's own lines and the timing
// line); a failure on any rank ends the job on all of them with the error of
// the lowest failed rank. With one rank this is exactly the tier's own run.
[[nodiscard]] common::Result<void> run(MPI_Comm comm, const BenchArgs& args, const common::Console& console = {});

}  // namespace mpi
