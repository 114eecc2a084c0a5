#include "job/report.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/direct_writer.h"
#include "common/file.h"
#include "common/parallel.h"

namespace job {

namespace {

template <class T>
char* put(char* p, T v) {
  // 20 digits and a sign fit every 64-bit value.
  return std::to_chars(p, p + 21, v).ptr;
}

// The decimal digits of v.
unsigned digits(std::uint64_t v) {
  static constexpr auto POWERS = [] {
    std::array<std::uint64_t, 20> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  // v | 1 has the digits of v (every power of ten past 1 is even) and is
  // never 0. A number of b bits has `estimate` = b * 1233 / 4096 digits
  // (1233 / 4096 is just above log10(2)), or one more from 10^estimate on.
  const std::uint64_t u = v | 1;
  const unsigned estimate = static_cast<unsigned>(64 - std::countl_zero(u)) * 1233 >> 12;
  return estimate + (u >= POWERS[estimate] ? 1 : 0);
}

// The length of put(p, v) for a signed value.
std::size_t signed_length(std::int64_t v) {
  return v < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(v)) : digits(static_cast<std::uint64_t>(v));
}

// Longest rows: five 64-bit numbers, four commas and a line feed; and two
// numbers, a comma and a line feed.
constexpr std::size_t MAX_ROW = 5 * 21 + 5;
constexpr std::size_t MAX_FINAL_ROW = 2 * 21 + 2;

// Numbers are copied between buffers as blocks of this fixed size (longer
// than any number's text), which compiles to a few moves where a copy of
// the exact length would be a library call.
constexpr std::size_t NUMBER_BLOCK = 24;

// The text of consecutive account ids. Rows go out in id order, so the next
// id's text is the last one plus one, done in place: usually one byte
// changes, where a full conversion would cost a division per digit.
class IdText {
 public:
  explicit IdText(std::uint64_t first) : length_(static_cast<std::size_t>(job::put(text_, first) - text_)) {}
  // Copies the text to `out`, which must have NUMBER_BLOCK bytes of room;
  // returns the end of the text.
  char* put(char* out) const {
    std::memcpy(out, text_, NUMBER_BLOCK);
    return out + length_;
  }
  void next() {
    for (std::size_t k = length_; k-- > 0;) {
      if (text_[k] != '9') {
        ++text_[k];
        return;
      }
      text_[k] = '0';
    }
    // All nines became zeros: one digit more.
    text_[0] = '1';
    text_[length_++] = '0';
  }

 private:
  char text_[NUMBER_BLOCK] = {};
  std::size_t length_;
};

// Slots per formatting task. A slice's two buffers come to about 7 MB: large
// enough that one write per slice costs little, small enough that two rounds
// of buffers for eight tasks stay far below the account tables' size.
constexpr std::size_t SLICE_SLOTS = std::size_t{1} << 16;

// The formatted rows of one slice of slots, for both reports.
struct Slice {
  std::string finals;
  std::string summary;
  ReportSums sums;
};

void format_slice(const AccountTables& t, std::size_t begin, std::size_t end, Slice& slice) {
  slice.finals.clear();
  slice.summary.clear();
  slice.sums = {};
  format_rows(t, begin, end, slice.finals, slice.summary, slice.sums);
}

// A report's writer and, when the run records digests, the digest of every
// byte it was handed, in order.
struct ReportOut {
  common::DirectWriter& out;
  std::optional<common::Sha256> digest;

