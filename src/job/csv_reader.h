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

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The one number rule of both input files: v = v * 10 + (b - '0') for every
// byte b, in wrapping unsigned 64-bit arithmetic, with no validation at all.
//
// The same pass notes whether the field is one that strict input refuses:
// empty, a byte outside 0-9, or a value past 2^63 - 1. The per-byte cost is
// one compare OR-ed into a flag, where a separate validation pass would read
// every byte twice. Any 18 digits stay below 10^18 < 2^63 - 1, so only a
// longer all-digit field (rare: leading zeros or a real overflow) needs the
// exact range check, made off the loop. Faults are OR-ed into `fault`, never
// cleared.
//
// This form reads bytes from `p` while `more(p)` holds and returns where it
// stopped; the reader's plain lines use detail::parse_plain_digits, which
// gives the same value and fault.
namespace detail {
inline constexpr std::uint64_t MAX_63_BIT = std::numeric_limits<std::int64_t>::max();
inline constexpr std::ptrdiff_t ALWAYS_FITS_DIGITS = 18;

// Whether the digits [first, last) stand for a value past 2^63 - 1.
[[gnu::cold]] inline bool past_63_bits(const char* first, const char* last) {
  std::uint64_t v = 0;
  for (const char* q = first; q != last; ++q) {
    if (v > (MAX_63_BIT - static_cast<std::uint64_t>(*q - '0')) / 10) return true;
    v = v * 10 + static_cast<std::uint64_t>(*q - '0');
  }
  return false;
}
}  // namespace detail

template <class More>
[[gnu::always_inline]] inline const char* parse_digits(const char* p, More more, std::uint64_t& value,
                                                       bool& fault) {
  const char* const first = p;
  std::uint64_t v = 0;
  unsigned bad = 0;
  for (; more(p); ++p) {
    const auto digit = static_cast<std::uint8_t>(static_cast<std::uint8_t>(*p) - 48);
    bad |= static_cast<unsigned>(digit > 9);
    v = v * 10 + digit;
  }
  value = v;
  fault = fault || bad != 0 || p == first ||
          (p - first > detail::ALWAYS_FITS_DIGITS && detail::past_63_bits(first, p));
  return p;
}

// The digit rule over a whole field.
[[nodiscard]] inline std::uint64_t parse_digits(std::string_view field, bool& fault) {
  const char* const end = field.data() + field.size();
  std::uint64_t v = 0;
  (void)parse_digits(field.data(), [end](const char* q) { return q != end; }, v, fault);
  return v;
}
[[nodiscard]] inline std::uint64_t parse_digits(std::string_view field) {
  bool fault = false;
  return parse_digits(field, fault);
}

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

// Reads records from `file`, starting at byte `begin` and reading at most
// `limit` bytes. Not thread-safe; one reader per thread.
class CsvReader {
 public:
  static constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();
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

