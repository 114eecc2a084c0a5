// tallyvex-core-mpi: the `bench` command of tallyvex-core over the ranks of
// an MPI job (mpirun, mpiexec, srun). Every rank parses the same command line
// and so reaches the same decision; rank 0 alone prints, and every rank exits
// with the job's one outcome.
#include <mpi.h>

#include <cstdlib>
#include <iostream>
#include <optional>

#include "common/error.h"
#include "main/cli.h"
#include "mpi/collective.h"
#include "mpi/mpi_job.h"

namespace {

int run(int argc, char** argv, bool speaks) {
  const auto parsed = cli::parse(argc, argv, cli::Program{"tallyvex-core-mpi", true});
  if (!parsed) {
    if (speaks) (parsed.error().to_stderr ? std::cerr : std::cout) << parsed.error().text << std::flush;
    return parsed.error().status;
  }
  // The ranks write slices of the reports, so no rank sees their whole
  // bytes to digest: the record is the single-process command's.
  if (!parsed->summary.empty()) {
    if (speaks) std::cerr << "Error: --summary is written by tallyvex-core bench only\n" << std::flush;
    return cli::STATUS_FAILED;
  }
  const mpi::BenchArgs args{parsed->input_dir, parsed->output_dir, parsed->backend,
                            job::RunOptions{cli::chosen_threads(*parsed), parsed->strict, parsed->adapter}};
  int ranks = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  common::Result<void> result;
  if (auto lone = mpi::lone_world_error(ranks, [](const char* name) { return std::getenv(name); })) {
    // Under srun every task says this: the host tells them apart.
    lone->message = mpi::this_rank(MPI_COMM_WORLD) + ": " + lone->message;
    result = std::unexpected(std::move(*lone));
  } else {
    result = mpi::run(MPI_COMM_WORLD, args);
  }
  if (!result) {
    if (speaks) {
      std::cout << std::flush;
      std::cerr << "Error: " << common::render(result.error()) << "\n" << std::flush;
    }
    return cli::STATUS_FAILED;
  }
  return cli::STATUS_OK;
}

}  // namespace

int main(int argc, char** argv) {
  cli::prepare_process();
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  int status = cli::STATUS_FAILED;
  try {
    status = run(argc, argv, rank == 0);
  } catch (...) {
    // Only this rank knows, and the others may be waiting for it in a
    // collective: it says why and ends the whole job.
    // One write, so that lines of ranks failing at once do not interleave.
    std::cout << std::flush;
    std::cerr << ("Error: " + mpi::this_rank(MPI_COMM_WORLD) + ": " +
                  common::render(common::exception_error(std::current_exception())) + "\n")
              << std::flush;
    MPI_Abort(MPI_COMM_WORLD, cli::STATUS_FAILED);
  }
  MPI_Finalize();
  return status;
}
