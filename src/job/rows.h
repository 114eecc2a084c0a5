// The row rules of transactions.csv: what a record the reader accepted
// means to the job, and the messages for the rows the job refuses or skips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "job/input.h"
#include "job/csv_reader.h"
#include "job/strict.h"
#include "job/tables.h"

namespace job {

struct Transaction {
  std::uint64_t acct;
  std::int64_t amt;
  bool is_dep;
};

// Rows the reader accepts but the job cannot aggregate. Every tier ends the
// job on them rather than guess or write outside the account tables. Strict
// runs also end on `malformed` rows (an account id or amount that is not a
// 63-bit digit string, a kind that starts with neither D nor W) and on
// records the reader rejects, which lenient runs skip.
enum class RowFault { none, few_fields, empty_type, out_of_range, malformed };

// Applies the row rules to a record the reader accepted (see
// CsvReader::next_transaction, called with the same STRICT) and, when they
// hold, gives its triple. `slots` is N, the number of account slots.
template <bool STRICT = false>
[[nodiscard]] inline RowFault parse_transaction(const TxnFields& row, std::uint64_t slots, Transaction& out) {
  if (row.fields < 3) [[unlikely]] return RowFault::few_fields;
  if (row.kind < 0) [[unlikely]] return RowFault::empty_type;
  if constexpr (STRICT) {
    if (row.fault | ((row.kind != 'D') & (row.kind != 'W'))) [[unlikely]] return RowFault::malformed;
  }
  if (row.acct >= slots) [[unlikely]] return RowFault::out_of_range;
  out.acct = row.acct;
  out.amt = static_cast<std::int64_t>(row.amt);
  out.is_dep = row.kind == 'D';
  return RowFault::none;
}

// The message for the faulty row that `reader` returned last (with `row`
// and `fault` as parse_transaction left them): lenient runs name the fault
// found, strict runs the first fault of the row (strict_row_error). Counts
// the line feeds before the row to name its line, so it reads the file
// again (only ever on this error path).
[[nodiscard]] common::Error row_error(const InputPath& transactions, const CsvReader& reader,
                                      const TxnFields& row, RowFault fault, const RowRules& rules);

// The line that tells a lenient run's user what it skipped, e.g. "warning:
// skipped 3 rows of transactions.csv (the first at line 17) that --strict
// refuses"; empty when nothing was skipped. Names the line of the first
// skipped record by counting the line feeds before it, so it reads the file
// up to there once.
[[nodiscard]] std::string skipped_warning(const InputPath& transactions, const Skipped& skipped);

}  // namespace job
