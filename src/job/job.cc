#include "job/job.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/parallel.h"
#include "job/plan.h"

namespace job {

namespace {

std::string csv_position_error(const std::filesystem::path& path, const CsvReader& reader, CsvStatus st) {
  const CsvRecord& rec = reader.record();
  auto line = line_at(path, rec.position);
  std::string l = line ? std::to_string(*line) : "?";
  if (st == CsvStatus::unequal_lengths) {
    return "CSV error: record " + std::to_string(rec.index) + " (line: " + l + ", byte: " +
           std::to_string(rec.position) + "): found record with " + std::to_string(rec.fields.size()) +
           " fields, but the previous record has " + std::to_string(reader.expected_fields()) + " fields";
  }
  return "CSV parse error: record " + std::to_string(rec.index) + " (line " + l +
         ", field: " + std::to_string(reader.utf8_field()) + ", byte: " + std::to_string(rec.position) +
         "): invalid utf-8: invalid UTF-8 in field " + std::to_string(reader.utf8_field()) +
         " near byte index " + std::to_string(reader.utf8_valid_up_to());
}

std::string line_text(const std::filesystem::path& path, std::uint64_t offset) {
  auto line = line_at(path, offset);
  return line ? std::to_string(*line) : "?";
}

// The account ids seen so far, one bit per slot: 1/64 of the balance
// table's memory, and like it untouched (zero pages) where ids are sparse.
class SlotSet {
 public:
  // Makes room for ids up to `id`; false when the memory cannot be had.
  [[nodiscard]] bool reserve(std::uint64_t id) {
    const auto word = static_cast<std::size_t>(id / 64);
    return word < words_.size() || words_.grow(std::max(word + 1, words_.size() * 2)) || words_.grow(word + 1);
  }
  // False when `id` was already in the set. REQUIRES: reserve(id).
  [[nodiscard]] bool insert(std::uint64_t id) {
    const auto word = static_cast<std::size_t>(id / 64);
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    const bool fresh = (words_[word] & bit) == 0;
    words_[word] |= bit;
    return fresh;
  }

 private:
  common::ZeroedArray<std::uint64_t> words_;
};

// The line of the first balances.csv row with account `id`; reads the file
// again, on the error path only.
std::string first_line_of_id(const std::filesystem::path& path, std::uint64_t id) {
  auto file = open_input_file(path);
  if (!file) return "?";
  CsvReader reader(std::move(*file), 0);
  bool header = true;
  while (reader.next() == CsvStatus::record) {
    const CsvRecord& rec = reader.record();
    if (!std::exchange(header, false) && rec.fields.size() >= 2 && parse_digits(rec.fields[0]) == id) {
      return line_text(path, rec.start);
    }
  }
  return "?";
}

}  // namespace

std::string skipped_warning(const std::filesystem::path& transactions, const Skipped& skipped) {
  if (skipped.rows == 0) return {};
  const std::string line = line_text(transactions, skipped.first);
  if (skipped.rows == 1) {
    return "warning: skipped 1 row of transactions.csv (at line " + line + ") that --strict refuses";
  }
  return "warning: skipped " + std::to_string(skipped.rows) + " rows of transactions.csv (the first at line " + line +
         ") that --strict refuses";
}

common::Result<std::uint64_t> line_at(const std::filesystem::path& path, std::uint64_t offset) {
  auto file = open_input_file(path);
  if (!file) return std::unexpected(file.error());
  std::string buf(1 << 16, '\0');
  std::uint64_t line = 1;
  std::uint64_t pos = 0;
  while (pos < offset) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), offset - pos));
    auto got = common::pread_full(*file, buf.data(), want, pos);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    line += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + *got, '\n'));
    pos += *got;
  }
  return line;
}

common::Result<common::File> open_input_file(const std::filesystem::path& path) {
  auto file = common::open_input(path, common::ErrorName::none);
  if (!file) return file;
  auto regular = common::is_regular_file(*file);
  if (!regular) return std::unexpected(regular.error());
  // Chunks are read at offsets by several readers, which a pipe or a device
  // cannot serve; an endless one (/dev/zero) would never end the job either.
  if (!*regular) return common::fail("input file " + path.string() + " is not a regular file");
  return file;
}

