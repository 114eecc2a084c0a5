#include "gpu/groupby.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>

#include "job/stream.h"

namespace gpu {

namespace {

// Bindings of the pipeline: the columns and two accumulators.
constexpr std::uint32_t BINDINGS = INPUT_COLUMNS + 2;

Handle<WGPUBufferImpl> create_buffer(const Api& api, WGPUDevice device, std::string_view label, WGPUFlags usage,
                                     std::uint64_t size, bool mapped) {
  WGPUBufferDescriptor desc{};
  desc.label = view(label);
  desc.usage = usage;
  desc.size = size;
  desc.mappedAtCreation = mapped ? 1 : 0;
  return own(api.wgpuDeviceCreateBuffer(device, &desc), api.wgpuBufferRelease);
}

common::Result<void> created(const void* object, std::string_view what, const DeviceEvents& events) {
  if (auto st = events.status(); !st) return st;
  if (object == nullptr) return common::fail("cannot create the " + std::string(what));
  return {};
}

// The outcome of one mapping, shared by the waiting thread and the
// completion callback. Whichever of the two lets go last frees it, so a
// callback that arrives after the wait gave up (when the instance is
// released, say) writes into live memory.
struct MapReply {
  std::atomic<int> holders{2};
  std::atomic<bool> delivered{false};
  std::uint32_t status = 0;
  std::string message;

