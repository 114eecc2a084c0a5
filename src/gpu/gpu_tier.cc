#include "gpu/gpu_tier.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "common/zeroed_array.h"
#include "job/job.h"
#include "job/plan.h"
#include "job/runner.h"
#include "job/stream.h"
#include "gpu/api.h"
#include "gpu/device.h"
#include "gpu/groupby.h"

namespace gpu {

namespace {

std::string too_large(std::uint64_t count, std::string_view what, std::string_view per, std::uint64_t limit,
                      std::uint64_t unit = 4) {
  return std::to_string(count) + " " + std::string(what) + " need " + std::to_string(count * unit) + " bytes per " +
         std::string(per) + ", more than the adapter's limit of " + std::to_string(limit) + " bytes";
}

// A column of one batch must fit one buffer and one storage binding of the
// device.
common::Result<void> check_fits(std::uint64_t count, std::string_view what, std::string_view per,
                                const WGPULimits& limits) {
  const std::uint64_t limit = std::min(limits.maxStorageBufferBindingSize, limits.maxBufferSize);
  if (count > UINT64_MAX / 4 || count * 4 > limit) return common::fail(too_large(count, what, per, limit));
  return {};
}

// The accumulators, cut into account ranges that each fit one storage
// binding. A whole accumulator is still held to the adapter's largest
// buffer: the device promises no allocation beyond it, so a table past it
// is refused up front rather than failing part way through allocation.
// With no account slots there is nothing to accumulate, and WebGPU cannot
// bind or map a buffer of size zero; every row then fails the row rules, so
// none are made.
common::Result<AccountRanges> sized_accumulators(const Api& api, WGPUDevice device, const Adapter& adapter,
                                                 std::uint64_t slots, std::uint64_t batch_rows, const Seams& seams,
                                                 const DeviceEvents& events) {
  if (slots == 0) return AccountRanges{};
  const WGPULimits& limits = adapter.limits;
  if (slots > UINT64_MAX / SLOT_BYTES || slots * SLOT_BYTES > limits.maxBufferSize) {
    return common::fail(too_large(slots, "account slots", "accumulator", limits.maxBufferSize, SLOT_BYTES));
  }
  const std::uint64_t binding = std::min(limits.maxStorageBufferBindingSize, limits.maxBufferSize);
  std::uint64_t range_limit = binding / SUMS_SLOT_BYTES;
  if (range_limit == 0) {
    return common::fail(too_large(slots, "account slots", "accumulator", binding, SUMS_SLOT_BYTES));
  }
  if (auto fits = check_fits(batch_rows, "batch rows", "column", limits); !fits) {
    return std::unexpected(fits.error());
  }
  range_limit = std::min(range_limit, seams.range_slots(range_limit));
  return create_account_ranges(api, device, slots, account_shift(slots, range_limit), events,
                               seams.counts_start());
}

// The upload slots. A row that reaches the device has at least two
// separators and a type byte, so a small file never needs upload space for a
// full batch.
common::Result<UploadRing> sized_upload_ring(const Api& api, WGPUDevice device, const std::filesystem::path& path,
                                             const AccountRanges& acc, std::uint64_t batch_rows,
                                             const WGPULimits& limits, const DeviceEvents& events) {
  if (acc.slots == 0) return UploadRing{};
  std::error_code ec;
  const std::uint64_t file_bytes = std::filesystem::file_size(path, ec);
  const std::uint64_t rows_bound = ec ? batch_rows : file_bytes / 3 + 1;
  return create_upload_ring(api, device, std::min<std::uint64_t>(batch_rows, rows_bound), events,
                            acc.ranges.size(), limits.minStorageBufferOffsetAlignment);
}

// Reads the accumulators back, range by range, into the job's tables,
// releasing each accumulator once it is read.
common::Result<job::Totals> read_totals(const Api& api, WGPUInstance instance, WGPUDevice device, WGPUQueue queue,
                                        AccountRanges& acc, std::uint64_t rows, std::uint64_t read_back_rows,
                                        const DeviceEvents& events) {
  auto totals = job::zeroed_totals(acc.slots);
  if (!totals) return std::unexpected(totals.error());
  totals->rows = rows;
  if (acc.slots == 0) return totals;
  auto space = create_read_back_space(api, device, std::min(acc.size(0), read_back_rows), events);
  if (!space) return std::unexpected(space.error());
  struct Table {
    common::ZeroedArray<std::int64_t>* out;
    Handle<WGPUBufferImpl> Accumulators::*source;
    TableWords (*words)(std::uint64_t);
    bool last_of_source;
  };
  const Table tables[] = {{&totals->deposits, &Accumulators::sums, deposit_words, false},
                          {&totals->withdrawals, &Accumulators::sums, withdrawal_words, true},
                          {&totals->counts, &Accumulators::counts, count_words, true}};
  for (std::size_t r = 0; r < acc.ranges.size(); ++r) {
    for (const Table& t : tables) {
      Handle<WGPUBufferImpl>& source = acc.ranges[r].*t.source;
      const std::span<std::int64_t> out = t.out->span().subspan(acc.first(r), acc.size(r));
      if (auto read = read_back_totals(api, instance, device, queue, source.get(), t.words(acc.size(r)), *space,
                                       out, events);
          !read) {
        return std::unexpected(read.error());
      }
      // A software adapter's device memory is host memory: freeing each
      // accumulator as its tables fill keeps the two from peaking together.
      if (t.last_of_source) source.reset();
    }
  }
  return totals;
}

}  // namespace

common::Result<job::Totals> aggregate(const job::TierJob& job, const common::Console& console,
                                      const Seams& seams) {
  const std::uint64_t slots = job.slots;
  const std::uint64_t adapter_index = job.adapter;
  const std::size_t batch_rows = seams.batch_rows();
  // The acct column is signed 32-bit; checked before any device work.
  if (auto fits = job::check_device_slots(slots); !fits) return std::unexpected(fits.error());

  // The parsing starts first, so that the chunk tasks fill the first
  // batches while this thread brings up the device (on lavapipe the
  // shader's compilation alone takes a good part of a second of one core).
  const job::Stopwatch dispatch_clock;
  const auto& path = job.transactions;
  auto plan = job::plan_chunks(path, job.chunks, job.share);
  if (!plan) return std::unexpected(plan.error());
  plan->stop = job.stop;
  // Ended once its rows are dispatched, so that its batches are freed
  // before the tables are filled.
  std::optional<job::BatchStream> stream;
  stream.emplace(job::StreamJob{std::move(*plan), slots, batch_rows, job.strict, job.fields});

  // Declaration order is release order reversed: the library goes last, the
  // device events outlive the device whose callbacks write them.
  auto loaded = seams.load();
  if (!loaded) return std::unexpected(loaded.error());
  const Api api = loaded->api;
  DeviceEvents events;

  auto instance = create_instance(api);
  if (!instance) return std::unexpected(instance.error());
  auto adapters = list_adapters(api, instance->get(), adapter_index);
  if (!adapters) return std::unexpected(adapters.error());
  if (adapters->empty()) return common::fail("no GPU adapter found");
  if (adapter_index >= adapters->size()) {
    return common::fail("adapter " + std::to_string(adapter_index) + " out of range");
  }
  const Adapter& adapter = (*adapters)[adapter_index];
  console.line("adapter[" + std::to_string(adapter_index) + "]: " + adapter.name + " (" +
               std::string(backend_name(adapter.backend)) + ")");

  auto device = request_device(api, instance->get(), adapter, events);
  if (!device) return std::unexpected(device.error());
  auto queue = own(api.wgpuDeviceGetQueue(device->get()), api.wgpuQueueRelease);
  auto pipeline = create_pipeline(api, device->get(), events);
  if (!pipeline) return std::unexpected(pipeline.error());

  auto acc = sized_accumulators(api, device->get(), adapter, slots, batch_rows, seams, events);
  if (!acc) return std::unexpected(acc.error());

  auto ring = sized_upload_ring(api, device->get(), path, *acc, batch_rows, adapter.limits, events);
  if (!ring) return std::unexpected(ring.error());

  // Chunk tasks parse in parallel; this thread alone talks to the device,
  // since the implementation's device is not safe for concurrent use.
  common::Result<std::uint64_t> rows;
  job::Skipped skipped;
  job::HighParts high;
  job::AmountSum amounts;
  rows = stream->consume([&](const job::ColumnBatch& batch) {
    return dispatch_chunk(api, instance->get(), device->get(), queue.get(), *pipeline, *acc, *ring, batch.acct,
                          batch.amt, events);
  });
  if (rows) {
    skipped = stream->skipped();
    high = stream->high_parts();
    amounts = stream->amounts();
  }
  stream.reset();
  if (!rows) return std::unexpected(rows.error());
  if (auto idle = wait_queue_idle(api, instance->get(), queue.get(), events); !idle) {
    return std::unexpected(idle.error());
  }
  // The host batches (gone with the stream) and the upload space are done
  // with; freeing them before the tables are filled lowers the peak.
  ring->slots.clear();
  console.line("gpu: " + std::to_string(job.chunks) + " threads, read+dispatch " + std::to_string(*rows) +
               " rows in " + dispatch_clock.text() + "s");

  auto totals = read_totals(api, instance->get(), device->get(), queue.get(), *acc, *rows,
                            seams.read_back_rows(), events);
  if (!totals) return totals;
  totals->skipped = skipped;
  totals->amounts = amounts;
  job::add_high_parts(*totals, high, job.strict);
  totals->device = adapter.name + " (" + std::string(backend_name(adapter.backend)) + ")";
  return totals;
}

job::Tier tier(Seams seams) {
  return job::device_tier("gpu", std::move(seams), aggregate);
}

}  // namespace gpu
