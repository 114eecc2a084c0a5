// The CSV reader of the job's input files.
//
// Settings: comma separator; double-quoted fields in which commas and line
// breaks are data and "" stands for one quote; records end at LF, CR or CRLF;
// empty lines are skipped; no trimming, comments or escapes; the first record
// fixes the field count (unless expect_fields() fixed it before) and later
// records with another count are reported; field bytes must be valid UTF-8.
//
// Positions: a record's `position` is the offset where the reader stood when
// it began the record, which is just past the one terminator byte that ended
// the previous record. Only that one byte belongs to the previous record: the
// LF of a CRLF pair and any blank lines count towards the next record, so for
// CRLF files the position is the previous line's LF. The lenient balances
// messages print their "line" and "byte" from `position`, so their texts
// depend on this rule; messages that name the line a row is on use `start`,
// the record's first byte, instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "job/scan.h"
#include "job/short_lines.h"

namespace job {

struct CsvRecord {
  std::vector<std::string_view> fields;  // valid until the next call of next()
  std::uint64_t position = 0;            // reader position when the record began
  std::uint64_t start = 0;               // offset of the record's first byte
  std::uint64_t index = 0;               // records read before this one
};

enum class CsvStatus {
  record,           // record() holds a good record
  end,              // no more records
  unequal_lengths,  // record() holds a record with another field count
  invalid_utf8,     // record() holds a record with a field that is not UTF-8
  // Only after stop_at_quoted_breaks(): record() holds the record up to a
  // line break inside quotes, its last field cut there.
  quoted_line_break,
  io_error,         // io_error() holds the read failure; the reader is finished
};

// One record of transactions.csv as the row rules need it: the digit-rule
// values of the first two fields and the first byte of the third.
struct TxnFields {
  std::uint64_t acct = 0;
  std::uint64_t amt = 0;
  int kind = -1;            // first byte of field 3; -1 when it is missing or empty
  std::size_t fields = 0;   // field count
  // Set by next_transaction<true> only: the account id or the amount is not
  // a strict number (see parse_digits).
  bool fault = false;
};

// The TxnFields of a record's fields, as next_transaction gives them (fault
// only when `strict`); the general path's form, and the reference that
// tests hold the plain-line scan to.
[[nodiscard]] inline TxnFields txn_fields(const std::vector<std::string_view>& f, bool strict) {
  TxnFields row;
  bool fault = false;
  row.fields = f.size();
  row.acct = f.empty() ? 0 : parse_digits(f[0], fault);
  row.amt = f.size() < 2 ? 0 : parse_digits(f[1], fault);
  row.kind = f.size() < 3 || f[2].empty() ? -1 : static_cast<std::uint8_t>(f[2][0]);
  row.fault = strict && fault;
  return row;
}

// One record of balances.csv as the loaders need it: the account id and
// the balance by the digit rule, and the field count. With `strict`, the
// balance may begin with '-', and `fault` tells whether either value is not
// a strict number (see strict_balances_row for the rule and its messages).
struct BalanceFields {
  std::uint64_t id = 0;
  std::int64_t balance = 0;
  std::size_t fields = 0;
  bool fault = false;
};

// The BalanceFields of a record's fields, as next_balance gives them; the
// general path's form. REQUIRES: at least one field.
[[nodiscard]] inline BalanceFields balance_fields(const std::vector<std::string_view>& f, bool strict) {
  BalanceFields row;
  bool fault = false;
  row.fields = f.size();
  row.id = parse_digits(f[0], fault);
  std::string_view second = f.size() < 2 ? std::string_view() : f[1];
  const bool negative = strict && second.starts_with('-');
  if (negative) second.remove_prefix(1);
  const std::uint64_t value = parse_digits(second, fault);
  // Negated in unsigned arithmetic: "-9223372036854775808" is the smallest
  // balance, whose digits alone do not fit in a signed number.
  row.balance = static_cast<std::int64_t>(negative ? std::uint64_t{0} - value : value);
  row.fault = strict && fault;
  return row;
}

// Reads records from `file`, starting at byte `begin` and reading at most
// `limit` bytes. Not thread-safe; one reader per thread.
class CsvReader {
 public:
  static constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();
  // The error of a read ended by stop_on.
  static constexpr std::string_view STOPPED_TEXT = "stopped on request";
  // Skipped at the very start of the file (offset 0), before the first field.
  static constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  // Reads of 128 KiB cost little next to parsing them, and the bytes the
  // kernel has just copied are still in the core's cache when the parser
  // gets to them (measured on 100M rows: 0.96x the time of 1 MiB reads;
  // 64 KiB reads were slower again). The observable record rules do not
  // depend on the buffer size.
  static constexpr std::size_t BUFFER_BYTES = 1 << 17;
  // The longest record read, its terminator included. A longer one ends the
  // reader with io_error "{name} line {n}: record longer than 1048576
  // bytes", so a file without line breaks (or /dev/zero) costs bounded
  // memory instead of all of it.
  static constexpr std::size_t MAX_RECORD_BYTES = 1 << 20;