  void let_go() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

void on_mapped(std::uint32_t status, WGPUStringView message, void* userdata1, void*) {
  auto* reply = static_cast<MapReply*>(userdata1);
  reply->status = status;
  reply->message = to_string(message);
  reply->delivered.store(true, std::memory_order_release);
  reply->let_go();
}

// Maps `bytes` of `buffer` for `mode` and waits for the outcome, bounded by
// MAP_TIMEOUT_NS so that a mapping that never completes ends the job.
common::Result<void> map_buffer(const Api& api, WGPUInstance instance, WGPUBuffer buffer, WGPUFlags mode,
                                std::uint64_t bytes) {
  auto* reply = new MapReply;
  WGPUBufferMapCallbackInfo cb{nullptr, WGPUCallbackMode_WaitAnyOnly, on_mapped, reply, nullptr};
  const WGPUFuture future = api.wgpuBufferMapAsync(buffer, mode, 0, bytes, cb);
  const bool completed = wait_for(api, instance, future, MAP_TIMEOUT_NS);
  const bool delivered = reply->delivered.load(std::memory_order_acquire);
  // Only a delivered outcome may be read: an undelivered one can still be
  // written by a late callback.
  const std::uint32_t status = delivered ? reply->status : 0;
  const std::string message = delivered ? reply->message : std::string();
  reply->let_go();
  if (!delivered) {
    return common::fail(completed ? "map failed: the mapping completed without an outcome"
                                  : "map failed: the mapping did not complete");
  }
  if (status != WGPU_SUCCESS) return common::fail("map failed: " + message);
  return {};
}

}  // namespace

Workgroups workgroup_counts(std::uint32_t rows) {
  const std::uint32_t g = rows / WORKGROUP_SIZE + (rows % WORKGROUP_SIZE != 0 ? 1 : 0);
  const std::uint32_t x = std::min(MAX_WORKGROUPS_PER_DIMENSION, std::max(g, 1u));
  const std::uint32_t y =
      std::max(g / MAX_WORKGROUPS_PER_DIMENSION + (g % MAX_WORKGROUPS_PER_DIMENSION != 0 ? 1 : 0), 1u);
  return {x, y, 1};
}

common::Result<Pipeline> create_pipeline(const Api& api, WGPUDevice device, const DeviceEvents& events) {
  Pipeline p;

  WGPUShaderSourceWGSL wgsl{};
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  wgsl.code = view(GROUPBY_WGSL);
  WGPUShaderModuleDescriptor module_desc{};
  module_desc.nextInChain = &wgsl.chain;
  module_desc.label = view("groupby");
  p.module = own(api.wgpuDeviceCreateShaderModule(device, &module_desc), api.wgpuShaderModuleRelease);
  if (auto ok = created(p.module.get(), "shader module", events); !ok) return std::unexpected(ok.error());

  std::array<WGPUBindGroupLayoutEntry, BINDINGS> entries{};
  for (std::uint32_t b = 0; b < entries.size(); ++b) {
    entries[b].binding = b;
    entries[b].visibility = WGPUShaderStage_Compute;
    entries[b].buffer.type =
        b < INPUT_COLUMNS ? WGPUBufferBindingType_ReadOnlyStorage : WGPUBufferBindingType_Storage;
  }
  WGPUBindGroupLayoutDescriptor layout_desc{};
  layout_desc.label = view("bgl");
  layout_desc.entryCount = BINDINGS;
  layout_desc.entries = entries.data();
  p.layout = own(api.wgpuDeviceCreateBindGroupLayout(device, &layout_desc), api.wgpuBindGroupLayoutRelease);
  if (auto ok = created(p.layout.get(), "bind group layout", events); !ok) return std::unexpected(ok.error());

  WGPUBindGroupLayout layouts[] = {p.layout.get()};
  WGPUPipelineLayoutDescriptor pl_desc{};
  pl_desc.label = view("pl");
  pl_desc.bindGroupLayoutCount = 1;
  pl_desc.bindGroupLayouts = layouts;
  auto pipeline_layout = own(api.wgpuDeviceCreatePipelineLayout(device, &pl_desc), api.wgpuPipelineLayoutRelease);
  if (auto ok = created(pipeline_layout.get(), "pipeline layout", events); !ok) return std::unexpected(ok.error());

  WGPUComputePipelineDescriptor cp_desc{};
  cp_desc.label = view("groupby-pipeline");
  cp_desc.layout = pipeline_layout.get();
  cp_desc.compute.module = p.module.get();
  cp_desc.compute.entryPoint = view("main");
  p.pipeline = own(api.wgpuDeviceCreateComputePipeline(device, &cp_desc), api.wgpuComputePipelineRelease);
  if (auto ok = created(p.pipeline.get(), "compute pipeline", events); !ok) return std::unexpected(ok.error());
  return p;
}

common::Result<Accumulators> create_accumulators(const Api& api, WGPUDevice device, std::uint64_t slots,
                                                 const DeviceEvents& events, std::uint32_t counts_start) {
  constexpr WGPUFlags usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc;
  const std::uint64_t bytes = slots * SLOT_BYTES;
  Accumulators acc;
  acc.sums = create_buffer(api, device, "sums", usage, slots * SUMS_SLOT_BYTES, false);
  acc.counts = create_buffer(api, device, "counts", usage, bytes, counts_start != 0);
  if (auto ok = created(acc.counts.get(), "accumulator buffers", events); !ok) return std::unexpected(ok.error());
  if (counts_start != 0) {
    void* range = api.wgpuBufferGetMappedRange(acc.counts.get(), 0, static_cast<std::size_t>(bytes));
    if (range == nullptr) return common::fail("map failed: the counts buffer has no mapped range");
    // The low words are the first half of the buffer; the high words stay 0.
    auto* words = static_cast<std::uint32_t*>(range);
    std::fill_n(words, static_cast<std::size_t>(slots), counts_start);
    std::fill_n(words + slots, static_cast<std::size_t>(slots), 0u);
    api.wgpuBufferUnmap(acc.counts.get());
  }
  return acc;
}

std::uint64_t AccountRanges::size(std::size_t r) const {
  return std::min(slots - first(r), std::uint64_t{1} << shift);
}

unsigned account_shift(std::uint64_t slots, std::uint64_t range_limit) {
  if (slots <= range_limit) return ACCOUNT_SHIFT_ALL;
  return static_cast<unsigned>(std::bit_width(range_limit) - 1);
}

std::size_t range_count(std::uint64_t slots, unsigned shift) {
  return static_cast<std::size_t>((slots + (std::uint64_t{1} << shift) - 1) >> shift);
}

common::Result<AccountRanges> create_account_ranges(const Api& api, WGPUDevice device, std::uint64_t slots,
                                                    unsigned shift, const DeviceEvents& events,
                                                    std::uint32_t counts_start) {
  AccountRanges acc;
  acc.slots = slots;
  acc.shift = shift;
  const std::size_t n = range_count(slots, shift);
  acc.ranges.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    auto made = create_accumulators(api, device, acc.size(r), events, counts_start);
    if (!made) return std::unexpected(made.error());
    acc.ranges.push_back(std::move(*made));
  }
  return acc;
}

common::Result<UploadRing> create_upload_ring(const Api& api, WGPUDevice device, std::uint64_t batch_rows,
                                              const DeviceEvents& events, std::size_t ranges,
                                              std::uint64_t offset_alignment) {
  static constexpr std::string_view INPUT_LABELS[INPUT_COLUMNS] = {"acct", "amt"};
  static constexpr std::string_view STAGING_LABELS[INPUT_COLUMNS] = {"acct-staging", "amt-staging"};
  UploadRing ring;
  ring.batch_rows = batch_rows;
  if (ranges > 1) ring.align_rows = std::max<std::uint64_t>(offset_alignment / 4, 1);
  // Each segment after the first starts at most align_rows - 1 rows late.
  ring.capacity = batch_rows + (ranges - 1) * (ring.align_rows - 1);
  const std::uint64_t bytes = ring.capacity * 4;
  ring.slots.resize(UPLOAD_SLOTS);
  for (UploadSlot& slot : ring.slots) {
    for (int c = 0; c < INPUT_COLUMNS; ++c) {
      // Not mapped at creation: the first batch of each slot maps it like
      // every later one (an idle buffer maps at once). Dawn fills a buffer
      // mapped at creation without checking that the driver could back it,
      // and under a tight memory cap that fill crashed the process.
      slot.staging[c] = create_buffer(api, device, STAGING_LABELS[c],
                                      WGPUBufferUsage_MapWrite | WGPUBufferUsage_CopySrc, bytes, false);
      slot.input[c] = create_buffer(api, device, INPUT_LABELS[c],
                                    WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst, bytes, false);
    }
    slot.mapped = false;
  }
  if (auto ok = created(ring.slots.back().input[INPUT_COLUMNS - 1].get(), "upload buffers", events); !ok) {
    return std::unexpected(ok.error());
  }
  return ring;
}

namespace {

// Where one account range's rows lie in the slot's columns.
struct Segment {
  std::uint64_t start = 0;
  std::uint64_t rows = 0;
};

// Maps the slot's staging buffers for writing and returns their ranges.
common::Result<void> map_staging(const Api& api, WGPUInstance instance, UploadSlot& slot, std::uint64_t bytes,
                                 void* (&out)[INPUT_COLUMNS]) {
  // Mapping a staging buffer again completes only after the copy of its last
  // batch has run on the device: the one wait that bounds the work in flight.
  for (int c = 0; c < INPUT_COLUMNS && !slot.mapped; ++c) {
    if (auto mapped = map_buffer(api, instance, slot.staging[c].get(), WGPUMapMode_Write, bytes); !mapped) {
      return mapped;
    }
  }
  slot.mapped = false;
  for (int c = 0; c < INPUT_COLUMNS; ++c) {
    out[c] = api.wgpuBufferGetMappedRange(slot.staging[c].get(), 0, static_cast<std::size_t>(bytes));
    if (out[c] == nullptr) return common::fail("map failed: the staging buffer has no mapped range");
  }
  return {};
}

// Writes the rows of each account range, in batch order, into the staging
// columns from its segment's start on, with ids relative to the range (the
// deposit flag kept). Two passes (count, then place) keep each range's rows
// together without a buffer of their own, so the host holds no more than
// one batch.
common::Result<std::vector<Segment>> place_by_range(const AccountRanges& acc, std::uint64_t align_rows,
                                                    std::span<const std::uint32_t> acct,
                                                    std::span<const std::uint32_t> amt,
                                                    void* const (&dst)[INPUT_COLUMNS]) {
  const unsigned shift = acc.shift;
  std::vector<Segment> segments(acc.ranges.size());
  for (const std::uint32_t row : acct) {
    const std::uint32_t a = row & ~job::DEPOSIT_FLAG;
    const std::size_t r = a >> shift;
    if (r >= segments.size()) [[unlikely]] {
      return common::fail("account slot " + std::to_string(a) + " has no accumulator on the device");
    }
    ++segments[r].rows;
  }
  std::vector<std::uint64_t> next(segments.size());
  std::uint64_t end = 0;
  for (std::size_t r = 0; r < segments.size(); ++r) {
    segments[r].start = (end + align_rows - 1) / align_rows * align_rows;
    next[r] = segments[r].start;
    end = segments[r].start + segments[r].rows;
  }
  auto* out_acct = static_cast<std::uint32_t*>(dst[0]);
  auto* out_amt = static_cast<std::uint32_t*>(dst[1]);
  const std::uint32_t mask = (std::uint32_t{1} << shift) - 1;
  for (std::size_t i = 0; i < acct.size(); ++i) {
    const std::uint32_t a = acct[i] & ~job::DEPOSIT_FLAG;
    const std::uint64_t at = next[a >> shift]++;
    out_acct[at] = (a & mask) | (acct[i] & job::DEPOSIT_FLAG);
    out_amt[at] = amt[i];
  }
  return segments;
}

}  // namespace

common::Result<void> dispatch_chunk(const Api& api, WGPUInstance instance, WGPUDevice device, WGPUQueue queue,
                                    const Pipeline& pipeline, const AccountRanges& acc, UploadRing& ring,
                                    std::span<const std::uint32_t> acct, std::span<const std::uint32_t> amt,
                                    const DeviceEvents& events) {
  if (acct.size() > ring.batch_rows) {
    return common::fail("a batch of " + std::to_string(acct.size()) + " rows exceeds the upload space of " +
                        std::to_string(ring.batch_rows) + " rows");
  }
  UploadSlot& slot = ring.slots[ring.next];
  ring.next = (ring.next + 1) % ring.slots.size();
  void* staging[INPUT_COLUMNS] = {};
  if (auto mapped = map_staging(api, instance, slot, ring.capacity * 4, staging); !mapped) return mapped;

  // One range takes the batch as it is: a plain copy, as if there were no
  // ranges at all.
  std::vector<Segment> segments{{0, acct.size()}};
  if (acc.ranges.size() == 1) {
    std::memcpy(staging[0], acct.data(), acct.size() * 4);
    std::memcpy(staging[1], amt.data(), amt.size() * 4);
  } else {
    auto placed = place_by_range(acc, ring.align_rows, acct, amt, staging);
    if (!placed) {
      for (auto& buffer : slot.staging) api.wgpuBufferUnmap(buffer.get());
      return std::unexpected(placed.error());
    }
    segments = std::move(*placed);
  }
  for (auto& buffer : slot.staging) api.wgpuBufferUnmap(buffer.get());
  const std::uint64_t bytes = (segments.back().start + segments.back().rows) * 4;

  // Each binding of the columns covers exactly one range's rows, so
  // arrayLength(&acct) in the shader is that range's row count.
  std::vector<Handle<WGPUBindGroupImpl>> bind_groups(segments.size());
  for (std::size_t r = 0; r < segments.size(); ++r) {
    if (segments[r].rows == 0) continue;
    const Accumulators& range = acc.ranges[r];
    std::array<WGPUBindGroupEntry, BINDINGS> entries{};
    const WGPUBuffer bound[BINDINGS] = {slot.input[0].get(), slot.input[1].get(), range.sums.get(),
                                        range.counts.get()};
    for (std::uint32_t b = 0; b < entries.size(); ++b) {
      const bool column = b < INPUT_COLUMNS;
      entries[b].binding = b;
      entries[b].buffer = bound[b];
      entries[b].offset = column ? segments[r].start * 4 : 0;
      entries[b].size = column ? segments[r].rows * 4 : WGPU_WHOLE_SIZE;
    }
    WGPUBindGroupDescriptor bg_desc{};
    bg_desc.label = view("bg");
    bg_desc.layout = pipeline.layout.get();
    bg_desc.entryCount = BINDINGS;
    bg_desc.entries = entries.data();
    bind_groups[r] = own(api.wgpuDeviceCreateBindGroup(device, &bg_desc), api.wgpuBindGroupRelease);
  }

  WGPUCommandEncoderDescriptor enc_desc{};
  enc_desc.label = view("e");
  auto encoder = own(api.wgpuDeviceCreateCommandEncoder(device, &enc_desc), api.wgpuCommandEncoderRelease);
  for (int c = 0; c < INPUT_COLUMNS; ++c) {
    api.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), slot.staging[c].get(), 0, slot.input[c].get(), 0, bytes);
  }
  WGPUComputePassDescriptor pass_desc{};
  auto pass = own(api.wgpuCommandEncoderBeginComputePass(encoder.get(), &pass_desc),
                  api.wgpuComputePassEncoderRelease);
  api.wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.pipeline.get());
  for (std::size_t r = 0; r < segments.size(); ++r) {
    if (segments[r].rows == 0) continue;
    const Workgroups wg = workgroup_counts(static_cast<std::uint32_t>(segments[r].rows));
    api.wgpuComputePassEncoderSetBindGroup(pass.get(), 0, bind_groups[r].get(), 0, nullptr);
    api.wgpuComputePassEncoderDispatchWorkgroups(pass.get(), wg.x, wg.y, wg.z);
  }
  api.wgpuComputePassEncoderEnd(pass.get());
  WGPUCommandBufferDescriptor cb_desc{};
  auto commands = own(api.wgpuCommandEncoderFinish(encoder.get(), &cb_desc), api.wgpuCommandBufferRelease);
  const WGPUCommandBuffer submit[] = {commands.get()};
  api.wgpuQueueSubmit(queue, 1, submit);
  return events.status();
}

