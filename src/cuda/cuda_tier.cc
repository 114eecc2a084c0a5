#include "cuda/cuda_tier.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "job/job.h"
#include "job/plan.h"
#include "job/runner.h"
#include "job/strict.h"
#include "cuda/device.h"
#include "cuda/kernel.h"

namespace cuda {

namespace {

// The operation's prefix before the driver's error; a refused module keeps
// the compiler's log as the cause.
std::unexpected<common::Error> device_failure(std::string_view op, const common::Error& e) {
  return std::unexpected(common::Error{std::string(op) + ": " + e.message, e.causes});
}

// The kernel of the run: the module stays loaded while the function is used.
struct Kernel {
  Module module;
  CUfunction function;
  bool strict;  // groupby_strict, which also takes the overflow words
};

common::Result<Kernel> load_kernel(const Device& device, bool strict) {
  if (auto r = device.make_current(); !r) return device_failure("ptx load", r.error());
  auto module = Module::load(device, GROUPBY_PTX);
  if (!module) return device_failure("ptx load", module.error());
  auto function = module->function(strict ? "groupby_strict" : "groupby");
  if (!function) return device_failure("groupby load", function.error());
  return Kernel{std::move(*module), *function, strict};
}

// The three accumulators and, for the strict kernel, its overflow words; all
// empty when there are no account slots, since the driver refuses zero-byte
// allocations and no row can name a slot then.
struct Accumulators {
  DeviceBuffer deposits, withdrawals, counts, overflow;
};

common::Result<Accumulators> allocate_accumulators(const Device& device, std::size_t slots, bool strict) {
  Accumulators acc;
  if (slots == 0) return acc;
  if (auto r = device.make_current(); !r) return std::unexpected(r.error());
  const std::size_t counter_bytes = slots * sizeof(std::uint32_t);
  const std::pair<DeviceBuffer*, std::size_t> wanted[] = {{&acc.deposits, counter_bytes},
                                                          {&acc.withdrawals, counter_bytes},
                                                          {&acc.counts, counter_bytes},
                                                          {&acc.overflow, OVERFLOW_WORDS * sizeof(std::uint32_t)}};
  for (const auto& [b, bytes] : wanted) {
    if (b == &acc.overflow && !strict) break;
    auto buf = DeviceBuffer::allocate(device, bytes);
    if (!buf) return std::unexpected(buf.error());
    *b = std::move(*buf);
    // Stream order runs the fill before the first launch; nothing waits here.
    if (auto z = b->zero(); !z) return std::unexpected(z.error());
  }
  return acc;
}

// Waits for the work in flight, ignoring what the wait says, before an error
// path gives up host memory that queued copies still read or write, or the
// module and buffers that a queued kernel still uses.
void settle(const Device& device) {
  (void)device.make_current();
  (void)device.synchronize();
}

// Settles the device when the run leaves early with work possibly still
// queued; declared after the device objects, so it runs before they are
// released. Once the read-back has waited for everything, it is dismissed.
class SettleOnExit {
 public:
  explicit SettleOnExit(const Device& device) : device_(&device) {}
  SettleOnExit(const SettleOnExit&) = delete;
  SettleOnExit& operator=(const SettleOnExit&) = delete;
  ~SettleOnExit() {
    if (device_ != nullptr) settle(*device_);
  }
  void dismiss() { device_ = nullptr; }

