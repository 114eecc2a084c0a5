// Fuzzes the transactions chunk reader and the row rules.
//
// Input: byte 0 picks the chunk count (1-8), bytes 1-2 the number of account
// slots, the rest is transactions.csv. Every chunk is read with the default
// buffer and with a tiny one that forces refills mid-record, through the
// plain-line scan, through the short-line windows ahead of the scan (which
// now and then decline a row, leaving it to the scan), and through the
// general reader with the string form of the digit rule, lenient and
// strict, and all reads must agree record by record; the windows run with
// every kernel level the processor has. Accepted rows are aggregated into tables
// of exactly N slots (AddressSanitizer catches any write outside them) and
// the totals must equal the sums of the accepted rows.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file.h"
#include "job/job.h"
#include "job/simd_level.h"
#include "fuzz_support.h"

namespace {

struct Outcome {
  std::uint64_t rows = 0;
  std::uint64_t amount_sum = 0;
  bool failed = false;
  std::vector<std::uint64_t> starts;  // offsets of accepted rows (not of rows the windows take)
  std::uint64_t digest = 0;           // of every record's status, position and fields, in order
  std::uint64_t values = 0;           // of every record's status and fields, in order
};

enum class Read { scan, windows, general };

void mix(std::uint64_t& digest, std::uint64_t v) { digest = (digest ^ v) * 0x100000001b3; }

// Chunks are read from memory: the file itself is read by chunk_starts, and
// system calls per input would cost far more than the parsing under test.
template <bool STRICT = false>
Outcome read_chunk(std::string_view content, std::uint64_t begin, std::uint64_t limit, std::size_t buffer,
                   std::uint64_t slots, std::vector<std::uint64_t>* counts, std::vector<std::uint64_t>* sums,
                   Read read = Read::scan) {
  Outcome o;
  job::CsvReader reader(content, begin, limit, buffer);
  job::TxnFields row;
  job::Transaction t{};
  const auto mix_fields = [&o](job::CsvStatus st, const job::TxnFields& fields) {
    mix(o.values, static_cast<std::uint64_t>(st));
    if (st != job::CsvStatus::record) return;
    for (std::uint64_t v : {fields.acct, fields.amt, static_cast<std::uint64_t>(fields.kind),
                            static_cast<std::uint64_t>(fields.fields), static_cast<std::uint64_t>(fields.fault)}) {
      mix(o.values, v);
    }
  };
  const auto accept = [&](const job::TxnFields& fields) {
    if ((fields.acct + fields.amt) % 5 == 0) return false;  // left to the scan, which must read it the same
    if (job::parse_transaction<STRICT>(fields, slots, t) != job::RowFault::none) return false;
    mix_fields(job::CsvStatus::record, fields);
    o.rows += 1;
    o.amount_sum += fields.amt;
    return true;
  };
  for (;;) {
    if (read == Read::windows) (void)reader.take_short_transactions(accept);
    job::CsvStatus st;
    if (read == Read::general) {
      st = reader.next();
      if (st == job::CsvStatus::record) row = job::txn_fields(reader.record().fields, STRICT);
    } else {
      st = reader.template next_transaction<STRICT>(row);
    }
    if (st == job::CsvStatus::end) break;
    if (st == job::CsvStatus::io_error) std::abort();
    mix_fields(st, row);
    mix(o.digest, static_cast<std::uint64_t>(st));
    mix(o.digest, reader.record().start);
    mix(o.digest, reader.offset());
    if (st != job::CsvStatus::record) continue;
    mix(o.digest, row.acct);
    mix(o.digest, row.amt);
    mix(o.digest, static_cast<std::uint64_t>(row.kind));
    mix(o.digest, row.fields);
    mix(o.digest, row.fault);
    if (job::parse_transaction<STRICT>(row, slots, t) != job::RowFault::none) {
      o.failed = true;  // the job would end here
      break;
    }
    if (reader.record().start < begin || reader.record().start - begin >= limit) std::abort();
    if (counts) {
      (*counts)[t.acct] += 1;
      (*sums)[t.acct] += static_cast<std::uint64_t>(t.amt);
    }
    o.rows += 1;
    o.amount_sum += static_cast<std::uint64_t>(t.amt);
    o.starts.push_back(reader.record().start);
  }
  return o;
}

// The kernel levels this processor can run, narrowest first.
const std::vector<job::SimdLevel>& runnable_levels() {
  static const std::vector<job::SimdLevel> levels = [] {
    std::vector<job::SimdLevel> out;
    for (job::SimdLevel level : job::SIMD_LEVELS) {
      if (job::simd_level_supported(level)) out.push_back(level);
    }
    return out;
  }();
  return levels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::vector<job::SimdLevel>& levels = runnable_levels();
  const std::size_t n = 1 + data[0] % 8;
  const std::uint64_t slots = static_cast<std::uint64_t>(data[1]) | (static_cast<std::uint64_t>(data[2] % 4) << 8);
  const std::string content(reinterpret_cast<const char*>(data + 3), size - 3);
  fuzz::ScratchFile file(content);

  auto starts = job::chunk_starts(std::filesystem::path(file.path()), n);
  if (!starts || starts->size() != n) std::abort();
  std::vector<std::uint64_t> counts(slots), sums(slots);
  std::uint64_t rows = 0, amount_sum = 0;
  std::uint64_t previous_end = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t begin = (*starts)[k];
    const std::uint64_t end = k + 1 < n ? (*starts)[k + 1] : content.size();
    // Every chunk starts just past a line feed, or at the end of the file.
    if (begin > end || (begin != content.size() && (begin == 0 || content[begin - 1] != '\n'))) std::abort();
    if (k > 0 && begin < previous_end) std::abort();
    previous_end = end;
    const std::uint64_t limit = k + 1 < n ? end - begin : job::CsvReader::NO_LIMIT;
    Outcome big = read_chunk(content, begin, limit, job::CsvReader::BUFFER_BYTES, slots, &counts, &sums);
    Outcome tiny = read_chunk(content, begin, limit, 16, slots, nullptr, nullptr);
    Outcome general =
        read_chunk(content, begin, limit, job::CsvReader::BUFFER_BYTES, slots, nullptr, nullptr, Read::general);
    if (big.failed != tiny.failed || big.starts != tiny.starts || big.amount_sum != tiny.amount_sum) std::abort();
    if (big.digest != tiny.digest || big.digest != general.digest) std::abort();
    // The windows need 72 bytes in the buffer: 100 puts a buffer's end in
    // many of them. Each kernel level the processor has reads them.
    for (job::SimdLevel level : levels) {
      if (job::force_simd_level(level) != level) std::abort();
      for (std::size_t buffer : {std::size_t{100}, job::CsvReader::BUFFER_BYTES}) {
        const Outcome windows = read_chunk(content, begin, limit, buffer, slots, nullptr, nullptr, Read::windows);
        if (windows.values != big.values || windows.failed != big.failed || windows.rows != big.rows ||
            windows.amount_sum != big.amount_sum) {
          std::abort();
        }
        const Outcome strict_windows =
            read_chunk<true>(content, begin, limit, buffer, slots, nullptr, nullptr, Read::windows);
        const Outcome strict_scan = read_chunk<true>(content, begin, limit, buffer, slots, nullptr, nullptr);
        if (strict_windows.values != strict_scan.values || strict_windows.failed != strict_scan.failed) std::abort();
      }
    }
    for (std::size_t buffer : {std::size_t{16}, job::CsvReader::BUFFER_BYTES}) {
      const Outcome strict_scan = read_chunk<true>(content, begin, limit, buffer, slots, nullptr, nullptr);
      const Outcome strict_general =
          read_chunk<true>(content, begin, limit, buffer, slots, nullptr, nullptr, Read::general);
      if (strict_scan.digest != strict_general.digest) std::abort();
    }
    // Accepted rows start strictly after one another: none is counted twice.
    for (std::size_t i = 1; i < big.starts.size(); ++i) {
      if (big.starts[i] <= big.starts[i - 1]) std::abort();
    }
    if (big.failed) return 0;
    rows += big.rows;
    amount_sum += big.amount_sum;
  }
  std::uint64_t table_rows = 0, table_sum = 0;
  for (std::uint64_t i = 0; i < slots; ++i) {
    table_rows += counts[i];
    table_sum += sums[i];
  }
  if (table_rows != rows || table_sum != amount_sum) std::abort();
  return 0;
}
