#include "db2/import.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <string>

#include "common/atomic_file.h"
#include "common/direct_writer.h"
#include "common/file.h"
#include "common/progress.h"
#include "common/utf8.h"
#include "db2/del.h"

namespace db2 {

namespace {

// Large enough that the write calls, not the per-record work, stay cheap.
constexpr std::size_t WRITE_BUFFER = std::size_t{1} << 20;

// Longest DECIMAL value written: a sign and 19 digits.
constexpr std::size_t MAX_DECIMAL_TEXT = 20;

struct ColumnPlan {
  bool decimal;
  bool nullable;
  std::uint32_t scale;
};

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Non-zero when some byte of `w` equals `c` (exact for the question "any").
constexpr std::uint64_t has_byte(std::uint64_t w, char c) {
  const std::uint64_t x = w ^ (ONES * static_cast<unsigned char>(c));
  return (x - ONES) & ~x & HIGHS;
}

constexpr bool needs_quote_byte(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

// Scans eight bytes per step: a byte-wise loop here took a fifth of the
// import's time.
inline bool needs_quote(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if ((has_byte(w, ',') | has_byte(w, '"') | has_byte(w, '\r') | has_byte(w, '\n')) != 0) return true;
  }
  for (; n > 0; ++p, --n) {
    if (needs_quote_byte(*p)) return true;
  }
  return false;
}

// Writes csv_quote(text) at `w`, which has room for 2 * size + 2 bytes.
inline char* put_quoted(char* w, std::string_view text) {
  if (!needs_quote(text)) {
    // An empty field may be a view with no data pointer at all, which
    // memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(w, text.data(), text.size());
    return w + text.size();
  }
  *w++ = '"';
  for (char c : text) {
    if (c == '"') *w++ = '"';
    *w++ = c;
  }
  *w++ = '"';
  return w;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Small imports need no megabyte of buffer: the output is at most about
// twice the input (quotes doubled) plus the header.
std::size_t output_buffer_size(std::size_t input_bytes) {
  return std::min(WRITE_BUFFER, 2 * input_bytes + 4096);
}

bool is_header(const std::vector<std::string_view>& fields, const std::vector<Db2Column>& columns) {
  if (fields.size() != columns.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!ascii_iequal(common::trim_white_space(fields[i]), common::trim_white_space(columns[i].name))) return false;
  }
  return true;
}

// The output file behind its buffer, with every failure worded for the user.
class Output {
 public:
  Output(common::AtomicFile file, std::size_t buffer)
      : file_(std::move(file)),
        direct_(file_.straight_through() ? common::DirectWriter(file_.fd(), common::DirectWriter::Shared{})
                                         : common::DirectWriter(file_.fd())),
        writer_(direct_, buffer),
        path_(file_.target().string()) {}

  [[nodiscard]] common::Result<void> write(std::string_view bytes) { return checked(writer_.write(bytes)); }
  [[nodiscard]] common::Result<char*> reserve(std::size_t n) {
    auto room = writer_.reserve(n);
    if (!room) return std::unexpected(failure(room.error()));
    return room;
  }
  void commit(std::size_t n) { writer_.commit(n); }

  // Writes what is buffered and puts the file in place.
  [[nodiscard]] common::Result<void> finish() {
    if (auto f = checked(writer_.flush()); !f) return f;
    if (auto f = checked(direct_.finish()); !f) return f;
    return checked(file_.commit());
  }

  // Ends a failed import with `error`. A replaced file is simply not
  // committed, so its previous content stays. A device or FIFO has nothing
  // to keep: the records before the failing row go on to it, as an
  // unbuffered writer would have sent them, and a failure to send them is
  // what such a writer would have met first, so it is reported instead.
  [[nodiscard]] std::unexpected<common::Error> stop(common::Error error) {
    if (file_.straight_through()) {
      if (auto f = finish(); !f) return std::unexpected(f.error());
    }
    return std::unexpected(std::move(error));
  }

 private:
  [[nodiscard]] common::Error failure(const common::Error& e) const {
    return common::Error{"cannot write " + path_ + ": " + e.message, {}};
  }
  [[nodiscard]] common::Result<void> checked(common::Result<void> r) const {
    if (!r) return std::unexpected(failure(r.error()));
    return {};
  }

