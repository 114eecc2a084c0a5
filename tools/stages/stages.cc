// tallyvex-stages: what each stage of the cpu tier's row loop costs per row,
// on one thread, with transactions.csv in memory.
//
//   tallyvex-stages DIR [--rounds N]
//
// For every kernel level the processor has (each forced in turn with
// job::force_simd_level), it times three passes over DIR/transactions.csv
// and prints the median of N rounds (default 3) in nanoseconds of the
// thread's processor time per row:
//   scan     the first stage alone: the masks of every window the short-line
//            kernel classifies, by the level's own block_masks inlined into
//            a loop compiled for the level (scan_windows.inc);
//   convert  the reader's loop without tables, less the scan: the kernel's
//            windows again with the lines and numbers they hold, the general
//            path's lines (the header, and any line of another form), the
//            copies into the reader's buffer and the row rules, each row's
//            numbers folded into a checksum;
//   tables   the same loop adding each row to a dense table of the accounts'
//            sums (deposits, withdrawals and a count per slot), less the loop
//            without tables;
// then the whole loop with tables (total) in ns per row and in GB/s of the
// file. Each figure but scan is a difference of two medians: with a table
// that fits in the cache, tables is within the rounds' noise of zero and
// may print below it. The table has one slot per account id up to the largest the file
// names. Rows are the records the loop reads after the header line, which
// the job's chunks leave out too: every other line of the file when none
// holds a quoted line break. The passes' rows and checksums must agree
// on every level, or the program fails; the checksum is printed, so that no
// pass can be optimised away. Ratios to reading the file come from
// bench/bench.sh.
#include <time.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "job/csv_reader.h"
#include "job/rows.h"
#include "job/short_lines.h"
#include "job/simd_level.h"

