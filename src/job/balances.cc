#include "job/balances.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "job/csv_reader.h"
#include "job/input.h"
#include "job/plan.h"
#include "job/strict.h"

namespace job {

namespace {

std::string csv_position_error(const InputPath& path, const CsvReader& reader, CsvStatus st) {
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
std::string first_line_of_id(const InputPath& path, std::uint64_t id) {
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

common::Result<OpeningBalances> load_balances_in_order(const InputPath& input_dir, bool strict) {
  const InputPath path = input_file(input_dir, BALANCES_CSV);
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

// The parallel load of balances.csv. It reads with the same reader as the
// ordered load and takes only what reads the same in every part (no line
// break inside quotes) and breaks no rule (every id new, no fault); on
// anything else it gives up, leaving the file to the ordered load: that
// keeps one home for every rule and message, and a file with a fault costs
// one wasted fast pass.
namespace {

struct ChunkLoad {
  bool taken = true;  // false: the ordered load must decide
  bool any = false;
  std::uint64_t max_id = 0;
};

// Every row of one line-aligned part [begin, end) of balances.csv stored into
// `table`, which has room for `capacity` ids; `seen` holds one bit per id,
// shared by all parts, so that a repeated id is found whichever part saw it
// first. Every record must have `fields` fields, as the header has. Gives up
// (taken = false) at the first record it does not take.
template <bool STRICT>
ChunkLoad load_chunk(const InputPath& path, std::uint64_t begin, std::uint64_t end,
                     std::size_t fields, std::int64_t* table, std::uint64_t capacity, std::uint64_t* seen) {
  ChunkLoad out;
  auto give_up = [&out] {
    out.taken = false;
    return out;
  };
  auto file = open_input_file(path);
  if (!file) return give_up();
  CsvReader reader(std::move(*file), begin, end - begin);
  reader.set_name(std::string(BALANCES_CSV));
  reader.expect_fields(fields);
  // A line break inside quotes may be a part boundary, where the parts
  // would read that record differently from the ordered load.
  reader.stop_at_quoted_breaks();
  BalanceFields row;
  for (;;) {
    const CsvStatus st = reader.next_balance<STRICT>(row);
    if (st == CsvStatus::end) break;
    if (st != CsvStatus::record || reader.ended_in_quotes() || row.fields < 2 || row.fault || row.id >= capacity) {
      return give_up();
    }
    const std::uint64_t bit = std::uint64_t{1} << (row.id % 64);
    if (std::atomic_ref<std::uint64_t>(seen[row.id / 64]).fetch_or(bit, std::memory_order_relaxed) & bit) {
      return give_up();  // a repeated id: the last row in file order must win
    }
    table[row.id] = row.balance;
    out.max_id = out.any ? std::max(out.max_id, row.id) : row.id;
    out.any = true;
  }
  return out;
}

// `n` line-aligned starts for the bytes [begin, end) of the file: part k
// begins just past the first line feed from begin + k * (end - begin) / n - 1
// on, so that a line starting exactly there starts the part.
std::optional<std::vector<std::uint64_t>> line_starts(const InputPath& path, std::uint64_t begin,
                                                      std::uint64_t end, std::size_t n) {
  auto file = open_input_file(path);
  if (!file) return std::nullopt;
  std::vector<std::uint64_t> starts(n, end);
  starts[0] = begin;
  const std::uint64_t c = (end - begin) / n;
  for (std::size_t k = 1; k < n; ++k) {
    auto start = line_start_after(*file, begin + k * c - 1, end);
    if (!start) return std::nullopt;
    starts[k] = *start;
  }
  return starts;
}

// The parallel load, or nothing when the ordered load must decide.
std::optional<OpeningBalances> load_balances_parallel(const InputPath& path, bool strict,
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
  const auto starts = line_starts(path, begin, *size, chunks);
  if (!starts) return std::nullopt;
  auto parts = common::parallel_map<ChunkLoad>(chunks, [&](std::size_t k) {
    const std::uint64_t part_end = k + 1 < chunks ? (*starts)[k + 1] : *size;
    return strict ? load_chunk<true>(path, (*starts)[k], part_end, fields, table.data(), capacity, seen.data())
                  : load_chunk<false>(path, (*starts)[k], part_end, fields, table.data(), capacity, seen.data());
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

common::Result<OpeningBalances> load_balances(const InputPath& input_dir, bool strict,
                                              std::size_t chunks) {
  if (auto table = load_balances_parallel(input_file(input_dir, BALANCES_CSV), strict, chunks == 0 ? common::chunk_count() : chunks)) {
    return std::move(*table);
  }
  return load_balances_in_order(input_dir, strict);
}

}  // namespace job
