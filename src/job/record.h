// The record of a run that a nightly job keeps: what ran, on what inputs, and
// what it wrote, as a small JSON document.
#pragma once

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/error.h"
#include "job/input.h"
#include "job/runner.h"

namespace job {

// The sizes and SHA-256 digests of a job's two input files.
struct InputDigests {
  common::FileDigest balances;
  common::FileDigest transactions;
};

// Reads balances.csv and transactions.csv of `input_dir` once each, from
// start to end, for their digests. Meant to run on a thread of its own
// beside the job, which reads the same files.
[[nodiscard]] common::Result<InputDigests> digest_inputs(const InputPath& input_dir);

// The inputs' digests for the run's record, read on a thread of their own
// while the job reads the same files; on the calling thread, after the job,
// when no thread can start.
class InputDigester {
 public:
  explicit InputDigester(InputPath input_dir);
  InputDigester(const InputDigester&) = delete;
  InputDigester& operator=(const InputDigester&) = delete;
  // The digests, once read; call once.
  [[nodiscard]] common::Result<InputDigests> take();

 private:
  InputPath input_dir_;
  common::Result<InputDigests> digests_;
  std::jthread thread_;
};

// The record of a finished bench run:
//   {"tool", "version", "command": "bench", "tier", "device" (null on the
//    host), "adapter", "threads", "mode": "strict" | "default",
//    "inputs": {"balances.csv": {"size", "sha256"}, "transactions.csv": ...},
//    "rows": {"added", "skipped"},
//    "seconds": {"balances", "aggregate", "write"},
//    "reports": {"final_balances.csv": {"size", "sha256"},
//                "summary_report.csv": ...}}
// "reports" is null when the run did not digest them (RunOptions).
[[nodiscard]] nlohmann::json run_record(const RunReport& run, const InputDigests& inputs);

// {"size": ..., "sha256": "..."}.
[[nodiscard]] nlohmann::json digest_record(const common::FileDigest& digest);

// Writes `record` (indented, with a final line feed) to `path`, replacing
// whatever file is there only once the new one is complete and synced. A
// character device or FIFO at `path` (/dev/stdout) is written straight
// through. Errors say "cannot write the summary {path}" with the cause.
[[nodiscard]] common::Result<void> write_record(const std::filesystem::path& path, const nlohmann::json& record);

}  // namespace job