namespace {

// The largest table the program allocates: 24 bytes a slot, 3 GiB.
constexpr std::uint64_t MAX_SLOTS = std::uint64_t{1} << 27;
constexpr int DEFAULT_ROUNDS = 3;

struct MaskSums {
  std::uint64_t non_digits = 0, lfs = 0, commas = 0, others = 0;
  [[nodiscard]] std::uint64_t folded() const {
    return non_digits ^ std::rotl(lfs, 16) ^ std::rotl(commas, 32) ^ std::rotl(others, 48);
  }
};

namespace portable_scan {
using job::detail::portable_kernel::block_masks;
#include "scan_windows.inc"
}  // namespace portable_scan

#if defined(__x86_64__)
// Each level's loop carries that level's target, as its kernel does.
TALLYVEX_TARGET_AVX2
namespace avx2_scan {
using job::detail::avx2_kernel::block_masks;
#include "scan_windows.inc"
}  // namespace avx2_scan
TALLYVEX_TARGET_END
TALLYVEX_TARGET_AVX512BW
namespace avx512bw_scan {
using job::detail::avx512bw_kernel::block_masks;
#include "scan_windows.inc"
}  // namespace avx512bw_scan
TALLYVEX_TARGET_END
#endif

MaskSums scan_at(job::SimdLevel level, const std::string& data, std::uint64_t from) {
  const char* const begin = data.data() + from;
  const char* const end = data.data() + data.size();
#if defined(__x86_64__)
  switch (level) {
    case job::SimdLevel::avx512bw: return avx512bw_scan::scan_windows(begin, end);
    case job::SimdLevel::avx2: return avx2_scan::scan_windows(begin, end);
    case job::SimdLevel::portable: break;
  }
#else
  (void)level;
#endif
  return portable_scan::scan_windows(begin, end);
}

// A slot of the table pass: sums of deposits and withdrawals, and a count,
// wrapping as the tier's 64-bit tables do.
struct Sums {
  std::uint64_t amount[2];
  std::uint64_t count;
};

// The thread's processor time, not the wall clock: on a machine shared with
// other work, the time the pass waited for a core is not its own.
double thread_seconds() {
  timespec t{};
  (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What one pass gives back: the rows it read and its checksum.
struct PassResult {
  std::uint64_t rows = 0;
  std::uint64_t check = 0;
  bool operator==(const PassResult&) const = default;
};

struct Timed {
  double seconds;
  PassResult result;  // of the last round; every round must give the same
  bool steady;
};

template <class Pass>
Timed median_of(int rounds, Pass pass) {
  std::vector<double> times;
  Timed out{0, {}, true};
  for (int r = 0; r < rounds; ++r) {
    const double start = thread_seconds();
    const PassResult got = pass();
    times.push_back(thread_seconds() - start);
    if (r > 0 && !(got == out.result)) out.steady = false;
    out.result = got;
  }
  std::sort(times.begin(), times.end());
  out.seconds = times[times.size() / 2];
  return out;
}

// The row loop of the cpu tier over the whole file, lenient: short lines by
// the kernel of the level in use, the others by next_transaction, each row
// through the row rules; add(const job::Transaction&) takes each good row.
// Returns the records read.
template <class Add>
std::uint64_t loop_pass(const std::string& data, std::uint64_t begin, std::uint64_t slots, Add& add) {
  job::CsvReader reader(std::string_view(data), begin);
  const auto accept = [&add, slots](const job::TxnFields& fields) {
    job::Transaction taken;
    if (job::parse_transaction(fields, slots, taken) != job::RowFault::none) [[unlikely]] return false;
    add(static_cast<const job::Transaction&>(taken));
    return true;
  };
  job::TxnFields row;
  job::Transaction t{};
  std::uint64_t rows = 0;
  for (;;) {
    rows += reader.take_short_transactions(accept);
    const job::CsvStatus st = reader.next_transaction(row);
    if (st == job::CsvStatus::end || st == job::CsvStatus::io_error) break;
    ++rows;  // rejected records are read rows too
    if (st == job::CsvStatus::record && job::parse_transaction(row, slots, t) == job::RowFault::none) add(t);
  }
  return rows;
}

common::Result<std::string> read_transactions(const std::string& dir) {
  const std::string path = dir + "/transactions.csv";
  auto file = common::open_read(path);
  if (!file) return std::unexpected(file.error());
  auto size = common::file_size(*file);
  if (!size) return std::unexpected(size.error());
  std::string data(static_cast<std::size_t>(*size), '\0');
  auto got = common::pread_full(*file, data.data(), data.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (*got != data.size()) return common::fail(path + ": the file shrank while it was read");
  return data;
}

int fail_with(const common::Error& e) {
  std::fprintf(stderr, "Error: %s\n", common::render(e).c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: tallyvex-stages DIR [--rounds N>0]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = DEFAULT_ROUNDS;
  if (argc == 4 && std::string_view(argv[2]) == "--rounds") {
    const std::string_view text = argv[3];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rounds);
    if (ec != std::errc() || end != text.data() + text.size() || rounds < 1) return usage();
  } else if (argc != 2) {
    return usage();
  }
  const std::string dir = argv[1];
  auto read = read_transactions(dir);
  if (!read) return fail_with(read.error());
  const std::string& data = *read;
  // The rows start after the header line, as the job's chunks do.
  const std::size_t header_end = data.find('\n');
  const std::uint64_t begin = header_end == std::string::npos ? data.size() : header_end + 1;

  // The table's size: one slot past the largest account id the loop reads.
  std::uint64_t largest = 0;
  auto track = [&largest](const job::Transaction& t) { largest = std::max(largest, t.acct); };
  const std::uint64_t rows = loop_pass(data, begin, std::numeric_limits<std::uint64_t>::max(), track);
  const std::uint64_t slots = rows == 0 ? 1 : largest + 1;
  if (slots > MAX_SLOTS) {
    return fail_with(common::Error{dir + "/transactions.csv names account " + std::to_string(largest) +
                                       ": a table of so many slots is too large to profile",
                                   {}});
  }
  std::vector<Sums> table(slots);

  std::printf("%s/transactions.csv: %zu bytes, %llu rows, %llu account slots, median of %d rounds, one thread, "
              "thread processor time\n",
              dir.c_str(), data.size(), static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(slots), rounds);
  std::printf("%-9s %9s %9s %9s %9s %7s\n", "level", "scan", "convert", "tables", "total", "GB/s");
  const double per_row = 1e9 / static_cast<double>(std::max<std::uint64_t>(rows, 1));
  std::uint64_t check = 0;
  PassResult first_scan, first_convert;
  bool have_first = false;
  for (const job::SimdLevel level : job::SIMD_LEVELS) {
    if (!job::simd_level_supported(level)) continue;
    (void)job::force_simd_level(level);
    const std::string name(job::simd_level_name(level));
    const Timed scan = median_of(rounds, [&] { return PassResult{0, scan_at(level, data, begin).folded()}; });
    const Timed convert = median_of(rounds, [&] {
      std::uint64_t sum = 0;
      auto fold = [&sum](const job::Transaction& t) {
        const auto amount = static_cast<std::uint64_t>(t.amt);
        sum = std::rotl(sum, 1) ^ t.acct ^ (amount << 1 | static_cast<std::uint64_t>(t.is_dep));
      };
      const std::uint64_t n = loop_pass(data, begin, slots, fold);
      return PassResult{n, sum};
    });
    const Timed full = median_of(rounds, [&] {
      auto add = [&table](const job::Transaction& t) {
        Sums& s = table[t.acct];
        s.amount[t.is_dep ? 0 : 1] += static_cast<std::uint64_t>(t.amt);
        s.count += 1;
      };
      return PassResult{loop_pass(data, begin, slots, add), 0};
    });
    // Every level classifies the same windows into the same masks, and reads
    // the same rows into the same numbers.
    const bool agree = scan.steady && convert.steady && full.steady && convert.result.rows == rows &&
                       full.result.rows == rows &&
                       (!have_first || (scan.result == first_scan && convert.result == first_convert));
    if (!agree) {
      return fail_with(
          common::Error{"the passes at level " + name + " disagree on the masks, rows or numbers they read", {}});
    }
    first_scan = scan.result;
    first_convert = convert.result;
    have_first = true;
    check ^= scan.result.check ^ convert.result.check;
    std::printf("%-9s %9.2f %9.2f %9.2f %9.2f %7.2f   ns/row\n", name.c_str(), scan.seconds * per_row,
                (convert.seconds - scan.seconds) * per_row, (full.seconds - convert.seconds) * per_row,
                full.seconds * per_row, static_cast<double>(data.size()) / std::max(full.seconds, 1e-9) / 1e9);
  }
  // The rows the table passes added, over every round of every level.
  std::uint64_t added = 0;
  for (const Sums& s : table) added += s.count;
  std::printf("checksum %016llx, rows added %llu\n", static_cast<unsigned long long>(check),
              static_cast<unsigned long long>(added));
  (void)std::fflush(stdout);
  return std::ferror(stdout) ? 1 : 0;
}
