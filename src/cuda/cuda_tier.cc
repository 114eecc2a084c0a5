#include "cuda/cuda_tier.h"

#include <algorithm>
#include <array>
#include <cstring>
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
};

common::Result<Kernel> load_kernel(const Device& device) {
  if (auto r = device.make_current(); !r) return device_failure("ptx load", r.error());
  auto module = Module::load(device, GROUPBY_PTX);
  if (!module) return device_failure("ptx load", module.error());
  auto function = module->function("groupby");
  if (!function) return device_failure("groupby load", function.error());
  return Kernel{std::move(*module), *function};
}

// The three accumulators of `slots` 64-bit totals; empty when there are no
// account slots, since the driver refuses zero-byte allocations and no row
// can name a slot then.
struct Accumulators {
  std::size_t slots = 0;
  DeviceBuffer deposits, withdrawals, counts;
};

common::Result<Accumulators> allocate_accumulators(const Device& device, std::size_t slots, CUstream stream) {
  Accumulators acc;
  acc.slots = slots;
  if (slots == 0) return acc;
  if (auto r = device.make_current(); !r) return std::unexpected(r.error());
  for (DeviceBuffer* b : {&acc.deposits, &acc.withdrawals, &acc.counts}) {
    auto buf = DeviceBuffer::allocate(device, slots * SLOT_BYTES, stream);
    if (!buf) return std::unexpected(buf.error());
    *b = std::move(*buf);
    // Stream order runs the fill before the first launch; nothing waits here.
    if (auto z = b->zero(stream); !z) return std::unexpected(z.error());
  }
  return acc;
}

// The largest batch the file can produce: a row that reaches the device has
// at least two separators and a kind byte, so a small file never needs
// column buffers for a full batch.
std::size_t column_capacity(const std::filesystem::path& transactions, std::size_t batch_rows) {
  std::error_code ec;
  const std::uint64_t file_bytes = std::filesystem::file_size(transactions, ec);
  if (ec) return batch_rows;
  return static_cast<std::size_t>(std::min<std::uint64_t>(batch_rows, file_bytes / 3 + 1));
}

// One column of a host batch: its first element and the bytes per element.
struct HostColumn {
  const void* data;
  std::size_t width;
};

// The columns a batch carries, in the kernel's parameter order. The ring
// below takes whatever this lists, so a column added to job::ColumnBatch
// needs a line here and a parameter in the kernel, nothing else.
std::array<HostColumn, 2> host_columns(const job::ColumnBatch& batch) {
  return {{{batch.acct.data(), sizeof batch.acct[0]}, {batch.amt.data(), sizeof batch.amt[0]}}};
}

// Batches in flight: while the kernel of batch k runs, the copy of batch
// k+1 fills the other slot's device columns, and the host parses into a
// third buffer (the stream's own batches).
constexpr std::size_t RING_SLOTS = 2;

// One batch's place on the way to the device: page-locked staging that the
// copy engine reads while the host goes on, device columns, and the two
// events that say when each may be reused.
struct Slot {
  std::vector<PinnedBuffer> staging;  // one per column
  std::vector<DeviceBuffer> columns;  // one per column
  Event copied;                       // the copies have read the staging
  Event done;                         // the kernel has finished with the columns
};

// The copy stream feeds the slots and the compute stream runs the kernels;
// events order each slot's copy after its previous kernel and its kernel
// after its copy, so a copy overlaps the other slot's kernel. The streams
// come first so that they outlive the buffers released on them.
struct Ring {
  Stream copy;
  Stream compute;
  std::size_t capacity = 0;  // rows per column
  std::vector<Slot> slots;
  std::uint64_t batches = 0;  // dispatched so far
};

// Waits for everything queued on both streams, ignoring what the waits say.
void settle(const Device& device, const Ring& ring) {
  (void)device.make_current();
  (void)ring.copy.synchronize();
  (void)ring.compute.synchronize();
}

// Settles the device when the run leaves early with work possibly still
// queued; declared after the device objects, so it runs before they are
// released: queued copies still read the staging and write the columns, and
// queued kernels still use the module. Once the read-back has waited for
// everything, it is dismissed.
class SettleOnExit {
 public:
  SettleOnExit(const Device& device, const Ring& ring) : device_(&device), ring_(&ring) {}
  SettleOnExit(const SettleOnExit&) = delete;
  SettleOnExit& operator=(const SettleOnExit&) = delete;
  ~SettleOnExit() {
    if (device_ != nullptr) settle(*device_, *ring_);
  }
  void dismiss() { device_ = nullptr; }