  common::AtomicFile file_;
  // A regular file of our own is written direct, a block at a time on a
  // thread of its own, while the records are converted; see DirectWriter.
  // A descriptor written straight through is the caller's or a stream's.
  common::DirectWriter direct_;
  common::BufferedWriter writer_;  // flushes into direct_
  std::string path_;
};

std::string row_prefix(std::uint64_t row) { return "row " + std::to_string(row) + ": "; }

std::string header_line(const std::vector<Db2Column>& columns) {
  std::string header;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) header += ',';
    header += csv_quote(columns[i].name);
  }
  header += '\n';
  return header;
}

// Converts the fields of one data record (as many as there are columns) and
// writes its line. Returns the row's error or the write error.
common::Result<void> write_record(Output& out, const std::vector<Db2Column>& columns,
                                  const std::vector<ColumnPlan>& plan, const std::vector<std::string_view>& fields,
                                  std::size_t line_size, std::uint64_t row) {
  // Quoting at most doubles a value and adds two quotes; a DECIMAL value
  // takes at most MAX_DECIMAL_TEXT bytes whatever its field held.
  auto room = out.reserve(2 * line_size + columns.size() * (MAX_DECIMAL_TEXT + 3) + 1);
  if (!room) return std::unexpected(room.error());
  char* const start = *room;
  char* w = start;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) *w++ = ',';
    const std::string_view field = fields[i];
    const ColumnPlan& c = plan[i];
    if (is_null_field(field)) {
      if (!c.nullable) [[unlikely]] {
        return common::fail(row_prefix(row) + "field " + columns[i].name + ": NULL in non-nullable column");
      }
      continue;
    }
    if (c.decimal) {
      const Decimal d = parse_decimal(field, c.scale);
      if (d.fault != DecimalFault::none) [[unlikely]] {
        return common::fail(row_prefix(row) + "field " + columns[i].name + ": " +
                            decimal_message(d.fault, field, c.scale));
      }
      w = std::to_chars(w, w + MAX_DECIMAL_TEXT, d.value).ptr;
    } else {
      w = put_quoted(w, field);
    }
  }
  *w++ = '\n';
  out.commit(static_cast<std::size_t>(w - start));
  return {};
}

common::Result<std::vector<Db2Column>> read_schema(const std::filesystem::path& path, const common::File& file) {
  auto text = common::read_up_to(file, MAX_SCHEMA_BYTES);
  if (!text) return std::unexpected(text.error());
  if (text->size() > MAX_SCHEMA_BYTES) {
    return common::fail("schema file " + path.string() + " is larger than " + std::to_string(MAX_SCHEMA_BYTES) +
                        " bytes");
  }
  if (!common::is_utf8(*text)) return common::fail("stream did not contain valid UTF-8");
  return parse_schema(*text);
}

// Refuses an output that would overwrite one of the inputs it is made from.
common::Result<void> check_output_apart(const std::filesystem::path& out, const common::File& input,
                                        const std::filesystem::path& input_path, std::string_view kind) {
  auto same = common::same_file(input, out);
  if (!same) return std::unexpected(same.error());
  if (*same) {
    return common::fail("output " + out.string() + " is the same file as the " + std::string(kind) + " " +
                        input_path.string());
  }
  return {};
}

}  // namespace

