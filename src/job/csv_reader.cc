#include "job/csv_reader.h"

#include <algorithm>
#include <cstring>

#include "common/progress.h"
#include "common/utf8.h"

namespace job {

CsvReader::CsvReader(common::File file, std::uint64_t begin, std::uint64_t limit,
                     std::size_t buffer_bytes)
    : file_(std::move(file)),
      read_pos_(begin),
      read_end_(limit > NO_LIMIT - begin ? NO_LIMIT : begin + limit),
      base_(begin) {
  // A range smaller than the buffer needs no more than its own size; small
  // files and short chunks then cost no large allocation.
  std::uint64_t remaining = read_end_ - read_pos_;
  if (limit == NO_LIMIT) {
    auto size = common::file_size(file_);
    remaining = size && *size > begin ? *size - begin : 0;
  }
  const std::uint64_t want = std::min<std::uint64_t>(remaining + 1, buffer_bytes);
  buf_.resize(std::max<std::size_t>(static_cast<std::size_t>(want), 16));
  record_.fields.reserve(8);
}

CsvReader::CsvReader(std::string_view bytes, std::uint64_t begin, std::uint64_t limit, std::size_t buffer_bytes)
    : memory_(bytes),
      from_memory_(true),
      read_pos_(begin),
      read_end_(limit > NO_LIMIT - begin ? NO_LIMIT : begin + limit),
      base_(begin) {
  const std::uint64_t remaining = bytes.size() > begin ? bytes.size() - begin : 0;
  const std::uint64_t want = std::min<std::uint64_t>(remaining + 1, buffer_bytes);
  buf_.resize(std::max<std::size_t>(static_cast<std::size_t>(want), 16));
  record_.fields.reserve(8);
}

bool CsvReader::refill() {
  if (eof_) return false;
  if (stop_.stop_requested()) [[unlikely]] {
    io_error_ = common::Error{std::string(STOPPED_TEXT), {}};
    failed_ = true;
    eof_ = true;
    return false;
  }
  // Keep the unread bytes, moved to the front.
  if (head_ > 0) {
    std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
    base_ += head_;
    tail_ -= head_;
    head_ = 0;
  }
  if (tail_ == buf_.size()) {
    // One record fills the buffer.
    if (tail_ >= MAX_RECORD_BYTES) return record_too_long();
    buf_.resize(std::min(buf_.size() * 2, MAX_RECORD_BYTES));
  }
  bool grew = false;
  std::uint64_t want = std::min<std::uint64_t>(buf_.size() - tail_, read_end_ - read_pos_);
  if (want == 0) {
    eof_ = true;
  } else {
    common::Result<std::size_t> got = 0;
    if (from_memory_) {
      const std::size_t avail = read_pos_ < memory_.size() ? memory_.size() - static_cast<std::size_t>(read_pos_) : 0;
      const std::size_t n = std::min(static_cast<std::size_t>(want), avail);
      if (n > 0) std::memcpy(buf_.data() + tail_, memory_.data() + read_pos_, n);
      got = n;
    } else {
      got = common::pread_full(file_, buf_.data() + tail_, static_cast<std::size_t>(want), read_pos_);
    }
    if (!got) {
      io_error_ = got.error();
      failed_ = true;
      eof_ = true;
    } else {
      if (counts_progress_ && common::progress_active()) {
        const char* fresh = buf_.data() + tail_;
        common::progress_add(*got, static_cast<std::uint64_t>(std::count(fresh, fresh + *got, '\n')));
      }
      tail_ += *got;
      read_pos_ += *got;
      grew = *got > 0;
      if (*got < want) eof_ = true;
    }
  }
  const void* lf = memrchr(buf_.data() + head_, '\n', tail_ - head_);
  last_lf_ = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data()) : std::string::npos;
  return grew;
}

bool CsvReader::record_too_long() {
  // Only this error path counts the line feeds before the record.
  std::uint64_t line = 1;
  char block[65536];
  for (std::uint64_t pos = 0; pos < base_;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, base_ - pos));
    std::size_t got = 0;
    if (from_memory_) {
      got = std::min(want, pos < memory_.size() ? memory_.size() - static_cast<std::size_t>(pos) : 0);
      std::memcpy(block, memory_.data() + pos, got);
    } else {
      auto r = common::pread_full(file_, block, want, pos);
      if (r) got = *r;
    }
    if (got == 0) break;
    line += static_cast<std::uint64_t>(std::count(block, block + got, '\n'));
    pos += got;
  }
  std::string message = name_;
  message += " line ";
  message += std::to_string(line);
  message += ": record longer than ";
  message += std::to_string(MAX_RECORD_BYTES);
  message += " bytes";
  io_error_ = common::Error{std::move(message), {}};
  failed_ = true;
  eof_ = true;
  return false;
}

