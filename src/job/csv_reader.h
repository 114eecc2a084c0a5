// The CSV reader of the job's input files.
//
// Settings: comma separator; double-quoted fields in which commas and line
// breaks are data and "" stands for one quote; records end at LF, CR or CRLF;
// empty lines are skipped; no trimming, comments or escapes; the first record
// fixes the field count and later records with another count are reported;
// field bytes must be valid UTF-8.
//
// Positions follow the convention of the reader this format comes from: a
// record's position is where the reader stood when the record began, i.e.
// just after the first terminator byte of the previous record (blank lines
// and the LF of a CRLF pair are consumed by the next record).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"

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
  io_error,         // io_error() holds the read failure; the reader is finished
};

// One record of transactions.csv as the row rules need it: the digit-rule
// values of the first two fields and the first byte of the third.
struct TxnFields {
  std::uint64_t acct = 0;
  std::uint64_t amt = 0;
  int kind = -1;            // first byte of field 3; -1 when it is missing or empty
  std::size_t fields = 0;   // field count
};

// The digit rule (see parse_digits in job.h), for the reader's own use.
[[nodiscard]] inline std::uint64_t parse_digits_field(std::string_view field) {
  std::uint64_t v = 0;
  for (char c : field) v = v * 10 + static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) - 48);
  return v;
}

// Index of the first byte of `bytes` that starts an invalid UTF-8 sequence,
// or npos when all of it is valid.
[[nodiscard]] std::size_t utf8_valid_up_to(std::string_view bytes);

// Reads records from `file`, starting at byte `begin` and reading at most
// `limit` bytes. Not thread-safe; one reader per thread.
class CsvReader {
 public:
  static constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();
  // Large reads keep the per-read cost negligible next to parsing; the
  // observable record rules do not depend on the buffer size.
  static constexpr std::size_t BUFFER_BYTES = 1 << 20;

  CsvReader(common::File file, std::uint64_t begin, std::uint64_t limit = NO_LIMIT,
            std::size_t buffer_bytes = BUFFER_BYTES);
  // Reads from bytes already in memory, as if they were the file; `bytes`
  // must outlive the reader. Offsets are positions in `bytes`.
  CsvReader(std::string_view bytes, std::uint64_t begin, std::uint64_t limit = NO_LIMIT,
            std::size_t buffer_bytes = BUFFER_BYTES);

  [[nodiscard]] CsvStatus next();

  // Like next(), for transactions.csv: on `record`, `row` holds the parsed
  // fields (record() keeps only start and index). Plain ASCII lines are
  // parsed straight from the buffer; anything else takes the general path.
  [[nodiscard]] inline CsvStatus next_transaction(TxnFields& row);

  [[nodiscard]] const CsvRecord& record() const { return record_; }
  // Field count fixed by the first record (0 before it).
  [[nodiscard]] std::size_t expected_fields() const { return expected_; }
  // For invalid_utf8: the field index and the valid prefix length in it.
  [[nodiscard]] std::size_t utf8_field() const { return utf8_field_; }
  [[nodiscard]] std::size_t utf8_valid_up_to() const { return utf8_valid_; }
  [[nodiscard]] const common::Error& io_error() const { return io_error_; }

 private:
  enum class Parse { done, need_more };
  // Reads more input, keeping the bytes from head_ on. Returns false at the
  // end of the input (or after a read error).
  bool refill();
  Parse parse_plain(std::size_t start);
  Parse parse_general(std::size_t start, bool& ascii);
  CsvStatus finish_record(bool ascii);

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

  CsvRecord record_;
  std::string scratch_;  // unescaped field bytes of the general path
  std::vector<std::size_t> ends_;
  std::uint64_t records_ = 0;
  std::size_t expected_ = 0;
  bool have_expected_ = false;
  std::size_t utf8_field_ = 0;
  std::size_t utf8_valid_ = 0;
  common::Error io_error_;
};

namespace detail {
// Byte classes of the plain-line scan: 0 ordinary, 1 comma, 2 line feed,
// 3 anything the general path must handle (quote, CR, non-ASCII).
inline constexpr auto PLAIN_CLASS = [] {
  std::array<std::uint8_t, 256> t{};
  t[','] = 1;
  t['\n'] = 2;
  t['"'] = 3;
  t['\r'] = 3;
  for (int b = 0x80; b < 0x100; ++b) t[static_cast<std::size_t>(b)] = 3;
  return t;
}();

// The digit rule, fused into the scan: v = v * 10 + (b - '0') per byte.
inline const char* scan_digits(const char* p, std::uint64_t& v) {
  std::uint8_t c;
  while (PLAIN_CLASS[c = static_cast<std::uint8_t>(*p)] == 0) {
    v = v * 10 + static_cast<std::uint8_t>(c - 48);
    ++p;
  }
  return p;
}

inline const char* skip_field(const char* p) {
  while (PLAIN_CLASS[static_cast<std::uint8_t>(*p)] == 0) ++p;
  return p;
}
}  // namespace detail

inline CsvStatus CsvReader::next_transaction(TxnFields& row) {
  // The fast path runs only where an LF is known to follow, so no scan can
  // run past the buffered bytes.
  if (last_lf_ != std::string::npos && head_ <= last_lf_) {
    const char* const base = buf_.data();
    const char* p = base + head_;
    const char* const last = base + last_lf_;
    while (*p == '\n' && p < last) ++p;  // empty lines
    if (*p != '\n') {
      const char* const start = p;
      std::uint64_t acct = 0, amt = 0;
      int kind = -1;
      std::size_t fields = 1;
      p = detail::scan_digits(p, acct);
      if (*p == ',') {
        fields = 2;
        p = detail::scan_digits(p + 1, amt);
        if (*p == ',') {
          fields = 3;
          ++p;
          if (detail::PLAIN_CLASS[static_cast<std::uint8_t>(*p)] == 0) kind = static_cast<std::uint8_t>(*p);
          p = detail::skip_field(p);
          while (*p == ',') {
            ++fields;
            p = detail::skip_field(p + 1);
          }
        }
      }
      if (*p == '\n') [[likely]] {
        head_ = static_cast<std::size_t>(p + 1 - base);
        record_.start = base_ + static_cast<std::uint64_t>(start - base);
        record_.index = records_++;
        record_.fields.clear();
        if (!have_expected_) {
          have_expected_ = true;
          expected_ = fields;
        } else if (fields != expected_) [[unlikely]] {
          return CsvStatus::unequal_lengths;
        }
        row.acct = acct;
        row.amt = amt;
        row.kind = kind;
        row.fields = fields;
        return CsvStatus::record;
      }
      // A quote, CR or non-ASCII byte: this line takes the general path.
    } else {
      head_ = static_cast<std::size_t>(p - base);
    }
  }
  const CsvStatus st = next();
  if (st == CsvStatus::record) {
    const auto& f = record_.fields;
    row.fields = f.size();
    row.acct = f.empty() ? 0 : parse_digits_field(f[0]);
    row.amt = f.size() < 2 ? 0 : parse_digits_field(f[1]);
    row.kind = f.size() < 3 || f[2].empty() ? -1 : static_cast<std::uint8_t>(f[2][0]);
  }
  return st;
}

}  // namespace job
