// Fuzzes the DEL side of the importer: field splitting, DECIMAL conversion,
// csv_quote and import_del itself.
//
// Input: byte 0 picks a DECIMAL scale (0-19), the rest is DEL text. Checks:
// every field view lies inside the line or the scratch buffer; a converted
// DECIMAL with scale 0 reads back to itself; csv_quote of every field, read
// back by the job's CSV reader, gives the field again; import_del never
// counts more records than the text has lines.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "job/csv_reader.h"
#include "db2/del.h"
#include "db2/import.h"
#include "fuzz_support.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_quote_round_trip(std::string_view text) {
  // Read as the second line: a byte order mark at the very start of a file
  // is no part of its first field, whatever the field holds.
  const std::string quoted = "h\n" + db2::csv_quote(text) + "\n";
  job::CsvReader reader(std::string_view(quoted), 0);
  if (reader.next() != job::CsvStatus::record) std::abort();
  const job::CsvStatus st = reader.next();
  if (text.empty()) {
    if (st != job::CsvStatus::end) std::abort();  // an empty line is no record
    return;
  }
  if (st != job::CsvStatus::record && st != job::CsvStatus::invalid_utf8) std::abort();
  const auto& fields = reader.record().fields;
  if (fields.size() != 1 || fields[0] != text) std::abort();
  if (reader.next() != job::CsvStatus::end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t scale = data[0] % 20;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string_view> fields;
  std::string scratch;
  std::size_t lines = 0;
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t lf = text.find('\n', from);
    std::string_view line = text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lines;
    const db2::SplitResult split = db2::split_line(line, fields, scratch);
    if (split.fault == db2::SplitFault::none) {
      for (std::string_view f : fields) {
        if (!inside(f, line) && !inside(f, scratch)) std::abort();
        check_quote_round_trip(f);
        const db2::Decimal d = db2::parse_decimal(f, scale);
        if (d.fault == db2::DecimalFault::none && scale == 0) {
          const db2::Decimal back = db2::parse_decimal(std::to_string(d.value), 0);
          if (back.fault != db2::DecimalFault::none || back.value != d.value) std::abort();
        }
        if (d.fault != db2::DecimalFault::none && db2::decimal_message(d.fault, f, scale).empty()) std::abort();
      }
    } else if (split.column == 0 || db2::split_message(split).empty()) {
      std::abort();
    }
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }

  const std::vector<db2::Db2Column> columns = {
      {"amount", "DECIMAL", 18, scale, true, false},
      {"name", "CHAR", 0, 0, false, false},
      {"n", "INTEGER", 0, 0, true, true},
  };
  const fuzz::ScratchDir& dir = fuzz::shared_dir();
  auto rows = db2::import_del(columns, text, dir.path() / "out.csv");
  if (rows && *rows > lines) std::abort();
  if (!rows && (rows.error().message.empty() || rows.error().message.find('\n') != std::string::npos)) std::abort();
  return 0;
}