common::Result<OpeningBalances> load_balances_in_order(const std::filesystem::path& input_dir, bool strict) {
  const auto path = input_dir / BALANCES_CSV;
  auto file = open_input_file(path);
  if (!file) return std::unexpected(file.error());
  CsvReader reader(std::move(*file), 0);
  reader.set_name(std::string(BALANCES_CSV));

  OpeningBalances table;
  std::size_t slots = 0;  // visible length N; the table may hold spare capacity
  SlotSet seen;           // strict: the ids read so far
  bool header = true;
  for (;;) {
    CsvStatus st = reader.next();
    if (st == CsvStatus::end) break;
    if (st == CsvStatus::io_error) return std::unexpected(reader.io_error());
    const CsvRecord& rec = reader.record();
    if (strict && st == CsvStatus::unequal_lengths) {
      return common::fail("balances.csv line " + line_text(path, rec.start) + ": expected " +
                          std::to_string(reader.expected_fields()) + " fields as in the header, found " +
                          std::to_string(rec.fields.size()) + ": " +
                          quoted_field(raw_line(path, rec.start, CsvReader::NO_LIMIT)));
    }
    if (st != CsvStatus::record) return common::fail(csv_position_error(path, reader, st));
    if (header) {
      // It fixes the field count; its content is never looked at, so a
      // header that is really a row would lose that account's balance.
      if (strict && looks_like_balance(rec.fields)) return std::unexpected(balances_head_error(path, rec.start));
      header = false;
      continue;
    }
    if (rec.fields.size() < 2) {
      if (strict) {
        return common::fail("balances.csv line " + line_text(path, rec.start) + ": expected at least 2 fields, found " +
                            std::to_string(rec.fields.size()) + ": " +
                            quoted_field(raw_line(path, rec.start, CsvReader::NO_LIMIT)));
      }
      return common::fail("balances.csv line " + line_text(path, rec.start) + ": expected 2 fields, found " +
                          std::to_string(rec.fields.size()));
    }
    std::uint64_t id = 0;
    std::int64_t balance = 0;
    if (strict) {
      if (auto fault = strict_balances_row(rec.fields, id, balance); !fault.empty()) {
        return common::fail("balances.csv line " + line_text(path, rec.start) + ": " + fault);
      }
    } else {
      id = parse_digits(rec.fields[0]);
      balance = static_cast<std::int64_t>(parse_digits(rec.fields[1]));
    }
    if (id >= slots) {
      // Every table of the job is indexed by id, so an id whose tables cannot
      // be allocated cannot be run at all; id + 1 must not wrap either.
      const bool representable = id < std::numeric_limits<std::size_t>::max() / (8 * sizeof(std::int64_t));
      std::size_t want = representable ? static_cast<std::size_t>(id) + 1 : 0;
      std::size_t capacity = std::max(want, table.size() * 2);
      if (!representable || (table.size() < want && !table.grow(capacity) && !table.grow(want)) ||
          (strict && !seen.reserve(id))) {
        return common::fail("balances.csv line " + line_text(path, rec.start) + ": account id " +
                            std::to_string(id) + " is too large: its account tables cannot be allocated");
      }
      slots = want;
    }
    if (strict && !seen.insert(id)) {
      return common::fail("balances.csv line " + line_text(path, rec.start) + ": account id " +
                          quoted_field(rec.fields[0]) + " already appeared on line " +
                          first_line_of_id(path, id));
    }
    table[static_cast<std::size_t>(id)] = balance;
  }
  table.truncate(slots);
  return table;
}