std::string csv_quote(std::string_view text) {
  std::string out(2 * text.size() + 2, '\0');
  char* end = put_quoted(out.data(), text);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

namespace {

// Converts DEL lines into the output, keeping the row count and the header
// check across calls, so the text can come in blocks.
class Converter {
 public:
  Converter(const std::vector<Db2Column>& columns, Output& out) : columns_(columns), out_(out) {
    plan_.reserve(columns.size());
    for (const Db2Column& c : columns) plan_.push_back({c.db2_type == "DECIMAL", c.nullable, c.scale});
  }

  // Converts every line of `text` that ends in a line feed and, when `last`,
  // the unterminated line after them too. Returns the bytes consumed, or the
  // first row or write error.
  common::Result<std::size_t> convert(std::string_view text, bool last) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
      auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (lf == nullptr && !last) break;
      ++row_;
      std::string_view line(p, static_cast<std::size_t>((lf != nullptr ? lf : end) - p));
      p = lf != nullptr ? lf + 1 : end;
      if (line.size() + (lf != nullptr ? 1 : 0) > MAX_RECORD_BYTES) [[unlikely]] return record_too_long(row_);
      if (lf != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto r = convert_line(line); !r) [[unlikely]] return std::unexpected(r.error());
    }
    return static_cast<std::size_t>(p - text.data());
  }

  [[nodiscard]] std::uint64_t written() const { return written_; }
  // Lines read so far, blank ones and a header included.
  [[nodiscard]] std::uint64_t lines() const { return row_; }

  // The error of a record over MAX_RECORD_BYTES on line `row`.
  [[nodiscard]] static std::unexpected<common::Error> record_too_long(std::uint64_t row) {
    return common::fail(row_prefix(row) + "record longer than " + std::to_string(MAX_RECORD_BYTES) + " bytes");
  }

 private:
  common::Result<void> convert_line(std::string_view line) {
    if (common::is_blank(line)) return {};
    const SplitResult split = split_line(line, fields_, scratch_);
    if (split.fault != SplitFault::none) [[unlikely]] {
      return common::fail(row_prefix(row_) + split_message(split));
    }
    if (first_line_) {
      first_line_ = false;
      if (is_header(fields_, columns_)) return {};
    }
    if (fields_.size() != columns_.size()) [[unlikely]] {
      return common::fail(row_prefix(row_) + "expected " + std::to_string(columns_.size()) + " fields, found " +
                          std::to_string(fields_.size()));
    }
    if (auto w = write_record(out_, columns_, plan_, fields_, line.size(), row_); !w) return w;
    ++written_;
    return {};
  }

  const std::vector<Db2Column>& columns_;
  Output& out_;
  std::vector<ColumnPlan> plan_;
  std::vector<std::string_view> fields_;
  std::string scratch_;
  std::uint64_t row_ = 0;
  std::uint64_t written_ = 0;
  bool first_line_ = true;
};

// Creates the output, writes the header, lets `feed` convert the text and
// puts the output in place; every failure leaves the previous output.
common::Result<std::uint64_t> run_import(const std::vector<Db2Column>& columns, const std::filesystem::path& out_path,
                                         std::size_t input_bytes,
                                         const std::function<common::Result<void>(Converter&)>& feed) {
  if (columns.empty()) return common::fail("schema is empty: no columns to import");
  // The directory lock that bench takes, so that one import or run at a
  // time makes temporaries there. Held, it means that any temporary of this
  // output is a killed import's, to be swept before ours exists.
  const auto dir = out_path.has_parent_path() ? out_path.parent_path() : std::filesystem::path(".");
  auto lock = common::DirLock::try_lock(dir);
  if (lock && lock->has_value()) common::remove_stale_temporaries(out_path);
  // The user names this output, so a pipe or a device named there is
  // written to, as shells and other converters do.
  auto file = common::AtomicFile::create(out_path, common::AtomicFile::Streams::write_through);
  if (!file) return common::fail("cannot create " + out_path.string() + ": " + file.error().message);
  if (file->straight_through()) {
    // No temporary: the directory plays no part, and two imports into
    // /dev/stdout, say, must not keep each other out.
    lock = std::optional<common::DirLock>();
  } else if (!lock) {
    return common::fail("cannot create " + out_path.string() + ": " + lock.error().message);
  } else if (!lock->has_value()) {
    return common::fail("output directory " + dir.string() + " is in use by another run");
  }
  Output out(std::move(*file), output_buffer_size(input_bytes));
  if (auto w = out.write(header_line(columns)); !w) return std::unexpected(w.error());
  Converter converter(columns, out);
  if (auto fed = feed(converter); !fed) return out.stop(fed.error());
  if (auto done = out.finish(); !done) return std::unexpected(done.error());
  return converter.written();
}

// Bytes of the DEL file read per step. The file is streamed, so memory stays
// at one block whatever the file's size: a line that does not fit in a block
// is longer than any record may be.
constexpr std::size_t DEL_BLOCK = std::size_t{4} << 20;
static_assert(DEL_BLOCK > MAX_RECORD_BYTES);

