// Which part of transactions.csv a process aggregates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "job/csv_reader.h"
#include "job/input.h"

namespace job {

// A process's share of the transaction file. The file is cut into
// ranks * n line-aligned chunks and rank r takes chunks [r * n, (r + 1) * n),
// so every line after the header belongs to exactly one chunk of one rank.
// A single process is rank 0 of 1.
struct Share {
  std::size_t rank = 0;
  std::size_t ranks = 1;
};

// The chunks of one share: chunk k runs from starts[k] to starts[k + 1], and
// the last one to `end` (NO_LIMIT: the end of the file).
struct ChunkPlan {
  InputPath path;
  std::vector<std::uint64_t> starts;
  std::uint64_t end = CsvReader::NO_LIMIT;
  // Once requested, every chunk's reader stops at its next buffer.
  std::stop_token stop = {};
};

// The offset just past the first line feed in bytes [from, end) of `file`,
// or `end` when there is none before the end of the file.
[[nodiscard]] common::Result<std::uint64_t> line_start_after(const common::File& file, std::uint64_t from,
                                                             std::uint64_t end);

// n line-aligned start offsets into the file; chunk k is [start k, start k+1),
// the last chunk runs to the end of the file. Chunk 0 starts past the first
// line feed, so the header line belongs to no chunk. REQUIRES: n >= 1.
[[nodiscard]] common::Result<std::vector<std::uint64_t>> chunk_starts(const InputPath& path,
                                                                      std::size_t n);

// Cuts `path` for `share` into n chunks. REQUIRES: n >= 1, share.rank < share.ranks.
[[nodiscard]] common::Result<ChunkPlan> plan_chunks(const InputPath& path, std::size_t n,
                                                    Share share = {});

// A reader over chunk k of the plan alone, on its own file handle.
// REQUIRES: k < plan.starts.size().
[[nodiscard]] common::Result<CsvReader> chunk_reader(const ChunkPlan& plan, std::size_t k);

}  // namespace job