// The parallel load of balances.csv. It takes only the common shape (plain
// lines of digits and commas, every id new) and gives up on anything else,
// leaving the file to the ordered load: that keeps one home for every rule
// and message, and a file with a fault costs one wasted fast pass.
namespace {

// Bytes read per step of a chunk: as for the transaction chunks, large
// enough that the read calls cost nothing next to parsing.
constexpr std::size_t BALANCES_BLOCK = std::size_t{1} << 20;

struct ChunkLoad {
  bool taken = true;  // false: the ordered load must decide
  bool any = false;
  std::uint64_t max_id = 0;
};

// Every row of one line-aligned part [begin, end) of balances.csv stored into
// `table`, which has room for `capacity` ids; `seen` holds one bit per id,
// shared by all parts, so that a repeated id is found whichever part saw it
// first. Gives up (taken = false) at the first line it does not take.
ChunkLoad load_chunk(const std::filesystem::path& path, std::uint64_t begin, std::uint64_t end,
                     std::size_t fields, bool strict, std::int64_t* table, std::uint64_t capacity,
                     std::uint64_t* seen) {
  ChunkLoad out;
  auto give_up = [&out] {
    out.taken = false;
    return out;
  };
  auto file = open_input_file(path);
  if (!file) return give_up();
  std::string buf(BALANCES_BLOCK + 1, '\0');  // + 1: a line feed after an unterminated last line
  std::size_t carry = 0;
  std::uint64_t pos = begin;
  while (pos < end || carry > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(BALANCES_BLOCK - carry, end - pos));
    auto got = common::pread_full(*file, buf.data() + carry, want, pos);
    if (!got) return give_up();
    if (*got < want) end = pos + *got;  // the file is shorter than planned
    pos += *got;
    std::size_t len = carry + *got;
    if (pos >= end && len > 0 && buf[len - 1] != '\n') buf[len++] = '\n';
    const char* const base = buf.data();
    const char* const readable_end = base + buf.size();
    const void* lf = memrchr(base, '\n', len);
    if (lf == nullptr) {
      if (len == BALANCES_BLOCK || pos >= end) return give_up();  // a line longer than a block
      carry = len;
      continue;
    }
    const char* const last = static_cast<const char*>(lf);
    const char* p = base;
    while (p <= last) {
      if (*p == '\n') {  // empty line
        ++p;
        continue;
      }
      std::uint64_t id = 0, value = 0;
      bool fault = false;
      p = detail::parse_plain_digits(p, readable_end, id, fault);
      if (*p != ',') return give_up();
      ++p;
      const bool negative = strict && *p == '-';
      p = detail::parse_plain_digits(p + (negative ? 1 : 0), readable_end, value, fault);
      std::size_t count = 2;
      while (*p == ',') {
        ++count;
        p = detail::skip_field(p + 1);
      }
      if (*p != '\n' || count != fields || (strict && fault) || id >= capacity) return give_up();
      ++p;
      const std::uint64_t bit = std::uint64_t{1} << (id % 64);
      if (std::atomic_ref<std::uint64_t>(seen[id / 64]).fetch_or(bit, std::memory_order_relaxed) & bit) {
        return give_up();  // a repeated id: the last row in file order must win
      }
      table[id] = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
      out.max_id = out.any ? std::max(out.max_id, id) : id;
      out.any = true;
    }
    carry = len - static_cast<std::size_t>(last + 1 - base);
    std::memmove(buf.data(), last + 1, carry);
  }
  return out;
}

// `n` line-aligned starts for the bytes [begin, end) of the file.
std::vector<std::uint64_t> line_starts(const std::filesystem::path& path, std::uint64_t begin, std::uint64_t end,
                                       std::size_t n, bool& ok) {
  std::vector<std::uint64_t> starts(n, end);
  starts[0] = begin;
  auto file = open_input_file(path);
  ok = static_cast<bool>(file);
  if (!ok) return starts;
  const std::uint64_t c = (end - begin) / n;
  char buf[4096];
  for (std::size_t k = 1; k < n; ++k) {
    // Part k begins just past the first line feed before begin + k * c.
    for (std::uint64_t p = begin + k * c - 1; p < end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, end - p));
      auto got = common::pread_full(*file, buf, want, p);
      if (!got || *got == 0) {
        ok = false;
        return starts;
      }
      if (const void* lf = std::memchr(buf, '\n', *got)) {
        starts[k] = p + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buf) + 1;
        break;
      }
      p += *got;
    }
  }
  return starts;
}

