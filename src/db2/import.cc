#include "db2/import.h"

#include <charconv>
#include <cstring>
#include <string>

#include "common/file.h"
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
  Output(common::File file, const std::filesystem::path& path, std::size_t buffer)
      : writer_(std::move(file), buffer), path_(path.string()) {}

  [[nodiscard]] common::Result<void> write(std::string_view bytes) { return checked(writer_.write(bytes)); }
  [[nodiscard]] common::Result<char*> reserve(std::size_t n) {
    auto room = writer_.reserve(n);
    if (!room) return std::unexpected(failure(room.error()));
    return room;
  }
  void commit(std::size_t n) { writer_.commit(n); }
  [[nodiscard]] common::Result<void> close() { return checked(writer_.close()); }

 private:
  [[nodiscard]] common::Error failure(const common::Error& e) const {
    return common::Error{"cannot write " + path_ + ": " + e.message, {}};
  }
  [[nodiscard]] common::Result<void> checked(common::Result<void> r) const {
    if (!r) return std::unexpected(failure(r.error()));
    return {};
  }

  common::BufferedWriter writer_;
  std::string path_;
};

// Ends a failed import: the records before the failing row are still in the
// buffer and must reach the file. A failure to write them is what an
// unbuffered writer would have met first, so it is reported instead.
std::unexpected<common::Error> stop(Output& out, std::string message) {
  auto closed = out.close();
  if (!closed) return std::unexpected(closed.error());
  return common::fail(std::move(message));
}

std::string row_prefix(std::uint64_t row) { return "row " + std::to_string(row) + ": "; }

}  // namespace

std::string csv_quote(std::string_view text) {
  std::string out(2 * text.size() + 2, '\0');
  char* end = put_quoted(out.data(), text);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

common::Result<std::uint64_t> import_del(const std::vector<Db2Column>& columns, std::string_view del,
                                         const std::filesystem::path& out_path) {
  if (columns.empty()) return common::fail("schema is empty: no columns to import");
  auto file = common::open_write(out_path);
  if (!file) return common::fail("cannot create " + out_path.string() + ": " + file.error().message);
  Output out(std::move(*file), out_path, output_buffer_size(del.size()));

  std::vector<ColumnPlan> plan;
  plan.reserve(columns.size());
  std::string header;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Db2Column& c = columns[i];
    plan.push_back({c.db2_type == "DECIMAL", c.nullable, c.scale});
    if (i != 0) header += ',';
    header += csv_quote(c.name);
  }
  header += '\n';
  if (auto w = out.write(header); !w) return std::unexpected(w.error());

  std::vector<std::string_view> fields;
  std::string scratch;
  std::uint64_t row = 0;
  std::uint64_t written = 0;
  bool first_line = true;
  const char* p = del.data();
  const char* const end = p + del.size();
  while (p != end) {
    ++row;
    auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    std::string_view line(p, static_cast<std::size_t>((lf != nullptr ? lf : end) - p));
    p = lf != nullptr ? lf + 1 : end;
    if (lf != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (common::is_blank(line)) continue;

    const SplitResult split = split_line(line, fields, scratch);
    if (split.fault != SplitFault::none) [[unlikely]] {
      return stop(out, row_prefix(row) + split_message(split));
    }
    if (first_line) {
      first_line = false;
      if (is_header(fields, columns)) continue;
    }
    if (fields.size() != columns.size()) [[unlikely]] {
      return stop(out, row_prefix(row) + "expected " + std::to_string(columns.size()) + " fields, found " +
                           std::to_string(fields.size()));
    }

    // Quoting at most doubles a value and adds two quotes; a DECIMAL value
    // takes at most MAX_DECIMAL_TEXT bytes whatever its field held.
    auto room = out.reserve(2 * line.size() + columns.size() * (MAX_DECIMAL_TEXT + 3) + 1);
    if (!room) return std::unexpected(room.error());
    char* const start = *room;
    char* w = start;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 0) *w++ = ',';
      const std::string_view field = fields[i];
      const ColumnPlan& c = plan[i];
      if (is_null_field(field)) {
        if (!c.nullable) [[unlikely]] {
          return stop(out, row_prefix(row) + "field " + columns[i].name + ": NULL in non-nullable column");
        }
        continue;
      }
      if (c.decimal) {
        const Decimal d = parse_decimal(field, c.scale);
        if (d.fault != DecimalFault::none) [[unlikely]] {
          return stop(out, row_prefix(row) + "field " + columns[i].name + ": " +
                               decimal_message(d.fault, field, c.scale));
        }
        w = std::to_chars(w, w + MAX_DECIMAL_TEXT, d.value).ptr;
      } else {
        w = put_quoted(w, field);
      }
    }
    *w++ = '\n';
    out.commit(static_cast<std::size_t>(w - start));
    ++written;
  }
  if (auto closed = out.close(); !closed) return std::unexpected(closed.error());
  return written;
}

}  // namespace db2
