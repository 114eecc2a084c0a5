// Column batches and the producer side shared by the streaming tiers (GPU and
// CUDA): chunk tasks parse in parallel and hand batches through a bounded
// queue to the calling thread, which alone talks to the device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/queue.h"
#include "job/plan.h"
#include "job/tables.h"

namespace job {

inline constexpr std::size_t BATCH_ROWS = 8'000'000;

// Marks a deposit in a ColumnBatch's account column. The device tiers give
// accounts at most 2^31 slots (see check_device_slots), so an id leaves the
// top bit free, and a row travels as two words instead of three.
inline constexpr std::uint32_t DEPOSIT_FLAG = std::uint32_t{1} << 31;

// Rows of one chunk in file order, as 32-bit columns: the account id with
// DEPOSIT_FLAG set for a deposit, and the low 32 bits of the parsed amount
// (the high bits go to the stream's HighParts).
struct ColumnBatch {
  std::vector<std::uint32_t> acct;
  std::vector<std::uint32_t> amt;

  void clear() {
    acct.clear();
    amt.clear();
  }
  void reserve(std::size_t rows) {
    acct.reserve(rows);
    amt.reserve(rows);
  }
  [[nodiscard]] std::size_t size() const { return acct.size(); }
};

// The high 32 bits of the amounts that need more than 32, summed per account
// and side: the device adds every amount's low 32 bits into its 64-bit
// totals, and these sums, times 2^32, are added to them once they are read
// back. Amounts of 2^32 cents and more are rare, so they cost a map entry
// here rather than a third column (4 bytes more per row) on every upload.
struct HighParts {
  // Keyed by the id word of ColumnBatch::acct (the id with DEPOSIT_FLAG for
  // deposits); the sums wrap like the job's 64-bit arithmetic.
  std::unordered_map<std::uint32_t, std::uint64_t> sums;

  void add(std::uint32_t id_word, std::uint64_t high) { sums[id_word] += high; }
  void add(const HighParts& other) {
    for (const auto& [id_word, high] : other.sums) add(id_word, high);
  }
};

// Completes the device's totals, read back into `totals`' tables, with the
// high parts: each entry adds high * 2^32 to its account's deposits or
// withdrawals, wrapping in 64 bits as the cpu tier's sums do; in strict
// runs an exact sum of 2^63 or more stops at 2^63, as the cpu tier's strict
// sums do, so that the report check refuses it with the same message.
// REQUIRES: every id in `high` below the tables' length.
void add_high_parts(Totals& totals, const HighParts& high, bool strict);

struct StreamJob {
  ChunkPlan plan;                     // the chunks to parse; one task each
  std::uint64_t slots = 0;            // N: rows naming another account fail their chunk
  std::size_t batch_rows = BATCH_ROWS;
  // Strict input: malformed rows, and values past the 32-bit columns, fail
  // their chunk instead of being read leniently. `fields` is the file-wide
  // field count (check_transactions_head).
  bool strict = false;
  std::size_t fields = 0;
};

// The device tiers index accounts with signed 32-bit values, so the balances
// may give them at most DEVICE_ACCOUNT_LIMIT (2^31) account slots; a larger
// N is refused before anything is allocated.
[[nodiscard]] common::Result<void> check_device_slots(std::uint64_t slots);

// Starts one producer thread that runs a task per chunk; the tasks parse
// their chunks and send every full batch, and the last partial batch of each
// chunk, into a queue of capacity n. The owner is the consumer.
//
// Thread safety: next(), stop() and finish() are for the owning thread only.
class BatchStream {
 public:
  explicit BatchStream(StreamJob job);
  BatchStream(const BatchStream&) = delete;
  BatchStream& operator=(const BatchStream&) = delete;
  // Stops the tasks at their next batch boundary and joins the producer.
  ~BatchStream();

  // The next batch, or nullopt once every task has finished and sent all.
  [[nodiscard]] std::optional<ColumnBatch> next();

  // Hands a consumed batch back so a chunk task can fill it again instead of
  // allocating (and faulting in) a fresh 96 MB batch.
  void recycle(ColumnBatch&& batch);

  // The consumer gives up: waiting senders fail at once, and the tasks stop
  // parsing soon after, without sending more.
  void stop();

  // Joins the producer. Returns the number of parsed rows or, when a chunk
  // task failed, the error of the lowest failed chunk.
  [[nodiscard]] common::Result<std::uint64_t> finish();

  // The records the chunk tasks skipped (lenient runs). REQUIRES: finish()
  // (or consume()) has returned.
  [[nodiscard]] Skipped skipped() const;

  // The high parts of every chunk's amounts, and in strict runs the sum of
  // all amounts (Totals::amounts). REQUIRES: as skipped().
  [[nodiscard]] HighParts high_parts() const;
  [[nodiscard]] AmountSum amounts() const;

  // The consumer's whole loop: hands each batch to `dispatch`, then back for
  // refilling, until the stream ends; returns finish(), whose chunk error is
  // wrapped by `chunk_failure` when that is not empty. When `dispatch`
  // fails, the tasks are stopped and its error is returned as it is, at
  // once, without waiting for the rest of the file to be parsed (the
  // destructor joins the producer).
  [[nodiscard]] common::Result<std::uint64_t> consume(
      const std::function<common::Result<void>(const ColumnBatch&)>& dispatch, const std::string& chunk_failure = {});

 private:
  struct Shared {
    StreamJob job;
    common::BoundedQueue<ColumnBatch> queue;
    std::atomic<std::uint64_t> rows{0};
    std::atomic<bool> cancelled{false};
    std::vector<std::optional<common::Error>> errors;
    std::vector<Skipped> skipped;  // per chunk
    std::vector<HighParts> high;   // per chunk
    std::vector<AmountSum> amounts;  // per chunk, strict runs
    std::optional<common::Error> failure;  // of the stream itself: no thread, no memory
    std::mutex spare_mu;
    std::vector<ColumnBatch> spare;  // consumed batches, ready to be filled again
    Shared(StreamJob s, std::size_t capacity) : job(std::move(s)), queue(capacity) {}
  };
  template <bool STRICT>
  static void produce_chunk(Shared& shared, std::size_t k);
  static ColumnBatch fresh_batch(Shared& shared);

  std::unique_ptr<Shared> shared_;
  std::jthread producer_;
};

}  // namespace job
