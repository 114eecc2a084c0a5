// The batch job's input rules, shared by every tier: the digit rule, the
// opening balances, the chunking of transactions.csv and the row rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/zeroed_array.h"
#include "job/csv_reader.h"
#include "job/strict.h"
#include "job/tables.h"

namespace job {

inline constexpr std::string_view BALANCES_CSV = "balances.csv";
inline constexpr std::string_view TRANSACTIONS_CSV = "transactions.csv";

// Opens a job input for reading. Anything but a regular file (a FIFO, a
// device) is refused with "input file {path} is not a regular file", and a
// FIFO is refused without waiting for a writer.
[[nodiscard]] common::Result<common::File> open_input_file(const std::filesystem::path& path);

// Dense table of opening balances indexed by account id; its length N is the
// number of account slots.
using OpeningBalances = common::ZeroedArray<std::int64_t>;

// Reads input_dir/balances.csv into the dense table. Returns the table (N =
// its size, 0 for a header-only or empty file), or the first error: the OS
// error when the file cannot be opened or read, the reader's message for a
// rejected record, or a message naming the line for a row with fewer than 2
// fields or an id whose tables cannot be allocated. Lenient rows are read by
// the digit rule and a repeated id keeps its last balance. With `strict`,
// rows must hold the strict forms (see strict_balances_row), every data row
// must have the header's field count, a balance may be negative, and a
// repeated id is an error naming both lines.
//
// Plain files (no quotes, CR or non-ASCII bytes after the header, no repeated
// id, no fault) are read in `chunks` line-aligned parts at once (0: the job's
// chunk count); anything else is read again in file order by
// load_balances_in_order, which alone decides every message.
[[nodiscard]] common::Result<OpeningBalances> load_balances(const std::filesystem::path& input_dir,
                                                            bool strict = false, std::size_t chunks = 0);

// The same load, one record after another in file order.
[[nodiscard]] common::Result<OpeningBalances> load_balances_in_order(const std::filesystem::path& input_dir,
                                                                     bool strict = false);

// n line-aligned start offsets into the file; chunk k is [start k, start k+1),
// the last chunk runs to the end of the file. REQUIRES: n >= 1.
[[nodiscard]] common::Result<std::vector<std::uint64_t>> chunk_starts(const std::filesystem::path& path,
                                                                      std::size_t n);

// A reader over chunk k alone, on its own file handle; the last chunk reads
// to the end of the file. Fails only when the file cannot be opened.
// REQUIRES: k < starts.size().
[[nodiscard]] common::Result<CsvReader> chunk_reader(const std::filesystem::path& path,
                                                     const std::vector<std::uint64_t>& starts,
                                                     std::size_t k);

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
[[nodiscard]] common::Error row_error(const std::filesystem::path& transactions, const CsvReader& reader,
                                      const TxnFields& row, RowFault fault, const RowRules& rules);

// The line that tells a lenient run's user what it skipped, e.g. "warning:
// skipped 3 rows of transactions.csv (the first at line 17) that --strict
// refuses"; empty when nothing was skipped. Names the line of the first
// skipped record by counting the line feeds before it, so it reads the file
// up to there once.
[[nodiscard]] std::string skipped_warning(const std::filesystem::path& transactions, const Skipped& skipped);

// 1-based line number of byte `offset` of the file: one more than the line
// feeds before it.
[[nodiscard]] common::Result<std::uint64_t> line_at(const std::filesystem::path& path, std::uint64_t offset);

}  // namespace job
