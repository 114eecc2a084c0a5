/*
 * Allocates the zeroed account tables, turning a failed allocation into one shared error text, and
 * formats seconds.
 */
#include "job/tables.h"

#include "common/console.h"

namespace job {

common::Error table_allocation_error(std::uint64_t slots) {
  return {"cannot allocate the account tables for " + std::to_string(slots) + " account slots", {}};
}

common::Result<common::ZeroedArray<std::int64_t>> zeroed_table(std::uint64_t slots) {
  common::ZeroedArray<std::int64_t> table;
  if (!table.allocate(static_cast<std::size_t>(slots))) return std::unexpected(table_allocation_error(slots));
  return table;
}

common::Result<Totals> zeroed_totals(std::uint64_t slots) {
  Totals t;
  // The first table that cannot be made ends the loop, so the caller gets three full tables or the
  // error.
  for (auto* table : {&t.deposits, &t.withdrawals, &t.counts}) {
    auto made = zeroed_table(slots);
    if (!made) return std::unexpected(made.error());
    *table = std::move(*made);
  }
  return t;
}

std::string Stopwatch::seconds_text(double seconds) {
  char buf[64];
  // Copied into a string because `buf` ends with this call.
  return std::string(common::format_seconds(seconds, buf));
}

}  // namespace job