 private:
  enum class Parse { done, need_more };
  enum class Quoting { start_field, in_field, in_quoted, quote_in_quoted };
  // Reads more input, keeping the bytes from head_ on. Returns false at the
  // end of the input (or after a read error).
  bool refill();
  // Ends the reader with the error of a record over MAX_RECORD_BYTES that
  // starts at base_; returns false like a failed refill.
  bool record_too_long();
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

// True for a byte the plain-line scan takes as field data. A lambda, so that
// parse_digits inlines it into its loop.
inline constexpr auto plain_byte = [](const char* p) { return PLAIN_CLASS[static_cast<std::uint8_t>(*p)] == 0; };

inline const char* skip_field(const char* p) {
  while (plain_byte(p)) ++p;
  return p;
}

// The value of eight digit values, one per byte, the first in the lowest
// byte: pairs, then quadruples, then all eight, one multiply each.
[[gnu::always_inline]] inline std::uint64_t eight_digits(std::uint64_t d) {
  d = (d * 2561) >> 8;  // 2561 = 10 * 256 + 1
  d = ((d & 0x00FF00FF00FF00FF) * 6553601) >> 16;  // 100 * 65536 + 1
  return ((d & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;  // 10000 * 2^32 + 1
}

// parse_digits over a field of plain bytes, stopping where the field ends.
// The loop's own stop test is the digit test, so strict reads get their
// check for free: any other field byte ends the digits early, and only then
// does the rest of the field take the general multiply-add, with the fault
// set. Digits are always plain bytes, so the digits cost no table lookup
// (measured: strict reads went from about 1.4x to 1.1x the lenient ones,
// and lenient ones got slightly faster).
//
// Where eight bytes can be read from `p` (before `readable_end`), the first
// up to eight digits are taken at once: one load, a mask of the non-digit
// bytes, whose lowest one ends the digits, and eight_digits over the digits
// moved to the top of the word (zero bytes below them are leading zeros).
// The per-byte loop would wait on one multiply-add per digit and mispredict
// its exit on every field whose length differs from the last one's. Only a
// field of more than eight digits goes on in the loop. The bytes read past
// the field are never used: an LF ends every plain line, so the field ends
// within the buffer's bytes.
[[gnu::always_inline]] inline const char* parse_plain_digits(const char* p, const char* readable_end,
                                                             std::uint64_t& value, bool& fault) {
  const char* const first = p;
  std::uint64_t v = 0;
  if (readable_end - p >= 8) [[likely]] {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr std::uint64_t HIGH_NIBBLES = 0xF0F0F0F0F0F0F0F0;
    constexpr std::uint64_t DIGIT_HIGH = 0x3030303030303030;
    // A byte is a digit when its high nibble is 3 both as it is and plus 6
    // ('0'-'9' stay in 0x3_, ':'-'?' move to 0x4_). A carry out of a byte
    // (0xFA-0xFF, not a digit) only reaches bytes above it, past the end.
    const std::uint64_t non_digits =
        ((x & HIGH_NIBBLES) ^ DIGIT_HIGH) | (((x + 0x0606060606060606) & HIGH_NIBBLES) ^ DIGIT_HIGH);
    const unsigned digits = non_digits == 0 ? 8 : static_cast<unsigned>(std::countr_zero(non_digits)) / 8;
    const std::uint64_t values = x & 0x0F0F0F0F0F0F0F0F;
    v = digits == 0 ? 0 : eight_digits(values << (64 - 8 * digits));
    p += digits;
  }
  for (unsigned d; (d = static_cast<unsigned>(static_cast<std::uint8_t>(*p)) - '0') <= 9; ++p) v = v * 10 + d;
  if (plain_byte(p)) [[unlikely]] {
    fault = true;
    for (; plain_byte(p); ++p) v = v * 10 + static_cast<std::uint8_t>(static_cast<std::uint8_t>(*p) - 48);
  }
  value = v;
  // One branch for the common field: only a long one needs the range check.
  const std::ptrdiff_t length = p - first;
  if (static_cast<std::size_t>(length - 1) >= ALWAYS_FITS_DIGITS) [[unlikely]] {
    fault = fault || length == 0 || past_63_bits(first, p);
  }
  return p;
}

// The bytes a window of take_short_transactions needs: the 64 it classifies
// and the eight-byte digit loads of its last possible line.
inline constexpr std::size_t WINDOW_BYTES = 64;
inline constexpr std::size_t WINDOW_READ_BYTES = WINDOW_BYTES + 8;

// A window's classes: bit i of `non_digits` is set when p[i] is not an
// ASCII digit, bit i of `lfs` when it is an LF.
struct WindowMasks {
  std::uint64_t non_digits;
  std::uint64_t lfs;
};

// The byte loop form: the reference, and the form of machines without SSE2.
inline WindowMasks window_masks_bytewise(const char* p) {
  WindowMasks m{0, 0};
  for (unsigned i = 0; i < WINDOW_BYTES; ++i) {
    const auto digit = static_cast<std::uint8_t>(static_cast<std::uint8_t>(p[i]) - '0');
    m.non_digits |= static_cast<std::uint64_t>(digit > 9) << i;
    m.lfs |= static_cast<std::uint64_t>(p[i] == '\n') << i;
  }
  return m;
}

[[gnu::always_inline]] inline WindowMasks window_masks(const char* p) {
#if defined(__SSE2__)
  // A byte b is a digit when min(b - '0', 9) == b - '0' (unsigned bytes).
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i lf = _mm_set1_epi8('\n');
  std::uint64_t digits = 0, lfs = 0;
  for (unsigned i = 0; i < WINDOW_BYTES / 16; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i v = _mm_sub_epi8(b, zero);
    const auto d = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, nine), v)));
    const auto l = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf)));
    digits |= static_cast<std::uint64_t>(d) << (16 * i);
    lfs |= static_cast<std::uint64_t>(l) << (16 * i);
  }
  return {~digits, lfs};
#else
  return window_masks_bytewise(p);
#endif
}

// The value of a field of `length` digits, 1 to 8, at p; eight bytes must be
// readable at p.
[[gnu::always_inline]] inline std::uint64_t short_digits(const char* p, unsigned length) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return eight_digits((x & 0x0F0F0F0F0F0F0F0F) << (64 - 8 * length));
}
}  // namespace detail