 private:
  const Device* device_;
  const Ring* ring_;
};

// The streams, and every slot's staging, columns and events, made at
// start-up so that no batch waits for an allocation.
common::Result<Ring> make_ring(const Device& device, std::size_t capacity) {
  if (auto r = device.make_current(); !r) return std::unexpected(r.error());
  auto copy = Stream::create(device);
  if (!copy) return std::unexpected(copy.error());
  auto compute = Stream::create(device);
  if (!compute) return std::unexpected(compute.error());
  Ring ring{std::move(*copy), std::move(*compute), capacity, {}, 0};
  const auto shapes = host_columns(job::ColumnBatch{});
  for (std::size_t k = 0; k < RING_SLOTS; ++k) {
    auto copied = Event::create(device);
    if (!copied) return std::unexpected(copied.error());
    auto done = Event::create(device);
    if (!done) return std::unexpected(done.error());
    Slot slot{{}, {}, std::move(*copied), std::move(*done)};
    for (const auto& shape : shapes) {
      if (capacity == 0) break;
      auto pinned = PinnedBuffer::allocate(device, capacity * shape.width);
      if (!pinned) return std::unexpected(pinned.error());
      slot.staging.push_back(std::move(*pinned));
      // On the compute stream, like the accumulators; the slot's `done`
      // below orders the first copy into it after the allocation.
      auto column = DeviceBuffer::allocate(device, capacity * shape.width, ring.compute.get());
      if (!column) return std::unexpected(column.error());
      slot.columns.push_back(std::move(*column));
    }
    ring.slots.push_back(std::move(slot));
  }
  return ring;
}

// Marks the end of start-up on the compute stream: every slot's first copy
// waits for the allocations and fills queued before it, without the host
// waiting for anything.
common::Result<void> start_ring(const Ring& ring) {
  for (const auto& slot : ring.slots) {
    if (auto r = slot.done.record(ring.compute); !r) return r;
  }
  return {};
}

// Copies one batch to the device and launches the kernel over it, without
// waiting for either: the only host wait is for the copy that last read this
// slot's staging, two batches back.
common::Result<void> dispatch_batch(const Device& device, const Kernel& kernel, const Accumulators& acc, Ring& ring,
                                    const job::ColumnBatch& batch) {
  const std::size_t b = batch.size();
  // The bound holds for every file (see column_capacity); a copy past it
  // would write into whatever allocation follows on the device.
  if (b > ring.capacity) {
    return common::fail("htod: a batch of " + std::to_string(b) + " rows exceeds the column buffers of " +
                        std::to_string(ring.capacity) + " rows");
  }
  if (auto r = device.make_current(); !r) return device_failure("htod", r.error());
  Slot& slot = ring.slots[ring.batches % ring.slots.size()];
  if (auto w = slot.copied.synchronize(); !w) return device_failure("htod", w.error());
  // The device columns may be overwritten once the slot's last kernel is done.
  if (auto w = ring.copy.wait(slot.done.get()); !w) return device_failure("htod", w.error());
  const auto columns = host_columns(batch);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::size_t bytes = b * columns[c].width;
    if (bytes > 0) std::memcpy(slot.staging[c].data(), columns[c].data, bytes);
    if (auto u = slot.columns[c].upload(slot.staging[c].data(), bytes, ring.copy.get()); !u) {
      return device_failure("htod", u.error());
    }
  }
  if (auto r = slot.copied.record(ring.copy); !r) return device_failure("htod", r.error());
  if (auto w = ring.compute.wait(slot.copied.get()); !w) return device_failure("launch", w.error());
  // The kernel's parameter order: the columns, three accumulators, b and N.
  std::vector<std::uint64_t> params;
  for (const auto& column : slot.columns) params.push_back(column.address());
  params.insert(params.end(), {acc.deposits.address(), acc.withdrawals.address(), acc.counts.address(),
                               static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(acc.slots)});
  if (auto l = launch(device, kernel.function, grid_blocks(b), BLOCK_THREADS, params, ring.compute.get()); !l) {
    return device_failure("launch", l.error());
  }
  if (auto r = slot.done.record(ring.compute); !r) return device_failure("launch", r.error());
  ++ring.batches;
  return {};
}

