// The CUDA tier: the batch job on one CUDA device through the driver API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/console.h"
#include "common/error.h"
#include "job/runner.h"
#include "job/stream.h"
#include "job/tables.h"

namespace cuda {

// The tier's seams: what tests substitute to reach paths that a real job
// hardly takes. A default table is the tier's own behaviour.
struct Seams {
  // Rows per host batch and device upload.
  std::function<std::size_t()> batch_rows = [] { return job::BATCH_ROWS; };
};

// Aggregates the job's share on the device whose ordinal is the job's
// adapter, and prints the device's line and the read+dispatch line to
// `console`; errors as for tier().
[[nodiscard]] common::Result<job::Totals> aggregate(const job::TierJob& job, const common::Console& console,
                                                   const Seams& seams = {});

// The tier as the frame runs it (job::run_job): "cuda", 32-bit device
// counters, and a job without a parsed row writes its reports like any
// other. It runs on the device whose ordinal is the run's adapter (0 unless
// chosen; CUDA_VISIBLE_DEVICES decides which GPUs the ordinals count),
// prints "adapter[N]: NAME (CUDA)" once the device is open, and the two
// timing lines. The parsing starts before the driver does, so the device's
// start-up overlaps the first batches. The driver library, libcuda.so.1, is loaded on the first
// run and stays loaded for the life of the process; the balances are read
// before it is, so a bad balances.csv is reported before the device is
// touched. With no account slots (an empty balances.csv) no device memory is
// allocated: the driver refuses zero-byte requests, and no row can reach the
// device.
//
// Errors: "adapter N out of range" for an ordinal the driver does not have
// (as the gpu tier words it), "cuda device N: ..." (a missing driver function also names
// the driver's version), "ptx load: ...", "groupby load: ...",
// "alloc: ...", "htod: ...", "launch: ...", "dtoh: ..." with the driver's
// error in its debug form (a refused module has the compiler's log as its
// cause); "producer panicked" caused by the failed chunk's
// error; and the job core's own input and output errors.
[[nodiscard]] job::Tier tier(Seams seams = {});

}  // namespace cuda
