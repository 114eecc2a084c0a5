// The CUDA tier: the batch job on device 0 through the CUDA driver API.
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

// Aggregates the job's share on device ordinal 0 and prints the read+dispatch
// line to `console`; errors as for run().
[[nodiscard]] common::Result<job::Totals> aggregate(const job::TierJob& job, const common::Console& console,
                                                   const Seams& seams = {});

// The tier as the frame runs it (job::run_job): "cuda", 32-bit device
// counters, and a job without a parsed row writes its reports like any
// other. It runs on device ordinal 0 (the adapter of the run's options is not
// used: CUDA_VISIBLE_DEVICES chooses which GPU is device 0) and prints the
// two timing lines. The driver library, libcuda.so.1, is loaded on the first
// run and stays loaded for the life of the process; the balances are read
// before it is, so a bad balances.csv is reported before the device is
// touched. With no account slots (an empty balances.csv) no device memory is
// allocated: the driver refuses zero-byte requests, and no row can reach the
// device.
//
// Errors: "cuda device 0: ...", "ptx load: ...", "groupby load: ...",
// "alloc: ...", "htod: ...", "launch: ...", "dtoh: ..." with the driver's
// error in its debug form (a refused module has the compiler's log as its
// cause); "producer panicked" caused by the failed chunk's
// error; and the job core's own input and output errors.
[[nodiscard]] job::Tier tier(Seams seams = {});

}  // namespace cuda