// The parallel load, or nothing when the ordered load must decide.
std::optional<OpeningBalances> load_balances_parallel(const std::filesystem::path& path, bool strict,
                                                      std::size_t chunks) {
  auto file = open_input_file(path);
  if (!file) return std::nullopt;
  auto size = common::file_size(*file);
  if (!size) return std::nullopt;
  // The header record, read by the full reader: it may hold anything.
  CsvReader header(std::move(*file), 0, CsvReader::NO_LIMIT, 1 << 16);
  const CsvStatus st = header.next();
  if (st == CsvStatus::end) return OpeningBalances{};
  if (st != CsvStatus::record) return std::nullopt;
  if (strict && looks_like_balance(header.record().fields)) return std::nullopt;
  const std::size_t fields = header.record().fields.size();
  const std::uint64_t begin = header.offset();
  if (begin >= *size) return OpeningBalances{};

  // Every row takes at least 4 bytes ("0,0" and a line feed), so ids below
  // the data's size cover every file whose ids are about as dense as its
  // rows. The room is reserved address space; only the pages that ids touch
  // become memory.
  const std::uint64_t capacity = std::max<std::uint64_t>(*size - begin, 1 << 16);
  OpeningBalances table;
  common::ZeroedArray<std::uint64_t> seen;
  if (!table.allocate(static_cast<std::size_t>(capacity)) ||
      !seen.allocate(static_cast<std::size_t>(capacity / 64 + 1))) {
    return std::nullopt;
  }
  bool ok = true;
  const auto starts = line_starts(path, begin, *size, chunks, ok);
  if (!ok) return std::nullopt;
  auto parts = common::parallel_map<ChunkLoad>(chunks, [&](std::size_t k) {
    const std::uint64_t part_end = k + 1 < chunks ? starts[k + 1] : *size;
    return load_chunk(path, starts[k], part_end, fields, strict, table.data(), capacity, seen.data());
  });
  std::uint64_t slots = 0;
  for (const ChunkLoad& part : parts) {
    if (!part.taken) return std::nullopt;
    if (part.any) slots = std::max(slots, part.max_id + 1);
  }
  table.truncate(static_cast<std::size_t>(slots));
  return table;
}

}  // namespace

common::Result<OpeningBalances> load_balances(const std::filesystem::path& input_dir, bool strict,
                                              std::size_t chunks) {
  if (auto table = load_balances_parallel(input_dir / BALANCES_CSV, strict, chunks == 0 ? common::chunk_count() : chunks)) {
    return std::move(*table);
  }
  return load_balances_in_order(input_dir, strict);
}

common::Result<std::vector<std::uint64_t>> chunk_starts(const std::filesystem::path& path, std::size_t n) {
  auto file = open_input_file(path);
  if (!file) return std::unexpected(file.error());
  auto size = common::file_size(*file);
  if (!size) return std::unexpected(size.error());
  const std::uint64_t len = *size;
  const std::uint64_t c = len / n;
  std::vector<std::uint64_t> starts(n, len);
  char buf[4096];
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t p = k * c;
    if (p >= len) continue;
    // Find the first line feed at or after p; the chunk starts just past it.
    std::uint64_t start = len;
    while (p < len) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, len - p));
      auto got = common::pread_full(*file, buf, want, p);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      const void* lf = std::memchr(buf, '\n', *got);
      if (lf != nullptr) {
        start = p + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buf) + 1;
        break;
      }
      p += *got;
    }
    starts[k] = start;
  }
  return starts;
}

common::Result<CsvReader> chunk_reader(const std::filesystem::path& path, const std::vector<std::uint64_t>& starts,
                                       std::size_t k) {
  return chunk_reader(ChunkPlan{path, starts, CsvReader::NO_LIMIT}, k);
}

common::Error row_error(const std::filesystem::path& transactions, const CsvReader& reader, const TxnFields& row,
                        RowFault fault, const RowRules& rules) {
  const std::uint64_t start = reader.record().start;
  if (rules.strict) return strict_row_error(transactions, start, reader.range_end(), rules);
  std::string where = "transactions.csv line " + line_text(transactions, start) + ": ";
  switch (fault) {
    case RowFault::few_fields:
      return {where + "expected 3 fields, found " + std::to_string(row.fields), {}};
    case RowFault::empty_type:
      return {where + "empty transaction type", {}};
    case RowFault::out_of_range:
    case RowFault::malformed:
    case RowFault::none:
      break;
  }
  return {where + account_slot_fault(row.acct, rules.slots), {}};
}

}  // namespace job
