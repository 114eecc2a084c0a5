/*
 * Finds why a CSV record or a computed total is refused in strict runs, and words the refusal. A
 * record is named by its byte offset: the error functions open the file again at that offset,
 * parse or quote the one record and derive its line from the same offset. The head check yields
 * the field count that RowRules carries back into strict_row_error. Report values pass through one
 * ExactSums in two steps: check_report_rows tests the slots and adds them up, and
 * check_report_sums then tests what has been added.
 */
#include "job/strict.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "common/file.h"
#include "common/utf8.h"
#include "job/csv_reader.h"
#include "job/input.h"
#include "job/plan.h"

namespace job {

namespace {

// Error-path reads need a small buffer only: one record, seldom long.
constexpr std::size_t COLD_BUFFER_BYTES = 1 << 16;

// The test for an empty field is needed because std::all_of is true of an empty range. Signs,
// spaces and decimal points fail the character test.
bool digit_string(std::string_view field) {
  return !field.empty() && std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why `field` is not a strict number (`what` names it), or an empty string.
std::string number_fault(std::string_view what, std::string_view field) {
  std::string out(what);
  if (field.empty()) return out + " is empty";
  bool fault = false;
  (void)parse_digits(field, fault);
  // parse_digits raises the same flag for a wrong character and for a value that is too large.
  // Below, digit_string tells the two apart: "12a" gets the second text, a long run of digits the
  // first.
  if (!fault) return {};
  out += ' ';
  out += quoted_field(field);
  out += digit_string(field) ? " does not fit in 63 bits" : " is not a string of digits 0-9";
  return out;
}

bool signed_digit_string(std::string_view field) {
  // One leading '-' is taken off before the test, so "-5" passes, while "-" (nothing left), "--5"
  // and "+5" do not.
  return digit_string(field.starts_with('-') ? field.substr(1) : field);
}

// Held as 128-bit values so that fits_64 compares in the wide type and nothing is narrowed before
// the test.
constexpr WideInt MAX_64 = std::numeric_limits<std::int64_t>::max();
constexpr WideInt MIN_64 = std::numeric_limits<std::int64_t>::min();

bool fits_64(WideInt v) { return v >= MIN_64 && v <= MAX_64; }

}  // namespace

bool looks_like_transaction(std::span<const std::string_view> fields) {
  // The size test comes first and guards both index reads. A usual header such as "account,amount"
  // fails on its letters.
  return fields.size() >= 2 && digit_string(fields[0]) && digit_string(fields[1]);
}

bool looks_like_balance(std::span<const std::string_view> fields) {
  return fields.size() >= 2 && digit_string(fields[0]) && signed_digit_string(fields[1]);
}

common::Error balances_head_error(const InputPath& path, std::uint64_t start) {
  // No end is known here, so NO_LIMIT is passed; raw_line stops at the first line break by itself.
  return {"balances.csv line " + line_text(path, start) + ": " +
              quoted_field(raw_line(path, start, CsvReader::NO_LIMIT)) +
              " looks like an opening balance, but the first line is skipped as the header",
          {}};
}

// Serves messages only, so a file that cannot be opened or read gives an empty string and the
// caller's message still goes out.
std::string raw_line(const InputPath& path, std::uint64_t start, std::uint64_t end) {
  auto file = open_input_file(path);
  if (!file) return {};
  // One byte more than quoted_field prints: with 41 bytes in hand it sees that the text goes on
  // and appends "...".
  std::string text(FIELD_TEXT_BYTES + 1, '\0');
  // The offsets are unsigned, so an `end` at or before `start` must give 0 here instead of a
  // wrapped difference.
  const std::uint64_t want = std::min<std::uint64_t>(text.size(), end > start ? end - start : 0);
  auto got = common::pread_full(*file, text.data(), static_cast<std::size_t>(want), start);
  // A read near the end of the file returns fewer bytes; the resize drops the zero bytes left over
  // from the buffer.
  text.resize(got ? *got : 0);
  const std::size_t cut = text.find_first_of("\r\n");
  if (cut != std::string::npos) text.resize(cut);
  return text;
}

std::string account_slot_fault(std::uint64_t acct, std::uint64_t slots) {
  return "account " + std::to_string(acct) + " is out of range (balances.csv has " + std::to_string(slots) +
         " account slots)";
}

common::Result<std::size_t> check_transactions_head(const InputPath& path, std::uint64_t first_row) {
  // Each pass opens the file anew because the reader takes the handle over.
  for (int pass = 0; pass < 2; ++pass) {
    auto file = open_input_file(path);
    if (!file) return std::unexpected(file.error());
    // Pass 0 reads the header line alone, pass 1 the first data row.
    CsvReader reader = pass == 0 ? CsvReader(std::move(*file), 0, first_row, COLD_BUFFER_BYTES)
                                 : CsvReader(std::move(*file), first_row, CsvReader::NO_LIMIT, COLD_BUFFER_BYTES);
    reader.set_name(path.filename().string());
    // A first row with a quoted line break is the chunks' to refuse; read
    // no further than that break, as they do.
    if (pass == 1) reader.stop_at_quoted_breaks();
    const CsvStatus st = reader.next();
    if (st == CsvStatus::io_error) return std::unexpected(reader.io_error());
    if (st == CsvStatus::end) {
      // An empty header range is no fault; the data row is still looked at.
      if (pass == 0) continue;
      return std::size_t{0};
    }
    const auto& f = reader.record().fields;
    // Pass 1 ends here with the field count, so the tests below see the header record alone.
    if (pass == 1) return f.size();
    if (looks_like_transaction(f)) {
      return common::fail("transactions.csv line 1: " + quoted_field(raw_line(path, 0, first_row)) +
                          " looks like a transaction, but the first line is skipped as the header");
    }
    // The first chunk would begin inside that quoted field.
    if (reader.ended_in_quotes()) {
      return common::fail(
          "transactions.csv line 1: the first line ends inside a quoted field, but it is skipped as the header "
          "up to its first line feed");
    }
    // The header is cut away up to the first line feed, so records that a
    // carriage return alone ends before it would be lost with the header.
    const CsvStatus more = reader.next();
    if (more == CsvStatus::io_error) return std::unexpected(reader.io_error());
    // The reader is bounded by first_row, so a second record must come from the header line
    // itself: "a,b\rc,d\n" gives "a,b" and then "c,d".
    if (more != CsvStatus::end) {
      return common::fail(
          "transactions.csv line 1: the first line holds more than one record (a carriage return alone ends one), "
          "but it is skipped whole as the header");
    }
  }
  return std::size_t{0};
}

common::Result<std::size_t> strict_fields(const InputPath& path) {
  // One chunk is enough, as its start is where the data begins after the header.
  auto starts = chunk_starts(path, 1);
  if (!starts) return std::unexpected(starts.error());
  return check_transactions_head(path, (*starts)[0]);
}

// The order of the checks is also what makes them possible: the size checks come before f[1] and
// f[2] are read, and number_fault comes before the parse_digits call that has no fault flag.
common::Error strict_row_error(const InputPath& path, std::uint64_t start, std::uint64_t end,
                               const RowRules& rules) {
  const std::string where = "transactions.csv line " + line_text(path, start) + ": ";
  auto error = [&](const std::string& what) { return common::Error{where + what, {}}; };
  auto file = open_input_file(path);
  if (!file) return file.error();
  // The reader takes a length, not an end offset. NO_LIMIT is passed through unchanged, since
  // subtracting `start` would turn it into an ordinary length.
  CsvReader reader(std::move(*file), start, end == CsvReader::NO_LIMIT ? CsvReader::NO_LIMIT : end - start,
                   COLD_BUFFER_BYTES);
  reader.set_name(path.filename().string());
  reader.stop_at_quoted_breaks();
  const CsvStatus st = reader.next();
  if (st == CsvStatus::io_error) return reader.io_error();
  if (st == CsvStatus::end) return error("the row is gone: transactions.csv changed while it was read");
  const auto& f = reader.record().fields;
  // First: the fields after the break are not known alike in every
  // chunking, so no other rule may look at them.
  if (st == CsvStatus::quoted_line_break) {
    return error("field " + std::to_string(f.size()) + " holds a line break inside quotes: " +
                 quoted_field(raw_line(path, start, CsvReader::NO_LIMIT)));
  }
  const std::string count = std::to_string(f.size());
  // A count of 0 means that no data row set one, and the comparison is skipped.
  if (rules.fields != 0 && f.size() != rules.fields) {
    return error("expected " + std::to_string(rules.fields) + " fields like the first data row, found " + count +
                 ": " + quoted_field(raw_line(path, start, end)));
  }
  // Still needed after the comparison above: if the first data row has two fields, a row of two
  // fields matches it, and f[2] would be read past the end.
  if (f.size() < 3) return error("expected at least 3 fields, found " + count + ": " + quoted_field(raw_line(path, start, end)));
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (!common::is_utf8(f[i])) {
      return error("field " + std::to_string(i + 1) + " is not valid UTF-8: " + quoted_field(f[i]));
    }
  }
  if (auto fault = number_fault("account id", f[0]); !fault.empty()) return error(fault);
  if (auto fault = number_fault("amount", f[1]); !fault.empty()) return error(fault);
  if (f[2].empty()) return error("empty transaction type");
  if (f[2][0] != 'D' && f[2][0] != 'W') return error("kind " + quoted_field(f[2]) + " does not start with D or W");
  const std::uint64_t acct = parse_digits(f[0]);
  if (acct >= rules.slots) return error(account_slot_fault(acct, rules.slots));
  if (rules.device && acct >= DEVICE_ACCOUNT_LIMIT) {
    return error("account id " + quoted_field(f[0]) + " is 2^31 or more, past the device's 32-bit column");
  }
  return error("the row breaks no strict rule on a second read: transactions.csv changed while it was read");
}

// Reads fields[0] and fields[1] without a size test, so the caller must pass at least two fields.
// On a fault `id` and `balance` keep their old values.
std::string strict_balances_row(std::span<const std::string_view> fields, std::uint64_t& id, std::int64_t& balance) {
  if (auto fault = number_fault("account id", fields[0]); !fault.empty()) return fault;
  std::string_view text = fields[1];
  if (text.empty()) return "balance is empty";
  const bool negative = text.front() == '-';
  const std::string_view magnitude = negative ? text.substr(1) : text;
  bool fault = false;
  const std::uint64_t value = parse_digits(magnitude, fault);
  if (fault) {
    return "balance " + quoted_field(text) +
           (digit_string(magnitude) ? " does not fit in 63 bits" : " is not an optional - followed by digits 0-9");
  }
  id = parse_digits(fields[0]);
  // The magnitude is below 2^63 here, so neither the cast nor the negation can overflow. It also
  // means that -2^63 is refused, although int64 could hold it.
  balance = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  return {};
}

void ExactSums::add(const ExactSums& other) {
  deposits += other.deposits;
  withdrawals += other.withdrawals;
  count += other.count;
  ending += other.ending;
}

// The length of opening_balances sets the range, so the other three tables must be at least as
// long.
common::Result<void> check_report_rows(const AccountTables& tables, std::uint64_t first_id, ExactSums& sums) {
  const std::size_t n = tables.opening_balances.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t d = tables.deposits[i];
    const std::int64_t w = tables.withdrawals[i];
    const std::int64_t c = tables.counts[i];
    // Widening `d` first makes the whole expression 128 bits wide: deposits of 2^63 - 1 and an
    // opening balance of 1 give 2^63, which fits_64 then refuses, instead of a wrapped value.
    const WideInt e = WideInt{d} - w + tables.opening_balances[i];
    // The OR is negative when at least one of the three is, so one comparison covers three sign
    // bits.
    if ((d | w | c) < 0 || !fits_64(e)) [[unlikely]] {
      const std::string slot = "account slot " + std::to_string(first_id + i) + ": ";
      if (d < 0) return common::fail(slot + "deposits pass 2^63 cents");
      if (w < 0) return common::fail(slot + "withdrawals pass 2^63 cents");
      if (c < 0) return common::fail(slot + "transaction count passes 2^63");
      return common::fail(slot + "ending balance does not fit in 64 bits");
    }
    // Reached after the slot has passed; on an error `sums` holds the slots before the failing
    // one.
    sums.deposits += d;
    sums.withdrawals += w;
    sums.count += c;
    sums.ending += e;
  }
  return {};
}

