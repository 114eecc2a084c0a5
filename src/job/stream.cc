#include "job/stream.h"

#include "common/parallel.h"
#include "job/job.h"
#include "job/strict.h"

namespace job {

BatchStream::BatchStream(StreamJob job) {
  const std::size_t n = job.plan.starts.size();
  shared_ = std::make_unique<Shared>(std::move(job), n);
  shared_->errors.resize(n);
  shared_->skipped.resize(n);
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
    if (auto d = dispatch(*batch); !d) {
      // Waiting senders fail at once and parsing tasks stop at their next
      // check, so the error is not held up by the rest of the file.
      stop();
      return std::unexpected(d.error());
    }
    recycle(std::move(*batch));
  }
  auto rows = finish();
  if (!rows && !chunk_failure.empty()) return std::unexpected(rows.error().wrap(chunk_failure));
  return rows;
}

common::Result<void> check_device_slots(std::uint64_t slots) {
  if (slots <= DEVICE_ACCOUNT_LIMIT) return {};
  return common::fail(std::to_string(slots) + " account slots are more than the device tiers hold: account ids " +
                      "must be below " + std::to_string(DEVICE_ACCOUNT_LIMIT));
}

Skipped BatchStream::skipped() const {
  Skipped all;
  for (const Skipped& s : shared_->skipped) all.add(s);
  return all;
}

common::Result<std::uint64_t> BatchStream::finish() {
  if (producer_.joinable()) producer_.join();
  if (shared_->failure) return std::unexpected(*shared_->failure);
  for (auto& e : shared_->errors) {
    if (e) return std::unexpected(*e);
  }
  return shared_->rows.load();
}

template <bool STRICT>
void BatchStream::produce_chunk(Shared& shared, std::size_t k) {
  const StreamJob& job = shared.job;
  auto reader = chunk_reader(job.plan, k);
  if (!reader) {
    shared.errors[k] = reader.error();
    return;
  }
  const RowRules rules{job.slots, STRICT, job.fields, true};
  if constexpr (STRICT) {
    if (job.fields != 0) reader->expect_fields(job.fields);
    reader->stop_at_quoted_breaks();
  }
  ColumnBatch batch = fresh_batch(shared);
  std::uint64_t rows = 0;
  bool gone = false;  // the consumer has gone; nothing more will be read
  Transaction t{};
  TxnFields row;
  // The row rules, and in strict runs the refusal of values that the 32-bit
  // columns cannot hold rather than cut them.
  const auto fault_of = [&](const TxnFields& fields) {
    RowFault fault = parse_transaction<STRICT>(fields, job.slots, t);
    if constexpr (STRICT) {
      if (fault == RowFault::none && (static_cast<std::uint64_t>(t.amt) >= DEVICE_AMOUNT_LIMIT ||
                                      t.acct >= DEVICE_ACCOUNT_LIMIT)) [[unlikely]] {
        fault = RowFault::malformed;
      }
    }
    return fault;
  };
  // Adds the good row in `t`; false once the producer must stop.
  const auto append = [&] {
    batch.acct.push_back(static_cast<std::uint32_t>(t.acct) | (t.is_dep ? DEPOSIT_FLAG : 0));
    batch.amt.push_back(static_cast<std::uint32_t>(t.amt));
    ++rows;
    if (batch.size() == job.batch_rows) {
      if (shared.cancelled.load(std::memory_order_relaxed) || !shared.queue.send(batch)) {
        gone = true;
      } else {
        batch = fresh_batch(shared);
      }
    } else if ((rows & 0xFFFF) == 0 && shared.cancelled.load(std::memory_order_relaxed)) {
      gone = true;
    }
    return !gone;
  };
  // A short row the rules refuse is left to next_transaction, whose record
  // names it.
  const auto accept = [&](const TxnFields& fields) { return fault_of(fields) == RowFault::none && append(); };
  for (;;) {
    (void)reader->take_short_transactions(accept);
    if (gone) return;
    const CsvStatus st = reader->template next_transaction<STRICT>(row);
    if (st == CsvStatus::end) break;
    if (st == CsvStatus::io_error) {
      shared.errors[k] = reader->io_error();
      return;
    }
    if (st != CsvStatus::record) {
      if constexpr (STRICT) {
        shared.errors[k] = row_error(job.plan.path, *reader, row, RowFault::none, rules);
        return;
      } else {
        // Skipped; the run says how many once it is done.
        shared.skipped[k].add(reader->record().start);
        continue;
      }
    }
    if (const RowFault fault = fault_of(row); fault != RowFault::none) [[unlikely]] {
      shared.errors[k] = row_error(job.plan.path, *reader, row, fault, rules);
      return;
    }
    if (!append()) return;
  }
  if (batch.size() > 0) (void)shared.queue.send(batch);
  shared.rows.fetch_add(rows);
}

}  // namespace job
