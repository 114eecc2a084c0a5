/*
 * Cuts the transaction file into byte ranges that meet at line boundaries, by searching for a line
 * feed from each evenly spaced offset. plan_chunks has chunk_starts compute the cuts of all ranks
 * and keeps its own share; chunk_reader later reopens the file for one range. Ranks given the same
 * file, n and rank count get the same cuts, so they need not exchange offsets.
 */
#include "job/plan.h"

#include <algorithm>
#include <cstring>

#include "job/input.h"

namespace job {

common::Result<std::uint64_t> line_start_after(const common::File& file, std::uint64_t from, std::uint64_t end) {
  char buf[4096];
  for (std::uint64_t p = from; p < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, end - p));
    auto got = common::pread_full(file, buf, want, p);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (const void* lf = std::memchr(buf, '\n', *got)) {
      return p + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buf) + 1;
    }
    p += *got;
  }
  return end;
}

common::Result<std::vector<std::uint64_t>> chunk_starts(const InputPath& path, std::size_t n) {
  auto file = open_input_file(path);
  if (!file) return std::unexpected(file.error());
  auto size = common::file_size(*file);
  if (!size) return std::unexpected(size.error());
  const std::uint64_t len = *size;
  // With 100 bytes and n = 4 the searches begin at 0, 25, 50 and 75. A line longer than c can give
  // two neighbours the same start, which leaves the earlier chunk empty.
  const std::uint64_t c = len / n;
  std::vector<std::uint64_t> starts(n, len);
  for (std::size_t k = 0; k < n && k * c < len; ++k) {
    auto start = line_start_after(*file, k * c, len);
    if (!start) return std::unexpected(start.error());
    starts[k] = *start;
  }
  return starts;
}

common::Result<ChunkPlan> plan_chunks(const InputPath& path, std::size_t n, Share share) {
  auto all = chunk_starts(path, n * share.ranks);
  if (!all) return std::unexpected(all.error());
  const std::size_t first = share.rank * n;
  ChunkPlan plan{path, {all->begin() + static_cast<std::ptrdiff_t>(first),
                        all->begin() + static_cast<std::ptrdiff_t>(first + n)},
                 CsvReader::NO_LIMIT};
  // Rank 1 of 3 with n = 4 keeps starts 4 to 7 and ends at start 8; the last rank has no next
  // start.
  if (first + n < all->size()) plan.end = (*all)[first + n];
  return plan;
}

common::Result<CsvReader> chunk_reader(const ChunkPlan& plan, std::size_t k) {
  auto file = open_input_file(plan.path);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t begin = plan.starts[k];
  const std::uint64_t end = k + 1 < plan.starts.size() ? plan.starts[k + 1] : plan.end;
  // The limit is a length, not an offset. Starts never decrease, so the subtraction cannot wrap.
  const std::uint64_t limit = end == CsvReader::NO_LIMIT ? CsvReader::NO_LIMIT : end - begin;
  CsvReader reader(std::move(*file), begin, limit);
  reader.set_name(plan.path.filename().string());
  reader.count_progress();
  reader.stop_on(plan.stop);
  return reader;
}

}  // namespace job
