// The one loop that every tier reads its transaction rows with: it reads a
// chunk's records, applies the row rules, counts the rows, and skips the
// records the reader rejects (lenient runs) or ends on them (strict runs).
// The tiers differ only in what they do with a good row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "job/csv_reader.h"
#include "job/plan.h"
#include "job/rows.h"
#include "job/strict.h"
#include "job/tables.h"

namespace job {

// What a chunk's loop read: the good rows handed on, the records skipped
// (lenient runs), and whether the callback stopped the loop early.
struct ChunkRows {
  std::uint64_t rows = 0;
  Skipped skipped;
  bool stopped = false;
};

// The row rules: parse_transaction, and in strict DEVICE runs the refusal
// of account ids that the device tiers' id column cannot hold.
template <bool STRICT, bool DEVICE>
[[nodiscard, gnu::always_inline]] inline RowFault row_fault(const TxnFields& row, std::uint64_t slots,
                                                            Transaction& out) {
  RowFault fault = parse_transaction<STRICT>(row, slots, out);
  if constexpr (STRICT && DEVICE) {
    if (fault == RowFault::none && out.acct >= DEVICE_ACCOUNT_LIMIT) [[unlikely]] {
      fault = RowFault::malformed;
    }
  }
  return fault;
}

namespace detail {
// for_each_row with rules.device fixed at compile time, so that the cpu
// tier's strict loop carries no test for it.
template <bool STRICT, bool DEVICE, class Take>
[[nodiscard]] common::Result<ChunkRows> for_each_row(const ChunkPlan& plan, std::size_t k, const RowRules& rules,
                                                     Take& take) {
  auto reader = chunk_reader(plan, k);
  if (!reader) return std::unexpected(reader.error());
  if constexpr (STRICT) {
    if (rules.fields != 0) reader->expect_fields(rules.fields);
    reader->stop_at_quoted_breaks();
  }
  ChunkRows out;
  Transaction t{};
  TxnFields row;
  // The short lines are taken a window at a time; a row they hold that the
  // rules refuse is left to next_transaction, whose record names it.
  // Its own triple and a copy of N, which stay in registers across the
  // kernels' loops, where the loop's `t` and `rules` would be memory.
  const auto accept = [&, slots = rules.slots](const TxnFields& fields) {
    Transaction taken;
    if (row_fault<STRICT, DEVICE>(fields, slots, taken) != RowFault::none) [[unlikely]] return false;
    if (!take(static_cast<const Transaction&>(taken))) [[unlikely]] {
      out.stopped = true;
      return false;
    }
    return true;
  };
  for (;;) {
    out.rows += reader->take_short_transactions(accept);
    if (out.stopped) [[unlikely]] return out;
    const CsvStatus st = reader->template next_transaction<STRICT>(row);
    if (st == CsvStatus::record) [[likely]] {
      const RowFault fault = row_fault<STRICT, DEVICE>(row, rules.slots, t);
      if (fault != RowFault::none) [[unlikely]] return std::unexpected(row_error(plan.path, *reader, row, fault, rules));
      if (!take(static_cast<const Transaction&>(t))) [[unlikely]] {
        out.stopped = true;
        return out;
      }
      ++out.rows;
      continue;
    }
    if (st == CsvStatus::end) break;
    if (st == CsvStatus::io_error) return std::unexpected(reader->io_error());
    // Rejected records: strict runs refuse them, lenient ones skip them.
    if constexpr (STRICT) return std::unexpected(row_error(plan.path, *reader, row, RowFault::none, rules));
    out.skipped.add(reader->record().start);
  }
  return out;
}
}  // namespace detail

// Reads chunk k of `plan` and hands every good row, in file order, to
// `take(const Transaction&)`, which returns false to stop the loop (the
// row it was given is then not counted). STRICT must equal rules.strict;
// strict runs read every record with rules.fields fields (when not 0) and
// cut records at a line break inside quotes, as every chunking reads them.
// Fails with the chunk's read error, or with row_error for the first row
// the rules refuse (and, when STRICT, the first record the reader rejects).
template <bool STRICT, class Take>
[[nodiscard]] common::Result<ChunkRows> for_each_row(const ChunkPlan& plan, std::size_t k, const RowRules& rules,
                                                     Take&& take) {
  if constexpr (STRICT) {
    if (rules.device) return detail::for_each_row<true, true>(plan, k, rules, take);
  }
  return detail::for_each_row<STRICT, false>(plan, k, rules, take);
}

}  // namespace job