 private:
  const Device* device_;
};

// The largest batch the file can produce: a row that reaches the device has
// at least two separators and a kind byte, so a small file never needs
// column buffers for a full batch.
std::size_t column_capacity(const std::filesystem::path& transactions, std::size_t batch_rows) {
  std::error_code ec;
  const std::uint64_t file_bytes = std::filesystem::file_size(transactions, ec);
  if (ec) return batch_rows;
  return static_cast<std::size_t>(std::min<std::uint64_t>(batch_rows, file_bytes / 3 + 1));
}

// The batch columns on the device: allocated at the first batch, at the
// run's largest batch size, and reused for every batch after it, so a run
// makes two column allocations whatever its length.
struct Columns {
  std::size_t capacity = 0;  // rows per column
  std::array<DeviceBuffer, 2> acct_amt;
};

// Copies one batch to the device and launches the kernel over it.
common::Result<void> dispatch_batch(const Device& device, const Kernel& kernel, const Accumulators& acc,
                                    Columns& cols, const job::ColumnBatch& batch) {
  const std::size_t b = batch.size();
  // The bound holds for every file (see column_capacity); a copy past it
  // would write into whatever allocation follows on the device.
  if (b > cols.capacity) {
    return common::fail("htod: a batch of " + std::to_string(b) + " rows exceeds the column buffers of " +
                        std::to_string(cols.capacity) + " rows");
  }
  if (auto r = device.make_current(); !r) return device_failure("htod", r.error());
  auto& bufs = cols.acct_amt;
  if (bufs[0].bytes() == 0) {
    for (auto& buf : bufs) {
      auto made = DeviceBuffer::allocate(device, cols.capacity * sizeof(std::uint32_t));
      if (!made) return device_failure("htod", made.error());
      buf = std::move(*made);
    }
  }
  const std::array<const void*, 2> columns{batch.acct.data(), batch.amt.data()};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (auto u = bufs[c].upload(columns[c], b * sizeof(std::uint32_t)); !u) {
      settle(device);  // earlier copies still read this batch
      return device_failure("htod", u.error());
    }
  }
  // The one wait of the batch: the copies have read the host columns, which
  // may then be refilled, and the previous batch's kernel, queued before
  // them, has finished with the column buffers they overwrite. This batch's
  // kernel runs while the next batch is received.
  if (auto w = device.synchronize(); !w) return device_failure("htod", w.error());
  // The kernel's parameter order: two columns, three accumulators, b, and
  // for the strict kernel the overflow words.
  std::array<std::uint64_t, 7> params{bufs[0].address(),
                                      bufs[1].address(),
                                      acc.deposits.address(),
                                      acc.withdrawals.address(),
                                      acc.counts.address(),
                                      static_cast<std::uint64_t>(b),
                                      acc.overflow.address()};
  const std::span<std::uint64_t> passed(params.data(), kernel.strict ? 7 : 6);
  if (auto l = launch(device, kernel.function, grid_blocks(b), BLOCK_THREADS, passed); !l) {
    return device_failure("launch", l.error());
  }
  return {};
}

// The accumulators' and overflow words' host copies.
struct ReadBack {
  std::array<std::vector<std::uint32_t>, 3> totals;  // deposits, withdrawals, counts
  std::array<std::uint32_t, OVERFLOW_WORDS> overflow{};
};

// Copies the accumulators (and overflow words) back with one wait.
common::Result<ReadBack> read_back(const Device& device, const Accumulators& acc, std::size_t slots) {
  ReadBack host;
  if (slots == 0) return host;
  if (auto r = device.make_current(); !r) return std::unexpected(r.error());
  const DeviceBuffer* sources[3] = {&acc.deposits, &acc.withdrawals, &acc.counts};
  for (std::size_t t = 0; t < host.totals.size(); ++t) {
    host.totals[t].resize(slots);
    if (auto r = sources[t]->download(host.totals[t].data(), slots * sizeof(std::uint32_t)); !r) {
      settle(device);  // earlier copies still write into `host`
      return std::unexpected(r.error());
    }
  }
  if (acc.overflow.bytes() > 0) {
    if (auto r = acc.overflow.download(host.overflow.data(), sizeof host.overflow); !r) {
      settle(device);
      return std::unexpected(r.error());
    }
  }
  // Every launched kernel is queued before the copies, so this wait is where
  // the last one is waited for, and where a kernel's fault is reported.
  if (auto r = device.synchronize(); !r) return std::unexpected(r.error());
  return host;
}

// Strict runs: the first counter that wrapped, in the order deposits,
// withdrawals, counts, names its highest wrapped slot.
common::Result<void> check_overflow(const std::array<std::uint32_t, OVERFLOW_WORDS>& words) {
  constexpr std::pair<std::size_t, job::DeviceTotal> ORDER[] = {{OVERFLOW_DEPOSITS, job::DeviceTotal::deposits},
                                                                {OVERFLOW_WITHDRAWALS, job::DeviceTotal::withdrawals},
                                                                {OVERFLOW_COUNTS, job::DeviceTotal::counts}};
  for (const auto& [word, which] : ORDER) {
    if (words[word] != 0) return std::unexpected(job::device_overflow_error(which, words[word] - 1u));
  }
  return {};
}

common::Result<job::Totals> widened(const ReadBack& read, std::uint64_t rows) {
  job::Totals totals;
  totals.rows = rows;
  common::ZeroedArray<std::int64_t>* tables[3] = {&totals.deposits, &totals.withdrawals, &totals.counts};
  for (std::size_t k = 0; k < 3; ++k) {
    auto wide = job::widen(read.totals[k]);
    if (!wide) return std::unexpected(wide.error());
    *tables[k] = std::move(*wide);
  }
  return totals;
}

}  // namespace

common::Result<job::Totals> aggregate(const job::TierJob& job, const common::Console& console,
                                      const Seams& seams) {
  const std::size_t slots = job.slots;
  const std::size_t batch_rows = seams.batch_rows();
  // A slot past 2^31 would be a negative index in the kernel.
  if (auto fits = job::check_device_slots(slots); !fits) return std::unexpected(fits.error());
  auto device = Device::open();
  if (!device) return device_failure("cuda device 0", device.error());
  auto kernel = load_kernel(*device, job.strict);
  if (!kernel) return std::unexpected(kernel.error());
  auto acc = allocate_accumulators(*device, slots, job.strict);
  if (!acc) return device_failure("alloc", acc.error());

  const job::Stopwatch clock;
  auto plan = job::plan_chunks(job.transactions, job.chunks, job.share);
  if (!plan) return std::unexpected(plan.error());

  Columns columns{column_capacity(job.transactions, batch_rows), {}};
  SettleOnExit settle_on_exit(*device);
  job::BatchStream stream(job::StreamJob{std::move(*plan), slots, batch_rows, job.strict, job.fields});
  auto rows = stream.consume(
      [&](const job::ColumnBatch& batch) { return dispatch_batch(*device, *kernel, *acc, columns, batch); },
      "producer panicked");
  if (!rows) return std::unexpected(rows.error());

  console.line("cuda: " + std::to_string(job.chunks) + " threads, read+dispatch " + std::to_string(*rows) +
               " rows in " + clock.text() + "s");

  auto read = read_back(*device, *acc, slots);
  if (!read) return device_failure("dtoh", read.error());
  settle_on_exit.dismiss();
  if (auto clean = check_overflow(read->overflow); !clean) return std::unexpected(clean.error());
  auto totals = widened(*read, *rows);
  if (totals) {
    totals->skipped = stream.skipped();
    totals->device = "cuda device 0";
  }
  return totals;
}

job::Tier tier(Seams seams) {
  return job::device_tier("cuda", std::move(seams), aggregate);
}

}  // namespace cuda