CsvStatus CsvReader::next() {
  // The record's position is where the reader stands now, before any empty
  // lines that precede it.
  const std::uint64_t position = base_ + head_;
  quoted_break_ = false;
  ended_in_quotes_ = false;
  for (;;) {
    if (failed_) return CsvStatus::io_error;
    std::size_t start = head_;
    while (start < tail_ && (buf_[start] == '\n' || buf_[start] == '\r')) ++start;
    if (start == tail_) {
      head_ = start;
      if (!refill()) return failed_ ? CsvStatus::io_error : CsvStatus::end;
      continue;
    }
    bool done = false;
    bool ascii = true;
    if (last_lf_ != std::string::npos && start <= last_lf_ && parse_plain(start) == Parse::done) {
      done = true;
    } else if (parse_general(start, ascii) == Parse::done) {
      done = true;
    }
    if (done) {
      record_.position = position;
      record_.start = base_ + start;
      return finish_record(ascii);
    }
    // The record runs past the buffered input: read more and parse it again.
    head_ = start;
    if (!refill() && failed_) return CsvStatus::io_error;
  }
}

CsvReader::Parse CsvReader::parse_plain(std::size_t start) {
  // Fast path for the common line: plain bytes only (no quote, CR or
  // non-ASCII byte). It runs only when an LF is known to follow, so the
  // scan needs no bounds check.
  auto& fields = record_.fields;
  fields.clear();
  const char* p = buf_.data() + start;
  for (;;) {
    const char* const field = p;
    p = detail::skip_field(p);
    fields.emplace_back(field, static_cast<std::size_t>(p - field));
    if (*p == ',') {
      ++p;
    } else if (*p == '\n') {
      head_ = static_cast<std::size_t>(p + 1 - buf_.data());
      return Parse::done;
    } else {
      return Parse::need_more;  // the general path decides
    }
  }
}

CsvReader::Parse CsvReader::parse_general(std::size_t start, bool& ascii) {
  scratch_.clear();
  ends_.clear();
  ascii = true;
  quoted_break_ = false;
  Quoting state = Quoting::start_field;
  std::size_t i = start;
  // A byte order mark at the start of the file belongs to no field: the
  // first record reads the same with it as without it.
  if (base_ + start == 0 && tail_ - start >= BYTE_ORDER_MARK.size() &&
      std::string_view(buf_.data() + start, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) {
    i += BYTE_ORDER_MARK.size();
  }
  for (;; ++i) {
    if (i == tail_) {
      if (!eof_) return Parse::need_more;
      // End of input finishes the record, whatever state it is in.
      ended_in_quotes_ = state == Quoting::in_quoted;
      end_general_record(i);
      return Parse::done;
    }
    const char c = buf_[i];
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (state == Quoting::in_quoted && (c == '\n' || c == '\r')) [[unlikely]] {
      quoted_break_ = true;
      if (stop_at_quoted_breaks_) {
        end_general_record(i + 1);
        return Parse::done;
      }
    }
    if (general_byte(c, state)) {
      end_general_record(i + 1);  // the record consumes its first terminator byte only
      return Parse::done;
    }
  }
}

bool CsvReader::general_byte(char c, Quoting& state) {
  // A byte outside quotes: a comma ends the field, a line break the record,
  // anything else is field data.
  auto unquoted = [&](char b) {
    if (b == ',') {
      ends_.push_back(scratch_.size());
      state = Quoting::start_field;
      return false;
    }
    if (b == '\n' || b == '\r') return true;
    scratch_.push_back(b);
    state = Quoting::in_field;
    return false;
  };
  switch (state) {
    case Quoting::start_field:
      if (c == '"') {
        state = Quoting::in_quoted;
        return false;
      }
      return unquoted(c);
    case Quoting::in_field:
      return unquoted(c);
    case Quoting::in_quoted:
      if (c == '"') {
        state = Quoting::quote_in_quoted;
      } else {
        scratch_.push_back(c);
      }
      return false;
    case Quoting::quote_in_quoted:
      // "" is one quote; after a closing quote the field goes on unquoted.
      if (c == '"') {
        scratch_.push_back('"');
        state = Quoting::in_quoted;
        return false;
      }
      return unquoted(c);
  }
  return false;
}

void CsvReader::end_general_record(std::size_t next_head) {
  ends_.push_back(scratch_.size());
  head_ = next_head;
  auto& fields = record_.fields;
  fields.clear();
  std::size_t from = 0;
  for (std::size_t e : ends_) {
    fields.emplace_back(scratch_.data() + from, e - from);
    from = e;
  }
}

CsvStatus CsvReader::finish_record(bool ascii) {
  record_.index = records_++;
  if (stop_at_quoted_breaks_ && quoted_break_) [[unlikely]] return CsvStatus::quoted_line_break;
  if (!count_fields(record_.fields.size())) return CsvStatus::unequal_lengths;
  if (!ascii) {
    for (std::size_t f = 0; f < record_.fields.size(); ++f) {
      std::size_t bad = common::utf8_valid_up_to(record_.fields[f]);
      if (bad != std::string_view::npos) {
        utf8_field_ = f;
        utf8_valid_ = bad;
        return CsvStatus::invalid_utf8;
      }
    }
  }
  return CsvStatus::record;
}

}  // namespace job