  common::Result<void> append(std::string_view bytes) {
    if (digest) digest->update(bytes);
    return out.append(bytes);
  }
  [[nodiscard]] int fd() const { return out.fd(); }
};

// Formats the reports' rows in slices on the chunk tasks' threads and hands
// them in slot order to the reports' writers from the calling thread. While one round of slices is
// written, the next round is formatted, so formatting and writing overlap.
common::Result<void> write_rows(const AccountTables& t, ReportOut& finals, ReportOut& summary, ReportSums& sums) {
  const std::size_t slots = t.opening_balances.size();
  const std::size_t tasks = common::chunk_count();
  const std::size_t per_round = tasks * SLICE_SLOTS;
  std::vector<Slice> rounds[2];
  rounds[0].resize(tasks);
  rounds[1].resize(tasks);
  auto format_round = [&](std::size_t first, std::vector<Slice>& out) {
    (void)common::parallel_map<bool>(tasks, [&](std::size_t k) {
      const std::size_t begin = std::min(slots, first + k * SLICE_SLOTS);
      format_slice(t, begin, std::min(slots, begin + SLICE_SLOTS), out[k]);
      return true;
    });
  };
  if (slots == 0) return {};
  format_round(0, rounds[0]);
  for (std::size_t first = 0, r = 0; first < slots; first += per_round, r ^= 1) {
    std::exception_ptr next_failed;
    const auto format_next = [&, first, r] {
      try {
        format_round(first + per_round, rounds[r ^ 1]);
      } catch (...) {
        next_failed = std::current_exception();
      }
    };
    std::jthread next;
    if (first + per_round < slots) {
      if (auto started = common::try_thread(format_next)) {
        next = std::move(*started);
      } else {
        format_next();  // no thread: formatted here, before this round is written
      }
    }
    for (Slice& slice : rounds[r]) {
      if (auto w = finals.append(slice.finals); !w) return w;
      if (auto w = summary.append(slice.summary); !w) return w;
      sums.add(slice.sums);
    }
    // Start the disk writing what went through the page cache so far, so
    // that the sync before the reports are renamed waits for the last round
    // only (direct blocks are on their way already). A hint: a pipe or
    // device refuses it, and a write error still surfaces at the sync.
    for (int fd : {finals.fd(), summary.fd()}) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (next.joinable()) next.join();  // the next round's formatting
    if (next_failed) std::rethrow_exception(next_failed);
  }
  return {};
}

}  // namespace

void ReportSums::add(const ReportSums& other) {
  deposits += other.deposits;
  withdrawals += other.withdrawals;
  count += other.count;
  ending += other.ending;
}

void format_rows(const AccountTables& t, std::size_t begin, std::size_t end, std::string& finals,
                 std::string& summary, ReportSums& sums, std::uint64_t first_id) {
  const std::size_t rows = end - begin;
  if (rows == 0) return;
  ReportSums s = sums;
  // Both buffers are sized for the longest rows and cut to what was written;
  // the slack lets every number be copied as one fixed-size block.
  const std::size_t finals_at = finals.size();
  const std::size_t summary_at = summary.size();
  char* f = nullptr;
  char* m = nullptr;
  finals.resize_and_overwrite(finals_at + rows * MAX_FINAL_ROW + NUMBER_BLOCK, [&](char* p, std::size_t n) {
    f = p + finals_at;
    return n;
  });
  summary.resize_and_overwrite(summary_at + rows * MAX_ROW + NUMBER_BLOCK, [&](char* p, std::size_t n) {
    m = p + summary_at;
    return n;
  });
  IdText id(first_id + begin);
  for (std::size_t i = begin; i < end; ++i, id.next()) {
    const auto dep = static_cast<std::uint64_t>(t.deposits[i]);
    const auto wd = static_cast<std::uint64_t>(t.withdrawals[i]);
    const auto count = static_cast<std::uint64_t>(t.counts[i]);
    const std::uint64_t ending = dep - wd + static_cast<std::uint64_t>(t.opening_balances[i]);
    char ending_text[NUMBER_BLOCK];
    const std::size_t ending_length =
        static_cast<std::size_t>(put(ending_text, static_cast<std::int64_t>(ending)) - ending_text);

    f = id.put(f);
    *f++ = ',';
    std::memcpy(f, ending_text, NUMBER_BLOCK);
    f += ending_length;
    *f++ = '\n';

    m = id.put(m);
    for (std::uint64_t v : {dep, wd, count}) {
      *m++ = ',';
      m = put(m, static_cast<std::int64_t>(v));
    }
    *m++ = ',';
    std::memcpy(m, ending_text, NUMBER_BLOCK);
    m += ending_length;
    *m++ = '\n';

    s.deposits += dep;
    s.withdrawals += wd;
    s.count += count;
    s.ending += ending;
  }
  finals.resize(static_cast<std::size_t>(f - finals.data()));
  summary.resize(static_cast<std::size_t>(m - summary.data()));
  sums = s;
}

RowBytes measure_rows(const AccountTables& t, std::size_t begin, std::size_t end, ReportSums& sums,
                      std::uint64_t first_id) {
  RowBytes bytes;
  ReportSums s = sums;
  for (std::size_t i = begin; i < end; ++i) {
    const auto dep = static_cast<std::uint64_t>(t.deposits[i]);
    const auto wd = static_cast<std::uint64_t>(t.withdrawals[i]);
    const auto count = static_cast<std::uint64_t>(t.counts[i]);
    const std::uint64_t ending = dep - wd + static_cast<std::uint64_t>(t.opening_balances[i]);
    const std::size_t id = digits(first_id + i);
    const std::size_t ending_length = signed_length(static_cast<std::int64_t>(ending));
    // "id,ending\n" and "id,dep,wd,count,ending\n".
    bytes.finals += id + ending_length + 2;
    bytes.summary += id + ending_length + 5;
    for (std::uint64_t v : {dep, wd, count}) bytes.summary += signed_length(static_cast<std::int64_t>(v));
    s.deposits += dep;
    s.withdrawals += wd;
    s.count += count;
    s.ending += ending;
  }
  sums = s;
  return bytes;
}

std::string totals_row(const ReportSums& sums) {
  char row[MAX_ROW];
  char* p = row;
  *p++ = '-';
  *p++ = '1';
  for (std::uint64_t v : {sums.deposits, sums.withdrawals, sums.count, sums.ending}) {
    *p++ = ',';
    p = put(p, static_cast<std::int64_t>(v));
  }
  *p++ = '\n';
  return {row, static_cast<std::size_t>(p - row)};
}

std::uint64_t report_bytes(const AccountTables& t) {
  // Measuring costs a few nanoseconds a slot; below this many slots one
  // thread is done before more could start.
  constexpr std::size_t PARALLEL_SLOTS = std::size_t{1} << 18;
  struct Part {
    RowBytes bytes;
    ReportSums sums;
  };
  const std::size_t slots = t.opening_balances.size();
  const std::size_t tasks = slots < PARALLEL_SLOTS ? 1 : common::chunk_count();
  const auto parts = common::parallel_map<Part>(tasks, [&](std::size_t k) {
    Part part;
    part.bytes = measure_rows(t, slots * k / tasks, slots * (k + 1) / tasks, part.sums);
    return part;
  });
  ReportSums sums;
  std::uint64_t bytes = FINAL_BALANCES_HEADER.size() + SUMMARY_REPORT_HEADER.size();
  for (const Part& p : parts) {
    bytes += p.bytes.finals + p.bytes.summary;
    sums.add(p.sums);
  }
  return bytes + totals_row(sums).size();
}

std::uint64_t least_report_bytes(std::uint64_t slots) {
  // Per slot: the id twice, "i,0\n" in one report and "i,0,0,0,0\n" in the
  // other; then the headers and the shortest totals row, "-1,0,0,0,0\n".
  constexpr std::uint64_t FIXED_PER_SLOT = 3 + 9;
  std::uint64_t id_digits = 0;
  std::uint64_t low = 0;  // ids [low, high) have `d` digits
  std::uint64_t high = 10;
  for (std::uint64_t d = 1; low < slots; ++d) {
    id_digits += d * (std::min(high, slots) - low);
    low = high;
    if (high > std::numeric_limits<std::uint64_t>::max() / 10) high = std::numeric_limits<std::uint64_t>::max();
    else high *= 10;
  }
  return FINAL_BALANCES_HEADER.size() + SUMMARY_REPORT_HEADER.size() + 11 + 2 * id_digits + FIXED_PER_SLOT * slots;
}

namespace {

common::Result<void> room_for(const common::Result<std::uint64_t>& free, const std::filesystem::path& output_dir,
                              std::uint64_t bytes, Need need) {
  if (!free || bytes <= *free) return {};
  return common::fail(std::string("the reports need ") + (need == Need::at_least ? "at least " : "") +
                      std::to_string(bytes) + " bytes but " + output_dir.string() + " has " + std::to_string(*free) +
                      " bytes free");
}

}  // namespace

common::Result<void> check_room(const std::filesystem::path& output_dir, std::uint64_t bytes, Need need) {
  return room_for(common::free_bytes(output_dir), output_dir, bytes, need);
}

common::Result<void> check_room(const common::Dir& output_dir, std::uint64_t bytes, Need need) {
  return room_for(common::free_bytes(output_dir.handle), output_dir.path, bytes, need);
}

common::Result<common::Dir> open_output_dir(const std::filesystem::path& output_dir) {
  if (auto made = common::create_dir_all(output_dir); !made) return std::unexpected(made.error());
  return common::open_dir(output_dir);
}

common::Result<common::DirLock> claim_output_dir(const std::filesystem::path& output_dir, common::LockFile file) {
  auto dir = open_output_dir(output_dir);
  if (!dir) return std::unexpected(dir.error());
  return claim_output_dir(*dir, file);
}

common::Result<common::DirLock> claim_output_dir(const common::Dir& output_dir, common::LockFile file) {
  auto lock = common::DirLock::try_lock(output_dir, file);
  if (!lock) return std::unexpected(lock.error());
  if (!lock->has_value()) {
    std::string message = "output directory ";
    message += output_dir.path.string();
    message += " is in use by another run";
    return common::fail(std::move(message));
  }
  // Under the lock no other run owns a temporary here: any that exist were
  // left by a run that was killed. A commit record names temporaries that
  // hold the only copy of a report, so its commit is finished first.
  if (auto finished = common::finish_interrupted_commit(output_dir); !finished) {
    return std::unexpected(finished.error());
  }
  for (std::string_view name : {FINAL_BALANCES_CSV, SUMMARY_REPORT_CSV}) {
    common::remove_stale_temporaries(output_dir, name);
  }
  return std::move(**lock);
}

common::Result<void> write_outputs(const std::filesystem::path& output_dir, const AccountTables& t,
                                   const std::function<void()>& after_commit, ReportDigests* digests) {
  auto dir = common::open_dir(output_dir, common::ErrorName::none);
  if (!dir) return std::unexpected(dir.error());
  return write_outputs(*dir, t, after_commit, digests);
}

common::Result<void> write_outputs(const common::Dir& output_dir, const AccountTables& t,
                                   const std::function<void()>& after_commit, ReportDigests* digests) {
  if (auto room = check_room(output_dir, report_bytes(t)); !room) return room;
  auto finals = common::AtomicFile::create_in(output_dir, FINAL_BALANCES_CSV);
  if (!finals) return std::unexpected(finals.error());
  auto summary = common::AtomicFile::create_in(output_dir, SUMMARY_REPORT_CSV);
  if (!summary) return std::unexpected(summary.error());

  // The reports are synced before they are renamed, so their bytes must
  // reach the device anyway: see DirectWriter for what going direct saves.
  common::DirectWriter finals_writer(finals->fd());
  common::DirectWriter summary_writer(summary->fd());
  ReportOut finals_out{finals_writer, std::nullopt};
  ReportOut summary_out{summary_writer, std::nullopt};
  if (digests != nullptr) {
    for (ReportOut* out : {&finals_out, &summary_out}) {
      auto digest = common::Sha256::start();
      if (!digest) return std::unexpected(digest.error());
      out->digest.emplace(std::move(*digest));
    }
  }
  if (auto w = finals_out.append(FINAL_BALANCES_HEADER); !w) return w;
  if (auto w = summary_out.append(SUMMARY_REPORT_HEADER); !w) return w;
  ReportSums sums;
  if (auto w = write_rows(t, finals_out, summary_out, sums); !w) return w;
  if (auto w = summary_out.append(totals_row(sums)); !w) return w;
  if (auto w = finals_writer.finish(); !w) return w;
  if (auto w = summary_writer.finish(); !w) return w;
  ReportDigests made;
  if (digests != nullptr) {
    auto f = finals_out.digest->finish();
    if (!f) return std::unexpected(f.error());
    auto m = summary_out.digest->finish();
    if (!m) return std::unexpected(m.error());
    made = {std::move(*f), std::move(*m)};
  }

  // Neither report replaces its previous file until both are complete and
  // synced; a failure up to here leaves both as they were.
  common::AtomicFile* both[] = {&*finals, &*summary};
  if (auto c = common::commit_together(both); !c) return c;
  if (digests != nullptr) *digests = std::move(made);
  if (after_commit) after_commit();
  return {};
}

}  // namespace job