// Reads `file` in blocks and hands `fn` its text in pieces that end at a
// line feed (the last piece: at the end of the file), so no piece splits a
// line or a UTF-8 sequence. Returns false when it stopped at a line that
// fills a whole block: every line before it was handed over, nothing of it
// or after it was.
common::Result<bool> for_each_piece(const common::File& file,
                                    const std::function<common::Result<void>(std::string_view, bool)>& fn) {
  std::string buf(DEL_BLOCK, '\0');
  std::size_t carry = 0;
  std::uint64_t pos = 0;
  for (;;) {
    const std::size_t want = buf.size() - carry;
    auto got = common::pread_full(file, buf.data() + carry, want, pos);
    if (!got) return std::unexpected(got.error());
    pos += *got;
    const std::size_t len = carry + *got;
    const bool last = *got < want;
    std::size_t piece = len;
    if (!last) {
      const void* lf = memrchr(buf.data(), '\n', len);
      piece = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data()) + 1 : 0;
    }
    if (auto r = fn(std::string_view(buf.data(), piece), last); !r) return std::unexpected(r.error());
    if (last) return true;
    carry = len - piece;
    if (carry == buf.size()) return false;
    std::memmove(buf.data(), buf.data() + piece, carry);
  }
}

common::Result<void> check_utf8(std::string_view piece) {
  if (!common::is_utf8(piece)) return common::fail("stream did not contain valid UTF-8");
  return {};
}

}  // namespace

common::Result<std::uint64_t> import_del(const std::vector<Db2Column>& columns, std::string_view del,
                                         const std::filesystem::path& out_path) {
  return run_import(columns, out_path, del.size(), [&](Converter& converter) -> common::Result<void> {
    auto used = converter.convert(del, true);
    if (!used) return std::unexpected(used.error());
    return {};
  });
}

common::Result<std::uint64_t> import_files(const std::filesystem::path& schema, const std::filesystem::path& del,
                                           const std::filesystem::path& out) {
  auto schema_file = common::open_input(schema);
  if (!schema_file) return std::unexpected(schema_file.error());
  auto columns = read_schema(schema, *schema_file);
  if (!columns) return std::unexpected(columns.error());

  auto del_file = common::open_input(del);
  if (!del_file) return std::unexpected(del_file.error());
  auto regular = common::is_regular_file(*del_file);
  if (!regular) return std::unexpected(regular.error());
  if (!*regular) return common::fail("DEL file " + del.string() + " is not a regular file");
  if (auto apart = check_output_apart(out, *del_file, del, "DEL file"); !apart) return std::unexpected(apart.error());
  if (auto apart = check_output_apart(out, *schema_file, schema, "schema file"); !apart) {
    return std::unexpected(apart.error());
  }
  // Read, not mapped: a mapping of a file that another process truncates
  // faults with SIGBUS on the lost pages, where a read sees a consistent
  // (shorter) text. A text that is not UTF-8 fails before any output is
  // created, so the file is read twice; the second pass checks again in
  // case it changed in between.
  // A line too long to be a record stops this pass; the conversion reports
  // it with its row.
  if (auto utf8 = for_each_piece(*del_file, [](std::string_view piece, bool) { return check_utf8(piece); }); !utf8) {
    return std::unexpected(utf8.error());
  }
  auto size = common::file_size(*del_file);
  if (!size) return std::unexpected(size.error());
  return run_import(*columns, out, static_cast<std::size_t>(*size), [&](Converter& converter) -> common::Result<void> {
    auto whole = for_each_piece(*del_file, [&](std::string_view piece, bool last) -> common::Result<void> {
      if (auto utf8 = check_utf8(piece); !utf8) return utf8;
      const std::uint64_t before = converter.lines();
      auto used = converter.convert(piece, last);
      if (!used) return std::unexpected(used.error());
      // Told once per piece, a few MiB at a time, never per line.
      if (common::progress_active()) common::progress_add(*used, converter.lines() - before);
      return {};
    });
    if (!whole) return std::unexpected(whole.error());
    if (!*whole) return Converter::record_too_long(converter.lines() + 1);
    return {};
  });
}

}  // namespace db2