common::Result<ReadBackSpace> create_read_back_space(const Api& api, WGPUDevice device, std::uint64_t rows,
                                                     const DeviceEvents& events) {
  ReadBackSpace space;
  space.rows = rows;
  space.staging =
      create_buffer(api, device, "staging", WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, rows * SLOT_BYTES,
                    false);
  if (auto ok = created(space.staging.get(), "staging buffer", events); !ok) return std::unexpected(ok.error());
  return space;
}

common::Result<void> read_back_totals(const Api& api, WGPUInstance instance, WGPUDevice device, WGPUQueue queue,
                                      WGPUBuffer source, TableWords words, ReadBackSpace& space,
                                      std::span<std::int64_t> out, const DeviceEvents& events) {
  WGPUBuffer staging = space.staging.get();
  for (std::uint64_t done = 0; done < out.size();) {
    const std::uint64_t rows = std::min<std::uint64_t>(out.size() - done, space.rows);
    const std::uint64_t bytes = rows * SLOT_BYTES;
    const std::uint64_t half = rows * 4;
    WGPUCommandEncoderDescriptor enc_desc{};
    enc_desc.label = view("copy");
    auto encoder = own(api.wgpuDeviceCreateCommandEncoder(device, &enc_desc), api.wgpuCommandEncoderRelease);
    api.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), source, (words.low + done) * 4, staging, 0, half);
    api.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), source, (words.high + done) * 4, staging, half, half);
    WGPUCommandBufferDescriptor cb_desc{};
    auto commands = own(api.wgpuCommandEncoderFinish(encoder.get(), &cb_desc), api.wgpuCommandBufferRelease);
    const WGPUCommandBuffer submit[] = {commands.get()};
    api.wgpuQueueSubmit(queue, 1, submit);

    if (auto mapped = map_buffer(api, instance, staging, WGPUMapMode_Read, bytes); !mapped) return mapped;
    if (auto st = events.status(); !st) return st;
    const void* values = api.wgpuBufferGetConstMappedRange(staging, 0, bytes);
    if (values == nullptr) return common::fail("map failed: the mapped range is not readable");
    // The piece's low words, then its high words: each pair is the 64-bit
    // total, which the job's tables hold as its two's complement value.
    const auto* piece = static_cast<const std::uint32_t*>(values);
    for (std::uint64_t k = 0; k < rows; ++k) {
      out[done + k] = static_cast<std::int64_t>(std::uint64_t{piece[k]} | std::uint64_t{piece[rows + k]} << 32);
    }
    api.wgpuBufferUnmap(staging);
    done += rows;
  }
  return {};
}

}  // namespace gpu
