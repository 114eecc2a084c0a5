#include "gpu/gpu_tier.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <string>

#include "common/file.h"
#include "common/parallel.h"
#include "common/zeroed_array.h"
#include "job/job.h"
#include "job/report.h"
#include "job/stream.h"
#include "gpu/api.h"
#include "gpu/device.h"
#include "gpu/groupby.h"

namespace gpu {

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string seconds_text(double s) {
  char buf[64];
  return std::string(common::format_seconds(s, buf));
}

// An accumulator of N counters, and a column of one batch, must each fit one
// buffer and one storage binding of the device.
common::Result<void> check_fits(std::uint64_t count, std::string_view what, std::string_view per,
                                const WGPULimits& limits) {
  const std::uint64_t bytes = count * 4;
  const std::uint64_t limit = std::min(limits.maxStorageBufferBindingSize, limits.maxBufferSize);
  if (count > UINT64_MAX / 4 || bytes > limit) {
    return common::fail(std::to_string(count) + " " + std::string(what) + " need " + std::to_string(bytes) +
                        " bytes per " + std::string(per) + ", more than the adapter's limit of " +
                        std::to_string(limit) + " bytes");
  }
  return {};
}

common::Result<common::ZeroedArray<std::int64_t>> widened(std::vector<std::uint32_t> values) {
  common::ZeroedArray<std::int64_t> out;
  if (!out.allocate(values.size())) {
    return common::fail("cannot allocate the account tables for " + std::to_string(values.size()) +
                        " account slots");
  }
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<std::int64_t>(values[i]);
  return out;
}

}  // namespace

common::Result<void> run(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                         std::uint64_t adapter_index, const common::Console& console, const RunOptions& options) {
  // Held to the end of the run: one run per output directory at a time.
  auto claimed = job::claim_output_dir(output_dir);
  if (!claimed) return std::unexpected(claimed.error());
  auto balances = job::load_balances(input_dir);
  if (!balances) return std::unexpected(balances.error());
  const std::uint64_t slots = balances->size();

  // Declaration order is release order reversed: the library goes last, the
  // device events outlive the device whose callbacks write them.
  auto loaded = load_api(library_candidates(options.library));
  if (!loaded) return std::unexpected(loaded.error());
  Api api = loaded->api;
  if (options.adjust_api) options.adjust_api(api);
  DeviceEvents events;

  auto instance = create_instance(api);
  if (!instance) return std::unexpected(instance.error());
  auto adapters = list_adapters(api, instance->get());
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

  // With no account slots there is nothing to accumulate, and WebGPU cannot
  // bind or map a buffer of size zero; every row then fails the row rules.
  Accumulators acc;
  if (slots > 0) {
    if (auto fits = check_fits(slots, "account slots", "accumulator", adapter.limits); !fits) return fits;
    if (auto fits = check_fits(options.batch_rows, "batch rows", "column", adapter.limits); !fits) return fits;
    auto made = create_accumulators(api, device->get(), slots, events);
    if (!made) return std::unexpected(made.error());
    acc = std::move(*made);
  }

  const auto dispatch_clock = std::chrono::steady_clock::now();
  const std::size_t n = options.chunks.value_or(common::chunk_count());
  const auto path = input_dir / job::TRANSACTIONS_CSV;
  auto starts = job::chunk_starts(path, n);
  if (!starts) return std::unexpected(starts.error());

  // A row that reaches the device has at least two separators and a type
  // byte, so a small file never needs upload space for a full batch.
  UploadRing ring;
  if (slots > 0) {
    std::error_code ec;
    const std::uint64_t file_bytes = std::filesystem::file_size(path, ec);
    const std::uint64_t rows_bound = ec ? options.batch_rows : file_bytes / 3 + 1;
    auto made = create_upload_ring(api, device->get(), std::min<std::uint64_t>(options.batch_rows, rows_bound), events);
    if (!made) return std::unexpected(made.error());
    ring = std::move(*made);
  }

  // Chunk tasks parse in parallel; this thread alone talks to the device,
  // since the implementation's device is not safe for concurrent use.
  job::BatchStream stream(job::StreamJob{path, std::move(*starts), slots, options.batch_rows});
  while (auto batch = stream.next()) {
    auto sent = dispatch_chunk(api, instance->get(), device->get(), queue.get(), *pipeline, acc, ring, batch->acct,
                               batch->amt, batch->is_dep, events);
    if (!sent) {
      stream.stop();
      (void)stream.finish();
      return sent;
    }
    stream.recycle(std::move(*batch));
  }
  auto rows = stream.finish();
  if (!rows) return std::unexpected(rows.error());
  if (auto idle = wait_queue_idle(api, instance->get(), queue.get(), events); !idle) return idle;
  console.line("gpu: " + std::to_string(n) + " threads, read+dispatch " + std::to_string(*rows) + " rows in " +
               seconds_text(seconds_since(dispatch_clock)) + "s");

  std::vector<std::uint32_t> totals[3];
  if (slots > 0) {
    const WGPUBuffer sources[3] = {acc.deposits.get(), acc.withdrawals.get(), acc.counts.get()};
    for (int k = 0; k < 3; ++k) {
      auto values = read_back(api, instance->get(), device->get(), queue.get(), sources[k], slots, events);
      if (!values) return std::unexpected(values.error());
      totals[k] = std::move(*values);
    }
  }

  const auto write_clock = std::chrono::steady_clock::now();
  auto deposits = widened(std::move(totals[0]));
  if (!deposits) return std::unexpected(deposits.error());
  auto withdrawals = widened(std::move(totals[1]));
  if (!withdrawals) return std::unexpected(withdrawals.error());
  auto counts = widened(std::move(totals[2]));
  if (!counts) return std::unexpected(counts.error());
  return job::write_outputs(output_dir,
                            {balances->span(), deposits->span(), withdrawals->span(), counts->span()}, [&] {
                              console.line("gpu: wrote outputs in " + seconds_text(seconds_since(write_clock)) +
                                           "s");
                            });
}

}  // namespace gpu