  CsvReader(common::File file, std::uint64_t begin, std::uint64_t limit = NO_LIMIT,
            std::size_t buffer_bytes = BUFFER_BYTES);
  // Reads from bytes already in memory, as if they were the file; `bytes`
  // must outlive the reader. Offsets are positions in `bytes`.
  CsvReader(std::string_view bytes, std::uint64_t begin, std::uint64_t limit = NO_LIMIT,
            std::size_t buffer_bytes = BUFFER_BYTES);

  // Reads the next record. Returns `record` with record() holding it;
  // `unequal_lengths` or `invalid_utf8` with record() holding the rejected
  // record (the next call goes on after it); `end` once the range is read;
  // `io_error` with io_error() holding the read failure, after which every
  // call returns `io_error` again.
  [[nodiscard]] CsvStatus next();

  // Like next(), for transactions.csv: on `record`, `row` holds the parsed
  // fields (record() keeps only start and index; its fields are set only
  // when the line took the general path). Plain ASCII lines are parsed
  // straight from the buffer; anything else takes the general path. With
  // STRICT, row.fault tells whether the first two fields are strict numbers.
  template <bool STRICT = false>
  [[nodiscard, gnu::always_inline]] inline CsvStatus next_transaction(TxnFields& row);

  // Like next_transaction, for balances.csv: on `record`, `row` holds the
  // account id and balance of the record (see balance_fields).
  template <bool STRICT = false>
  [[nodiscard, gnu::always_inline]] inline CsvStatus next_balance(BalanceFields& row);

  // Takes the short lines that follow, as many as the buffer holds, without
  // next_transaction's per-line work: lines of exactly three fields (when
  // the field count is three), an account id and an amount of 1 to 8 digits
  // each, a one-byte kind that is a plain byte, and an LF or CRLF. For each
  // such line, accept(row) gets the TxnFields that next_transaction would
  // give for it (three fields, no fault), and either takes the line (true)
  // or leaves it and every line after it to next_transaction (false), so
  // that a row the caller refuses is read again with its full record. Stops
  // at the first line of another form. Returns the lines taken; they count
  // as records like any other.
  template <class Accept>
  [[nodiscard, gnu::always_inline]] inline std::uint64_t take_short_transactions(Accept&& accept);

