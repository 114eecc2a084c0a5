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
  std::uint64_t range_limit = binding / SLOT_BYTES;
  if (range_limit == 0) return common::fail(too_large(slots, "account slots", "accumulator", binding, SLOT_BYTES));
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
  common::ZeroedArray<std::int64_t>* tables[3] = {&totals->deposits, &totals->withdrawals, &totals->counts};
  for (std::size_t r = 0; r < acc.ranges.size(); ++r) {
    Handle<WGPUBufferImpl>* sources[3] = {&acc.ranges[r].deposits, &acc.ranges[r].withdrawals,
                                          &acc.ranges[r].counts};
    for (int k = 0; k < 3; ++k) {
      const std::span<std::int64_t> out = tables[k]->span().subspan(acc.first(r), acc.size(r));
      if (auto read = read_back_totals(api, instance, device, queue, sources[k]->get(), *space, out, events);
          !read) {
        return std::unexpected(read.error());
      }
      // A software adapter's device memory is host memory: freeing each
      // accumulator as its table fills keeps the two from peaking together.
      sources[k]->reset();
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

  const job::Stopwatch dispatch_clock;
  const auto& path = job.transactions;
  auto plan = job::plan_chunks(path, job.chunks, job.share);
  if (!plan) return std::unexpected(plan.error());
  plan->stop = job.stop;

  auto ring = sized_upload_ring(api, device->get(), path, *acc, batch_rows, adapter.limits, events);
  if (!ring) return std::unexpected(ring.error());

  // Chunk tasks parse in parallel; this thread alone talks to the device,
  // since the implementation's device is not safe for concurrent use.
  common::Result<std::uint64_t> rows;
  job::Skipped skipped;
  job::HighParts high;
  job::AmountSum amounts;
  {
    job::BatchStream stream(job::StreamJob{std::move(*plan), slots, batch_rows, job.strict, job.fields});
    rows = stream.consume([&](const job::ColumnBatch& batch) {
      return dispatch_chunk(api, instance->get(), device->get(), queue.get(), *pipeline, *acc, *ring, batch.acct,
                            batch.amt, events);
    });
    if (rows) {
      skipped = stream.skipped();
      high = stream.high_parts();
      amounts = stream.amounts();
    }
  }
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