template <class Accept>
inline std::uint64_t CsvReader::take_short_transactions(Accept&& accept) {
  if (!have_expected_ || expected_ != 3) return 0;
  const char* const base = buf_.data();
  const char* const data_end = base + tail_;
  const char* next = base + head_;  // the first line not taken
  std::uint64_t taken = 0;
  const auto finish = [&] {
    head_ = static_cast<std::size_t>(next - base);
    records_ += taken;
    return taken;
  };
  // A window classifies 64 bytes at once. Its lines come from the mask of
  // LFs and their field ends from the mask of non-digits, so no line waits
  // on the parse of the one before it: a short line's first two non-digits
  // are its commas, and its kind is the byte after them.
  while (static_cast<std::size_t>(data_end - next) > detail::WINDOW_READ_BYTES) {
    // The window starts at a line, past the LF of a CRLF pair that the
    // previous record's CR ended. That LF counts towards the next record,
    // so it is passed over only with a line taken after it: a line left to
    // next_transaction keeps its position.
    const char* const w = next + (*next == '\n');
    const detail::WindowMasks masks = detail::window_masks(w);
    unsigned line = 0;  // where the window's next line starts
    for (std::uint64_t lfs = masks.lfs; lfs != 0; lfs &= lfs - 1) {
      const auto lf = static_cast<unsigned>(std::countr_zero(lfs));
      const std::uint64_t rest = masks.non_digits >> line;
      const auto comma1 = static_cast<unsigned>(std::countr_zero(rest));
      const auto comma2 = comma1 + 1 + static_cast<unsigned>(std::countr_zero(rest >> comma1 >> 1));
      const unsigned acct_len = comma1;
      const unsigned amt_len = comma2 - comma1 - 1;
      // A line ends in LF or CRLF, right after its kind. One branch for all
      // tests: the byte tests read in the window whatever the positions (a
      // line of the right shape has them all in it), and only the shape
      // tests decide when they are out of it.
      constexpr unsigned IN_WINDOW = detail::WINDOW_BYTES - 1;
      const unsigned kind = line + comma2 + 1;
      const unsigned cr = lf - kind - 1;  // 1 when a CR comes between
      const bool short_line = (acct_len - 1 < 8) & (amt_len - 1 < 8) & (cr < 2) &
                              ((cr == 0) | (w[(lf - 1) & IN_WINDOW] == '\r')) &
                              (w[(line + comma1) & IN_WINDOW] == ',') & (w[(line + comma2) & IN_WINDOW] == ',') &
                              detail::plain_byte(w + (kind & IN_WINDOW));
      if (!short_line) return finish();
      TxnFields row;
      row.acct = detail::short_digits(w + line, acct_len);
      row.amt = detail::short_digits(w + line + comma1 + 1, amt_len);
      row.kind = static_cast<std::uint8_t>(w[kind]);
      row.fields = 3;
      if (!accept(row)) return finish();
      ++taken;
      line = lf + 1;
      next = w + line;
    }
    if (line == 0) break;  // a line longer than the window
  }
  return finish();
}

template <bool STRICT>
inline CsvStatus CsvReader::next_transaction(TxnFields& row) {
  // The fast path runs only where an LF is known to follow, so no scan can
  // run past the buffered bytes. A fresh or drained buffer is filled first,
  // so that the first line of a read takes it too.
  if (head_ == tail_) [[unlikely]] (void)refill();
  if (last_lf_ != std::string::npos && head_ <= last_lf_) {
    const char* const base = buf_.data();
    const char* p = base + head_;
    const char* const last = base + last_lf_;
    const char* const readable_end = base + buf_.size();
    while (*p == '\n' && p < last) ++p;  // empty lines
    if (*p != '\n') {
      const char* const start = p;
      std::uint64_t acct = 0, amt = 0;
      bool fault = false;  // read only when STRICT, so the lenient loop drops it
      int kind = -1;
      std::size_t fields = 1;
      p = detail::parse_plain_digits(p, readable_end, acct, fault);
      if (*p == ',') {
        fields = 2;
        p = detail::parse_plain_digits(p + 1, readable_end, amt, fault);
        if (*p == ',') {
          fields = 3;
          ++p;
          if (detail::plain_byte(p)) kind = static_cast<std::uint8_t>(*p);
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
        if (!count_fields(fields)) [[unlikely]] return CsvStatus::unequal_lengths;
        row.acct = acct;
        row.amt = amt;
        row.kind = kind;
        row.fields = fields;
        if constexpr (STRICT) row.fault = fault;
        return CsvStatus::record;
      }
      // A quote, CR or non-ASCII byte: this line takes the general path.
    } else {
      head_ = static_cast<std::size_t>(p - base);
    }
  }
  const CsvStatus st = next();
  if (st == CsvStatus::record) row = txn_fields(record_.fields, STRICT);
  return st;
}

}  // namespace job