// Copies the accumulators back into the job's tables, with one wait. A
// device total is bit for bit the table's value, so each table is filled in
// place, one after the other, and the host holds no more than the tables.
common::Result<void> read_back(const Device& device, const Accumulators& acc, job::Totals& totals,
                               const Stream& stream) {
  if (acc.slots == 0) return {};
  if (auto r = device.make_current(); !r) return r;
  const DeviceBuffer* sources[3] = {&acc.deposits, &acc.withdrawals, &acc.counts};
  common::ZeroedArray<std::int64_t>* tables[3] = {&totals.deposits, &totals.withdrawals, &totals.counts};
  for (std::size_t t = 0; t < 3; ++t) {
    if (auto r = sources[t]->download(tables[t]->data(), acc.slots * SLOT_BYTES, stream.get()); !r) {
      (void)stream.synchronize();  // earlier copies still write into the tables
      return r;
    }
  }
  // Every launched kernel is queued on this stream before the copies, so
  // this wait is where the last one is waited for, and where a kernel's
  // fault is reported.
  return stream.synchronize();
}

}  // namespace

common::Result<job::Totals> aggregate(const job::TierJob& job, const common::Console& console,
                                      const Seams& seams) {
  const std::size_t slots = job.slots;
  const std::size_t batch_rows = seams.batch_rows();
  // A slot past 2^31 would be a negative index in the kernel.
  if (auto fits = job::check_device_slots(slots); !fits) return std::unexpected(fits.error());

  // The parsing starts first: the driver's start-up (its initialisation,
  // the context, the module's compilation, the allocations) takes long
  // enough on a real device for the first batches to be ready when it ends.
  const job::Stopwatch clock;
  auto plan = job::plan_chunks(job.transactions, job.chunks, job.share);
  if (!plan) return std::unexpected(plan.error());
  plan->stop = job.stop;
  // With no account slots no row can reach the device, and no column is
  // allocated (the driver refuses zero-byte requests for the accumulators
  // anyway).
  const std::size_t capacity = slots == 0 ? 0 : column_capacity(job.transactions, batch_rows);
  job::BatchStream stream(job::StreamJob{std::move(*plan), slots, batch_rows, job.strict, job.fields});

  const std::string device_name = "cuda device " + std::to_string(job.adapter);
  auto count = device_count();
  if (!count) return device_failure(device_name, count.error());
  // The same words as the gpu tier's for an index past its adapters.
  if (job.adapter >= *count) return common::fail("adapter " + std::to_string(job.adapter) + " out of range");
  auto device = Device::open(static_cast<int>(job.adapter));
  if (!device) return device_failure(device_name, device.error());
  console.line("adapter[" + std::to_string(job.adapter) + "]: " + device->name() + " (CUDA)");
  auto kernel = load_kernel(*device);
  if (!kernel) return std::unexpected(kernel.error());
  auto ring = make_ring(*device, capacity);
  if (!ring) return device_failure("alloc", ring.error());
  SettleOnExit settle_ring(*device, *ring);
  auto acc = allocate_accumulators(*device, slots, ring->compute.get());
  if (!acc) return device_failure("alloc", acc.error());
  // Declared after the accumulators, so that it runs before they are freed.
  SettleOnExit settle_on_exit(*device, *ring);
  if (auto started = start_ring(*ring); !started) return device_failure("alloc", started.error());

  auto rows = stream.consume(
      [&](const job::ColumnBatch& batch) { return dispatch_batch(*device, *kernel, *acc, *ring, batch); },
      "producer panicked");
  if (!rows) return std::unexpected(rows.error());

  console.line("cuda: " + std::to_string(job.chunks) + " threads, read+dispatch " + std::to_string(*rows) +
               " rows in " + clock.text() + "s");

  auto totals = job::zeroed_totals(slots);
  if (!totals) return totals;
  if (auto read = read_back(*device, *acc, *totals, ring->compute); !read) return device_failure("dtoh", read.error());
  settle_on_exit.dismiss();
  settle_ring.dismiss();
  totals->rows = *rows;
  totals->skipped = stream.skipped();
  totals->amounts = stream.amounts();
  job::add_high_parts(*totals, stream.high_parts(), job.strict);
  totals->device = device->name() + " (CUDA)";
  return totals;
}

job::Tier tier(Seams seams) {
  return job::device_tier("cuda", std::move(seams), aggregate);
}

}  // namespace cuda
