// Strict input: the checks that refuse malformed rows instead of reading them
// by the lenient rules, and the messages that name the file, the line and the
// offending text. Everything here runs on the error path or once per file,
// never per row: the per-row work is the fault flag of the digit rule
// (csv_reader.h) and a test of the kind byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "job/input.h"
#include "job/report.h"

namespace job {

// What a run checks a transaction row against, beyond the reader's rules.
struct RowRules {
  std::uint64_t slots = 0;  // N: an account id must name one of the slots
  bool strict = false;      // refuse malformed rows instead of reading them leniently
  std::size_t fields = 0;   // strict: the file-wide field count (0 when the file has no data row)
  bool device = false;      // strict: also refuse account ids past the device tiers' id column
};

// The device tiers' id column: an account id shares its 32-bit word with the
// deposit flag, so ids stay below 2^31.
inline constexpr std::uint64_t DEVICE_ACCOUNT_LIMIT = std::uint64_t{1} << 31;

// Reads the header line and the first data row of transactions.csv, whose
// data begins at `first_row` (the first chunk start). Fails when the header
// line looks like data (looks_like_transaction: the row would be skipped as
// the header), ends inside a quoted field (the header skip cuts that field
// at its line feed) or cannot be read; otherwise
// returns the field count of the first data row, 0 when there is none.
[[nodiscard]] common::Result<std::size_t> check_transactions_head(const InputPath& path,
                                                                  std::uint64_t first_row);

// Whether a header record's fields look like a data row that the header
// skip would lose: a transaction when its first two fields are digit
// strings, an opening balance when the second may also be a '-' and digits.
// A byte order mark is no part of the first field (the reader skips it).
[[nodiscard]] bool looks_like_transaction(std::span<const std::string_view> fields);
[[nodiscard]] bool looks_like_balance(std::span<const std::string_view> fields);

// The error for a balances.csv header record, starting at byte `start` of
// `path`, that looks like a balance, e.g. `balances.csv line 1: "1,500"
// looks like an opening balance, but the first line is skipped as the header`.
[[nodiscard]] common::Error balances_head_error(const InputPath& path, std::uint64_t start);

// check_transactions_head for the whole of transactions.csv at `path`.
[[nodiscard]] common::Result<std::size_t> strict_fields(const InputPath& path);

// The error for the first strict fault of the transactions.csv record that
// starts at byte `start` and is read no further than `end`: it reads the
// record again, so it runs on the error path only. Faults are checked in the
// order line break inside quotes, field count, UTF-8, account id, amount, kind, account slot, then
// (rules.device) the account id against the device tiers' id column.
[[nodiscard]] common::Error strict_row_error(const InputPath& path, std::uint64_t start,
                                             std::uint64_t end, const RowRules& rules);

// One balances.csv data row in strict form: an account id of digits only, a
// balance of an optional '-' and digits, both within 63 bits. On success
// gives the values and returns an empty string; otherwise returns the fault,
// e.g. `balance "1.5" is not an optional - followed by digits 0-9`, for the
// caller to put after the file and line.
[[nodiscard]] std::string strict_balances_row(std::span<const std::string_view> fields, std::uint64_t& id,
                                              std::int64_t& balance);

// The lenient and strict text for an account id without a slot.
[[nodiscard]] std::string account_slot_fault(std::uint64_t acct, std::uint64_t slots);

// Up to FIELD_TEXT_BYTES + 1 bytes of the line of `path` that starts at
// `start`, cut at the first line break or at `end`, for quoting in a message.
[[nodiscard]] std::string raw_line(const InputPath& path, std::uint64_t start, std::uint64_t end);

// The exact sums of the totals row over some slots: 128 bits hold the sum of
// any table's 64-bit values, and sums of slices add up in any order.
__extension__ typedef __int128 WideInt;
struct ExactSums {
  WideInt deposits = 0, withdrawals = 0, count = 0, ending = 0;
  void add(const ExactSums& other);
};

// Strict runs: checks that the report values of `tables` fit the reports'
// signed 64-bit numbers, slot after slot from the lowest (deposits,
// withdrawals, count, then the ending balance), and adds every slot's values
// to `sums`. The tables must hold exact sums, where a total that reached
// 2^63 reads as negative (it wrapped once, or stopped at 2^63). The error
// names the slot as `first_id` + index, e.g. "account slot 7: deposits pass
// 2^63 cents".
[[nodiscard]] common::Result<void> check_report_rows(const AccountTables& tables, std::uint64_t first_id,
                                                     ExactSums& sums);

// Strict runs: checks that the totals row of `sums` fits, in the order
// deposits, withdrawals, count, ending balance, e.g. "totals row: deposits
// pass 2^63 cents".
[[nodiscard]] common::Result<void> check_report_sums(const ExactSums& sums);

// `text` as it appears inside an error message: in double quotes, cut to
// FIELD_TEXT_BYTES bytes with "..." after a cut, and every byte outside
// printable ASCII (and the quote and backslash) written as \xHH, \" or \\,
// so a message never carries control bytes or invalid UTF-8 to a terminal.
inline constexpr std::size_t FIELD_TEXT_BYTES = 40;
[[nodiscard]] std::string quoted_field(std::string_view text);

}  // namespace job
