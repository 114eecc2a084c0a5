/*
 * Parses the transaction chunks on a producer thread, which spreads them over parallel tasks, and
 * passes the rows to the consumer in column batches through a queue. Used batches go back to a
 * spare list that the tasks draw from. Amounts travel as their low 32 bits, while the higher bits
 * are summed per chunk and added to the totals by add_high_parts. Errors and counts are kept per
 * chunk, and finish() joins the producer before reading them.
 */
#include "job/stream.h"

#include "common/parallel.h"
#include "job/row_loop.h"
#include "job/strict.h"

namespace job {

BatchStream::BatchStream(StreamJob job) {
  const std::size_t n = job.plan.starts.size();
  shared_ = std::make_unique<Shared>(std::move(job), n);
  // Sized before the producer starts: each task writes only the elements at its own chunk index,
  // so these vectors need no lock.
  shared_->errors.resize(n);
  shared_->skipped.resize(n);
  shared_->high.resize(n);
  shared_->amounts.resize(n);
  const auto produce = [s = shared_.get(), n] {
    try {
      (void)common::parallel_map<int>(n, [s](std::size_t k) {
        if (s->job.strict) {
          produce_chunk<true>(*s, k);
        } else {
          produce_chunk<false>(*s, k);
        }
        return 0;
      });
    } catch (...) {
      // A batch that could not be allocated: the stream ends with that
      // error, ahead of any chunk's.
      s->failure = common::exception_error(std::current_exception());
    }
    // Reached after a failure too, since next() would otherwise wait for batches that never come.
    s->queue.close_sending();
  };
  if (auto started = common::try_thread(produce)) {
    producer_ = std::move(*started);
  } else {
    shared_->failure = common::Error{"cannot start a thread to parse the transactions", {}};
    shared_->queue.close_sending();
  }
}

BatchStream::~BatchStream() {
  if (producer_.joinable()) {
    // Comes before the join, so that a producer waiting in send() is released and can end.
    stop();
    producer_.join();
  }
}

std::optional<ColumnBatch> BatchStream::next() { return shared_->queue.receive(); }

void BatchStream::recycle(ColumnBatch&& batch) {
  batch.clear();
  std::lock_guard lock(shared_->spare_mu);
  shared_->spare.push_back(std::move(batch));
}

ColumnBatch BatchStream::fresh_batch(Shared& shared) {
  {
    // The lock ends with this block, so a new batch is allocated without holding up other tasks.
    std::lock_guard lock(shared.spare_mu);
    if (!shared.spare.empty()) {
      ColumnBatch batch = std::move(shared.spare.back());
      shared.spare.pop_back();
      return batch;
    }
  }
  ColumnBatch batch;
  batch.reserve(shared.job.batch_rows);
  return batch;
}

void BatchStream::stop() {
  shared_->cancelled.store(true, std::memory_order_relaxed);
  shared_->queue.close_receiving();
}

common::Result<std::uint64_t> BatchStream::consume(
    const std::function<common::Result<void>(const ColumnBatch&)>& dispatch, const std::string& chunk_failure) {
  while (auto batch = next()) {
    if (shared_->job.plan.stop.stop_requested()) [[unlikely]] {
      stop();
      return common::fail(std::string(CsvReader::STOPPED_TEXT));
    }
    if (auto d = dispatch(*batch); !d) {
      // Waiting senders fail at once and parsing tasks stop at their next
      // check, so the error is not held up by the rest of the file.
      stop();
      return std::unexpected(d.error());
    }
    recycle(std::move(*batch));
  }
  // An empty next() means either the end or a failure; finish() tells which.
  auto rows = finish();
  if (!rows && !chunk_failure.empty()) return std::unexpected(rows.error().wrap(chunk_failure));
  return rows;
}

common::Result<void> check_device_slots(std::uint64_t slots) {
  if (slots <= DEVICE_ACCOUNT_LIMIT) return {};
  return common::fail(std::to_string(slots) + " account slots are more than the device tiers hold: account ids " +
                      "must be below " + std::to_string(DEVICE_ACCOUNT_LIMIT));
}

// This and the two sums below read plain per-chunk data, so call them only once finish() has
// joined the producer.
Skipped BatchStream::skipped() const {
  Skipped all;
  for (const Skipped& s : shared_->skipped) all.add(s);
  return all;
}

HighParts BatchStream::high_parts() const {
  HighParts all;
  for (const HighParts& h : shared_->high) all.add(h);
  return all;
}

AmountSum BatchStream::amounts() const {
  AmountSum all;
  for (const AmountSum& a : shared_->amounts) all.add(a);
  return all;
}

void add_high_parts(Totals& totals, const HighParts& high, bool strict) {
  __extension__ typedef unsigned __int128 Wide;
  constexpr Wide LIMIT = std::uint64_t{1} << 63;
  for (const auto& [id_word, sum] : high.sums) {
    const std::size_t a = id_word & ~DEPOSIT_FLAG;
    std::int64_t& total = (id_word & DEPOSIT_FLAG) != 0 ? totals.deposits[a] : totals.withdrawals[a];
    // For one amount of 5 * 2^32 + 7, the total holds 7 and the sum 5, giving 21474836487. The
    // total is widened as unsigned, so a low sum past 2^63 is not sign-extended.
    const Wide exact = Wide{static_cast<std::uint64_t>(total)} + (Wide{sum} << 32);
    // A strict sum past 2^63 is held at 2^63, which reads as a negative total; wrapped, 2^64 + 5
    // would pass for 5.
    total = static_cast<std::int64_t>(static_cast<std::uint64_t>(strict && exact > LIMIT ? LIMIT : exact));
  }
}

common::Result<std::uint64_t> BatchStream::finish() {
  if (producer_.joinable()) producer_.join();
  if (shared_->failure) return std::unexpected(*shared_->failure);
  // Goes in chunk order, so the reported error does not depend on which task failed first.
  for (auto& e : shared_->errors) {
    if (e) return std::unexpected(*e);
  }
  return shared_->rows.load();
}

template <bool STRICT>
void BatchStream::produce_chunk(Shared& shared, std::size_t k) {
  const StreamJob& job = shared.job;
  // Strict runs also refuse account ids that the id column cannot hold
  // rather than cut them.
  const RowRules rules{job.slots, STRICT, job.fields, true};
  ColumnBatch batch = fresh_batch(shared);
  HighParts& high = shared.high[k];
  AmountSum& amounts = shared.amounts[k];
  // Adds a good row; false once the consumer has gone and nothing more
  // will be read.
  const auto append = [&](const Transaction& t) {
    const std::uint32_t id_word = static_cast<std::uint32_t>(t.acct) | (t.is_dep ? DEPOSIT_FLAG : 0);
    const auto amount = static_cast<std::uint64_t>(t.amt);
    batch.acct.push_back(id_word);
    batch.amt.push_back(static_cast<std::uint32_t>(amount));
    if (amount >> 32 != 0) [[unlikely]] high.add(id_word, amount >> 32);
    if constexpr (STRICT) amounts.add(amount);
    if (batch.size() == job.batch_rows) {
      if (shared.cancelled.load(std::memory_order_relaxed) || !shared.queue.send(batch)) return false;
      // The full batch now belongs to the queue, so the next row needs another.
      batch = fresh_batch(shared);
    } else if ((batch.size() & 0xFFFF) == 0 && shared.cancelled.load(std::memory_order_relaxed)) {
      return false;
    }
    return true;
  };
  auto rows = for_each_row<STRICT>(job.plan, k, rules, append);
  if (!rows) {
    shared.errors[k] = rows.error();
    return;
  }
  if (rows->stopped) return;
  shared.skipped[k] = rows->skipped;
  if (batch.size() > 0) (void)shared.queue.send(batch);
  shared.rows.fetch_add(rows->rows);
}

}  // namespace job
