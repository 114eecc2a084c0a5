#include "job/plan.h"

#include "job/job.h"

namespace job {

common::Result<ChunkPlan> plan_chunks(const std::filesystem::path& path, std::size_t n, Share share) {
  auto all = chunk_starts(path, n * share.ranks);
  if (!all) return std::unexpected(all.error());
  const std::size_t first = share.rank * n;
  ChunkPlan plan{path, {all->begin() + static_cast<std::ptrdiff_t>(first),
                        all->begin() + static_cast<std::ptrdiff_t>(first + n)},
                 CsvReader::NO_LIMIT};
  if (first + n < all->size()) plan.end = (*all)[first + n];
  return plan;
}

common::Result<CsvReader> chunk_reader(const ChunkPlan& plan, std::size_t k) {
  auto file = open_input_file(plan.path);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t begin = plan.starts[k];
  const std::uint64_t end = k + 1 < plan.starts.size() ? plan.starts[k + 1] : plan.end;
  const std::uint64_t limit = end == CsvReader::NO_LIMIT ? CsvReader::NO_LIMIT : end - begin;
  CsvReader reader(std::move(*file), begin, limit);
  reader.set_name(plan.path.filename().string());
  reader.count_progress();
  return reader;
}

}  // namespace job