  // Fixes the field count that every record must have, in place of the
  // count of the first record; used when a file-wide count is known.
  void expect_fields(std::size_t n) {
    have_expected_ = true;
    expected_ = n;
  }
  // Ends a record at the first line break (LF or CR) inside quotes and
  // reports it as quoted_line_break, instead of reading on to the closing
  // quote. A chunk boundary can fall inside such a field, so where the
  // record ends then depends on the chunking; cut at its first line break,
  // it reads the same in every chunking.
  void stop_at_quoted_breaks() { stop_at_quoted_breaks_ = true; }
  // Whether the last record ran into the end of the reader's range inside
  // quotes (its range ended in a quoted field).
  [[nodiscard]] bool ended_in_quotes() const { return ended_in_quotes_; }
  // The offset of the first byte the reader has not consumed: after a
  // record, just past the one terminator byte that ended it.
  [[nodiscard]] std::uint64_t offset() const { return base_ + head_; }
  // The offset where the reader's range ends (NO_LIMIT: the end of the file).
  [[nodiscard]] std::uint64_t range_end() const { return read_end_; }

  [[nodiscard]] const CsvRecord& record() const { return record_; }
  // Field count fixed by the first record (0 before it).
  [[nodiscard]] std::size_t expected_fields() const { return expected_; }
  // For invalid_utf8: the field index and the valid prefix length in it.
  [[nodiscard]] std::size_t utf8_field() const { return utf8_field_; }
  [[nodiscard]] std::size_t utf8_valid_up_to() const { return utf8_valid_; }
  [[nodiscard]] const common::Error& io_error() const { return io_error_; }
  // The file's name as messages show it ("transactions.csv").
  void set_name(std::string name) { name_ = std::move(name); }
  // Makes the reads count toward the progress line (bytes and line feeds).
  // Only the readers of the job's transaction rows do: a header, a check or
  // an error message that reads a file again would count rows twice.
  void count_progress() { counts_progress_ = true; }
  // Ends the reading at the next refill of the buffer once `stop` is
  // requested, with the error STOPPED_TEXT: a run that is called off stops
  // within one buffer per reader, at no cost per row.
  void stop_on(std::stop_token stop) { stop_ = std::move(stop); }

 private:
  enum class Parse { done, need_more };
  enum class Quoting { start_field, in_field, in_quoted, quote_in_quoted };
  // Reads more input, keeping the bytes from head_ on. Returns false at the
  // end of the input (or after a read error).
  bool refill();
  // Ends the reader with the error of a record over MAX_RECORD_BYTES that
  // starts at base_; returns false like a failed refill.
  bool record_too_long();
  // Takes the next line when it is plain and an LF is buffered after it:
  // scans its numbers into `row` and passes it as a record (without its
  // fields or field count check). Otherwise takes nothing but empty lines
  // and returns false, leaving the line to next().
  template <bool SIGNED>
  [[gnu::always_inline]] inline bool take_plain_row(detail::PlainRow& row);
  // The next record as a Row, for next_transaction and next_balance: a plain
  // line (scanned with SIGNED) handed to from_line, which fills `row`, or the
  // general path's record made into `row` by FROM_FIELDS(fields, strict).
  template <bool SIGNED, auto FROM_FIELDS, class Row, class FromLine>
  [[gnu::always_inline]] inline CsvStatus next_row(Row& row, bool strict, FromLine from_line);
  Parse parse_plain(std::size_t start);
  Parse parse_general(std::size_t start, bool& ascii);
  // One byte of the general path; true when it ends the record.
  bool general_byte(char c, Quoting& state);
  // Ends a general-path record: the last field, the fields' views, and the
  // reader's next position.
  void end_general_record(std::size_t next_head);
  CsvStatus finish_record(bool ascii);
  // The field-count rule, for both paths: the first record (or
  // expect_fields) fixes the count; false when `fields` differs from it.
  bool count_fields(std::size_t fields) {
    if (!have_expected_) {
      have_expected_ = true;
      expected_ = fields;
      return true;
    }
    return fields == expected_;
  }

