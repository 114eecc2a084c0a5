#include "cuda/cuda_tier.h"

#include <array>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "job/job.h"
#include "job/plan.h"
#include "job/runner.h"
#include "cuda/device.h"
#include "cuda/kernel.h"

namespace cuda {

namespace {

std::unexpected<common::Error> device_failure(std::string_view op, const common::Error& e) {
  return common::fail(std::string(op) + ": " + e.message);
}

// The three accumulators; all empty when there are no account slots, since
// the driver refuses zero-byte allocations and no row can name a slot then.
struct Accumulators {
  DeviceBuffer deposits, withdrawals, counts;
};

common::Result<Accumulators> allocate_accumulators(const Device& device, std::size_t slots) {
  Accumulators acc;
  if (slots == 0) return acc;
  if (auto r = device.make_current(); !r) return std::unexpected(r.error());
  for (DeviceBuffer* b : {&acc.deposits, &acc.withdrawals, &acc.counts}) {
    auto buf = DeviceBuffer::allocate(device, slots * sizeof(std::uint32_t));
    if (!buf) return std::unexpected(buf.error());
    *b = std::move(*buf);
    // Stream order runs the fill before the first launch; nothing waits here.
    if (auto z = b->zero(); !z) return std::unexpected(z.error());
  }
  return acc;
}

// Copies one batch to the device and launches the kernel over it. The batch
// buffers are released in stream order behind the launch when this returns.
common::Result<void> dispatch_batch(const Device& device, CUfunction groupby, const Accumulators& acc,
                                    const job::ColumnBatch& batch) {
  const std::size_t b = batch.size();
  const std::size_t bytes = b * sizeof(std::uint32_t);
  if (auto r = device.make_current(); !r) return device_failure("htod", r.error());
  const std::array<const void*, 3> columns{batch.acct.data(), batch.amt.data(), batch.is_dep.data()};
  std::array<DeviceBuffer, 3> cols;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    auto buf = DeviceBuffer::allocate(device, bytes);
    if (!buf) return device_failure("htod", buf.error());
    cols[c] = std::move(*buf);
    // The wait inside upload also waits for the previous batch's kernel, so
    // at most one launch is ever outstanding.
    if (auto u = cols[c].upload(columns[c]); !u) return device_failure("htod", u.error());
  }
  // The kernel's parameter order: three columns, three accumulators, b.
  std::array<std::uint64_t, 7> params{cols[0].address(),
                                      cols[1].address(),
                                      cols[2].address(),
                                      acc.deposits.address(),
                                      acc.withdrawals.address(),
                                      acc.counts.address(),
                                      static_cast<std::uint64_t>(b)};
  if (auto l = launch(device, groupby, grid_blocks(b), BLOCK_THREADS, params); !l) {
    return device_failure("launch", l.error());
  }
  return {};
}

common::Result<std::vector<std::uint32_t>> read_back(const DeviceBuffer& buf, std::size_t slots) {
  std::vector<std::uint32_t> host(slots);
  if (slots > 0) {
    if (auto r = buf.download(host.data()); !r) return std::unexpected(r.error());
  }
  return host;
}

}  // namespace

common::Result<job::Totals> aggregate(const job::TierJob& job, const common::Console& console,
                                      const RunOptions& options) {
  const std::size_t slots = job.slots;
  auto device = Device::open();
  if (!device) return device_failure("cuda device 0", device.error());
  if (auto r = device->make_current(); !r) return device_failure("ptx load", r.error());
  auto module = Module::load(*device, GROUPBY_PTX);
  if (!module) return device_failure("ptx load", module.error());
  auto groupby = module->function("groupby");
  if (!groupby) return device_failure("groupby load", groupby.error());
  auto acc = allocate_accumulators(*device, slots);
  if (!acc) return device_failure("alloc", acc.error());

  const job::Stopwatch clock;
  auto plan = job::plan_chunks(job.transactions, job.chunks, job.share);
  if (!plan) return std::unexpected(plan.error());

  job::BatchStream stream(job::StreamJob{std::move(*plan), slots, options.batch_rows});
  while (auto batch = stream.next()) {
    if (auto d = dispatch_batch(*device, *groupby, *acc, *batch); !d) {
      // Waiting senders fail at once and parsing tasks stop at their next
      // check, so the error is not held up by the rest of the file.
      stream.stop();
      return std::unexpected(d.error());
    }
    // The columns are on the device once dispatch_batch has waited for the
    // copies, so the host batch can be filled again.
    stream.recycle(std::move(*batch));
  }
  auto rows = stream.finish();
  if (!rows) return std::unexpected(rows.error().wrap("producer panicked"));

  console.line("cuda: " + std::to_string(job.chunks) + " threads, read+dispatch " + std::to_string(*rows) +
               " rows in " + clock.text() + "s");

  if (slots > 0) {
    if (auto r = device->make_current(); !r) return device_failure("dtoh", r.error());
  }
  job::Totals totals;
  totals.rows = *rows;
  const DeviceBuffer* sources[3] = {&acc->deposits, &acc->withdrawals, &acc->counts};
  common::ZeroedArray<std::int64_t>* tables[3] = {&totals.deposits, &totals.withdrawals, &totals.counts};
  for (int k = 0; k < 3; ++k) {
    auto values = read_back(*sources[k], slots);
    if (!values) return device_failure("dtoh", values.error());
    auto wide = job::widen(*values);
    if (!wide) return std::unexpected(wide.error());
    *tables[k] = std::move(*wide);
  }
  return totals;
}

common::Result<void> run(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                         std::uint64_t /*adapter: the tier always works on device ordinal 0*/,
                         const common::Console& console, const RunOptions& options) {
  // Balances come first (in the frame) so that a bad balances.csv is
  // reported before the device is touched.
  const job::Tier tier{
      [&](const job::TierJob& job) { return aggregate(job, console, options); },
      [](const job::TierJob&, const job::Totals&, double, double write_seconds) {
        return "cuda: wrote outputs in " + job::Stopwatch::seconds_text(write_seconds) + "s";
      },
      false};
  return job::run_job(input_dir, output_dir, tier, console, {options.chunks, false});
}

}  // namespace cuda
