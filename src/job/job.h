// The batch job's input rules, shared by every tier: the digit rule, the
// opening balances, the chunking of transactions.csv and the row rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/zeroed_array.h"
#include "job/csv_reader.h"

namespace job {

inline constexpr std::string_view BALANCES_CSV = "balances.csv";
inline constexpr std::string_view TRANSACTIONS_CSV = "transactions.csv";

// The one number rule of both input files: v = v * 10 + (b - '0') per byte,
// in wrapping unsigned 64-bit arithmetic, with no validation at all.
[[nodiscard]] inline std::uint64_t parse_digits(std::string_view field) {
  std::uint64_t v = 0;
  for (char c : field) v = v * 10 + static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) - 48);
  return v;
}

// Dense table of opening balances indexed by account id; its length N is the
// number of account slots.
using OpeningBalances = common::ZeroedArray<std::int64_t>;

[[nodiscard]] common::Result<OpeningBalances> load_balances(const std::filesystem::path& input_dir);

// n line-aligned start offsets into the file; chunk k is [start k, start k+1),
// the last chunk runs to the end of the file. REQUIRES: n >= 1.
[[nodiscard]] common::Result<std::vector<std::uint64_t>> chunk_starts(const std::filesystem::path& path,
                                                                      std::size_t n);

// A reader over chunk k alone, on its own file handle.
[[nodiscard]] common::Result<CsvReader> chunk_reader(const std::filesystem::path& path,
                                                     const std::vector<std::uint64_t>& starts,
                                                     std::size_t k);

struct Transaction {
  std::uint64_t acct;
  std::int64_t amt;
  bool is_dep;
};

// Rows the reader accepts but the job cannot aggregate. Every tier ends the
// job on them rather than guess or write outside the account tables.
enum class RowFault { none, few_fields, empty_type, out_of_range };

// Applies the row rules to a record the reader accepted (see
// CsvReader::next_transaction) and, when they hold, gives its triple.
// `slots` is N, the number of account slots.
[[nodiscard]] inline RowFault parse_transaction(const TxnFields& row, std::uint64_t slots, Transaction& out) {
  if (row.fields < 3) [[unlikely]] return RowFault::few_fields;
  if (row.kind < 0) [[unlikely]] return RowFault::empty_type;
  if (row.acct >= slots) [[unlikely]] return RowFault::out_of_range;
  out.acct = row.acct;
  out.amt = static_cast<std::int64_t>(row.amt);
  out.is_dep = row.kind == 'D';
  return RowFault::none;
}

// The message for a faulty row starting at byte `start`; counts the line
// feeds before it to name its line, so it reads the file again (only ever on
// this error path).
[[nodiscard]] common::Error row_error(const std::filesystem::path& transactions, std::uint64_t start,
                                      const TxnFields& row, RowFault fault, std::uint64_t slots);

// 1-based line number of byte `offset` of the file: one more than the line
// feeds before it.
[[nodiscard]] common::Result<std::uint64_t> line_at(const std::filesystem::path& path, std::uint64_t offset);

}  // namespace job
