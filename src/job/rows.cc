/*
 * Turns the start offset of a refused or skipped record into a message naming its line, which is
 * looked up only once there is something to report.
 */
#include "job/rows.h"

#include "job/input.h"

namespace job {

std::string skipped_warning(const InputPath& transactions, const Skipped& skipped) {
  // Returning first spares a run without skips the read of the file.
  if (skipped.rows == 0) return {};
  const std::string line = line_text(transactions, skipped.first);
  if (skipped.rows == 1) {
    return "warning: skipped 1 row of transactions.csv (at line " + line + ") that --strict refuses";
  }
  return "warning: skipped " + std::to_string(skipped.rows) + " rows of transactions.csv (the first at line " + line +
         ") that --strict refuses";
}

common::Error row_error(const InputPath& transactions, const CsvReader& reader, const TxnFields& row,
                        RowFault fault, const RowRules& rules) {
  const std::uint64_t start = reader.record().start;
  // `row` and `fault` go unused here: for a record the reader rejected, the strict loop passes
  // RowFault::none.
  if (rules.strict) return strict_row_error(transactions, start, reader.range_end(), rules);
  std::string where = "transactions.csv line " + line_text(transactions, start) + ": ";
  switch (fault) {
    case RowFault::few_fields:
      return {where + "expected 3 fields, found " + std::to_string(row.fields), {}};
    case RowFault::empty_type:
      return {where + "empty transaction type", {}};
    // Lenient parsing yields only out_of_range of these three, e.g. acct 5 with 5 slots.
    case RowFault::out_of_range:
    case RowFault::malformed:
    case RowFault::none:
      break;
  }
  return {where + account_slot_fault(row.acct, rules.slots), {}};
}

}  // namespace job