  common::File file_;
  std::string_view memory_;  // the source when it is not a file
  bool from_memory_ = false;
  std::uint64_t read_pos_;  // next file offset to read
  std::uint64_t read_end_;  // file offset where the range ends
  std::string buf_;         // bytes [head_, tail_) are unread input
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::size_t last_lf_ = std::string::npos;  // last LF in [head_, tail_)
  std::uint64_t base_;                      // file offset of buf_[0]
  bool eof_ = false;
  bool failed_ = false;
  bool counts_progress_ = false;
  bool stop_at_quoted_breaks_ = false;
  bool quoted_break_ = false;  // the last record holds a line break inside quotes
  bool ended_in_quotes_ = false;

  CsvRecord record_;
  std::string scratch_;  // unescaped field bytes of the general path
  std::vector<std::size_t> ends_;
  std::uint64_t records_ = 0;
  std::size_t expected_ = 0;
  bool have_expected_ = false;
  std::size_t utf8_field_ = 0;
  std::size_t utf8_valid_ = 0;
  common::Error io_error_;
  std::string name_ = "input";
  std::stop_token stop_;
};

template <class Accept>
inline std::uint64_t CsvReader::take_short_transactions(Accept&& accept) {
  if (!have_expected_ || expected_ != 3) return 0;
  const char* const base = buf_.data();
  const detail::ShortTake t =
      detail::take_short_lines_at<TxnFields>(simd_level(), base + head_, base + tail_, accept);
  head_ = static_cast<std::size_t>(t.next - base);
  records_ += t.taken;
  return t.taken;
}

template <bool SIGNED>
inline bool CsvReader::take_plain_row(detail::PlainRow& row) {
  // The scan runs only where an LF is known to follow, so it cannot run
  // past the buffered bytes. A fresh or drained buffer is filled first, so
  // that the first line of a read takes it too.
  if (head_ == tail_) [[unlikely]] (void)refill();
  if (last_lf_ == std::string::npos || head_ > last_lf_) return false;
  const char* const base = buf_.data();
  const char* p = base + head_;
  const char* const last = base + last_lf_;
  while (*p == '\n' && p < last) ++p;  // empty lines
  if (*p == '\n') {
    head_ = static_cast<std::size_t>(p - base);
    return false;
  }
  const char* const start = p;
  p = detail::scan_plain_row<SIGNED>(p, base + buf_.size(), row);
  // A quote, CR or non-ASCII byte: the line takes the general path.
  if (*p != '\n') [[unlikely]] return false;
  head_ = static_cast<std::size_t>(p + 1 - base);
  record_.start = base_ + static_cast<std::uint64_t>(start - base);
  record_.index = records_++;
  record_.fields.clear();
  return true;
}

template <bool SIGNED, auto FROM_FIELDS, class Row, class FromLine>
inline CsvStatus CsvReader::next_row(Row& row, bool strict, FromLine from_line) {
  detail::PlainRow line;
  if (take_plain_row<SIGNED>(line)) [[likely]] {
    if (!count_fields(line.fields)) [[unlikely]] return CsvStatus::unequal_lengths;
    from_line(line);
    return CsvStatus::record;
  }
  const CsvStatus st = next();
  if (st == CsvStatus::record) row = FROM_FIELDS(record_.fields, strict);
  return st;
}

template <bool STRICT>
inline CsvStatus CsvReader::next_transaction(TxnFields& row) {
  // Ids and amounts take no sign, strict or not.
  return next_row<false, txn_fields>(row, STRICT, [&row](const detail::PlainRow& line) {
    row.acct = line.first;
    row.amt = line.second;
    row.kind = line.kind;
    row.fields = line.fields;
    if constexpr (STRICT) row.fault = line.fault;
  });
}

template <bool STRICT>
inline CsvStatus CsvReader::next_balance(BalanceFields& row) {
  return next_row<STRICT, balance_fields>(row, STRICT, [&row](const detail::PlainRow& line) {
    row.id = line.first;
    row.balance = static_cast<std::int64_t>(line.negative ? std::uint64_t{0} - line.second : line.second);
    row.fields = line.fields;
    row.fault = STRICT && line.fault;
  });
}

}  // namespace job