// Slots that fit one by one can still overflow together: two with deposits of 2^62 add up to 2^63.
// The first three sums come from non-negative values and need an upper bound only; the ending
// balance may be negative and is tested on both sides.
common::Result<void> check_report_sums(const ExactSums& sums) {
  if (sums.deposits > MAX_64) return common::fail("totals row: deposits pass 2^63 cents");
  if (sums.withdrawals > MAX_64) return common::fail("totals row: withdrawals pass 2^63 cents");
  if (sums.count > MAX_64) return common::fail("totals row: transaction count passes 2^63");
  if (!fits_64(sums.ending)) return common::fail("totals row: ending balance does not fit in 64 bits");
  return {};
}

std::string quoted_field(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const bool cut = text.size() > FIELD_TEXT_BYTES;
  // The cut counts bytes of the input, before escaping, so 40 control bytes become 160 characters.
  if (cut) text = text.substr(0, FIELD_TEXT_BYTES);
  std::string out = "\"";
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and their upper half is a valid
    // index into HEX. A line feed, 0x0A, comes out as \x0a.
    const auto b = static_cast<unsigned char>(ch);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b >= 0x7F) {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    } else {
      out += ch;
    }
  }
  out += cut ? "\"..." : "\"";
  return out;
}

}  // namespace job
