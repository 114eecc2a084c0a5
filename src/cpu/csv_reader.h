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

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"

namespace cpu {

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

  [[nodiscard]] CsvStatus next();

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

}  // namespace cpu
