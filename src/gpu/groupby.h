// The device side of the GPU tier: the group-by compute shader, its pipeline
// objects, the upload and dispatch of one column batch, and the read-back of
// one accumulator buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "gpu/api.h"
#include "gpu/device.h"

namespace gpu {

// One invocation per row adds its amount to the deposit or withdrawal total
// of its account and 1 to its count. Each total is 64 bits wide, as a low
// and a high word. For n slots, "sums" holds 4n words: the deposits' low
// words at a, the withdrawals' low words at n + a, and their high words 2n
// further on; "counts" holds 2n: low words at a, high words at n + a.
// Keeping the low words together halves the memory the per-row atomics
// touch, since a high word is written only on a carry (measured on lavapipe:
// 0.97x the time of pairs side by side). Both sides in one buffer let the
// side pick an index rather than a branch, so each row runs one atomic add
// for its amount: lavapipe runs both arms of a branch that its lanes take
// apart, each atomic in a loop over the lanes (measured on lavapipe: 0.87x
// the processor time of a buffer per side, on 20M rows). WGSL has no 64-bit
// atomics: the add goes to the low word, and the value atomicAdd returns
// (the word before the add) tells whether it wrapped; only then does a
// second atomic carry 1 into the high word. Every wrap carries exactly once,
// so once the device is idle each pair holds the exact sum modulo 2^64,
// whatever the order of the adds. Amounts are the low 32 bits of each row's
// amount; the host adds the rare high parts (job::HighParts).
// A row is two words, as job::ColumnBatch holds it: its account id with the
// deposit flag in bit 31, and its amount. Folding the flag into the id saves
// a third column's upload and load per row (measured on lavapipe: the whole
// 100M-row run took 0.92x the time). A row whose id has no slot in the
// bound accumulators is dropped, so a slip on the host cannot land in
// another account's total.
inline constexpr std::string_view GROUPBY_WGSL = R"(
@group(0) @binding(0) var<storage, read> acct: array<u32>;
@group(0) @binding(1) var<storage, read> amt: array<u32>;
@group(0) @binding(2) var<storage, read_write> sums: array<atomic<u32>>;
@group(0) @binding(3) var<storage, read_write> counts: array<atomic<u32>>;

@compute @workgroup_size(256, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.y * 16776960u + gid.x;
  if (i >= arrayLength(&acct)) {
    return;
  }
  let row = acct[i];
  let n = arrayLength(&counts) / 2u;
  let lo = row & 0x7FFFFFFFu;
  if (lo >= n) {
    return;
  }
  let m = amt[i];
  let s = select(n + lo, lo, row >= 0x80000000u);
  if (atomicAdd(&sums[s], m) > 0xFFFFFFFFu - m) {
    atomicAdd(&sums[2u * n + s], 1u);
  }
  if (atomicAdd(&counts[lo], 1u) == 0xFFFFFFFFu) {
    atomicAdd(&counts[n + lo], 1u);
  }
}
)";
// Bytes of one account slot in one table: a 64-bit total as two words.
inline constexpr std::uint64_t SLOT_BYTES = 8;
// Bytes of one account slot in "sums": its deposits and withdrawals.
inline constexpr std::uint64_t SUMS_SLOT_BYTES = 2 * SLOT_BYTES;

// The two columns of a batch on the device: account id with the deposit
// flag, and amount.
inline constexpr int INPUT_COLUMNS = 2;

inline constexpr std::uint32_t WORKGROUP_SIZE = 256;
inline constexpr std::uint32_t MAX_WORKGROUPS_PER_DIMENSION = 65535;

struct Workgroups {
  std::uint32_t x, y, z;
  bool operator==(const Workgroups&) const = default;
};

// The dispatch size for a batch of `rows` rows: ceil(rows / 256) workgroups
// along x, spilling into y in rows of 65535 workgroups.
[[nodiscard]] Workgroups workgroup_counts(std::uint32_t rows);

// The pipeline objects of a job, created in the order shader module "groupby",
// bind group layout "bgl", pipeline layout "pl", compute pipeline
// "groupby-pipeline". The pipeline layout is released once the pipeline holds it.
struct Pipeline {
  Handle<WGPUShaderModuleImpl> module;
  Handle<WGPUBindGroupLayoutImpl> layout;
  Handle<WGPUComputePipelineImpl> pipeline;
};

[[nodiscard]] common::Result<Pipeline> create_pipeline(const Api& api, WGPUDevice device,
                                                       const DeviceEvents& events);

// The job's accumulator buffers "sums" (deposits and withdrawals,
// SUMS_SLOT_BYTES per slot) and "counts" (SLOT_BYTES per slot), laid out as
// GROUPBY_WGSL reads them, zero from creation.
struct Accumulators {
  Handle<WGPUBufferImpl> sums;
  Handle<WGPUBufferImpl> counts;
};

// Where one table's words lie in its accumulator of `slots` slots: the index
// of the first slot's low word and of its high word.
struct TableWords {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};
[[nodiscard]] constexpr TableWords deposit_words(std::uint64_t slots) { return {0, 2 * slots}; }
[[nodiscard]] constexpr TableWords withdrawal_words(std::uint64_t slots) { return {slots, 3 * slots}; }
[[nodiscard]] constexpr TableWords count_words(std::uint64_t slots) { return {0, slots}; }

// `counts_start` is the value every count starts from: 0 for a job; tests
// set it near 2^32 to carry into the counts' high words with a few rows.
// REQUIRES: slots >= 1 and SUMS_SLOT_BYTES * slots within the device's buffer limits.
[[nodiscard]] common::Result<Accumulators> create_accumulators(const Api& api, WGPUDevice device,
                                                               std::uint64_t slots, const DeviceEvents& events,
                                                               std::uint32_t counts_start = 0);

// The account slots of a job cut into ranges that each fit one storage
// binding: range r holds slots [r << shift, (r + 1) << shift), in its own
// accumulators, indexed from the range's first slot. A job whose slots fit
// one binding has one range with shift ACCOUNT_SHIFT_ALL, which covers every
// slot the device tiers allow.
inline constexpr unsigned ACCOUNT_SHIFT_ALL = 31;
struct AccountRanges {
  std::uint64_t slots = 0;
  unsigned shift = ACCOUNT_SHIFT_ALL;
  std::vector<Accumulators> ranges;

  [[nodiscard]] std::uint64_t first(std::size_t r) const { return std::uint64_t{r} << shift; }
  // The number of slots of range r (the last range may be short).
  [[nodiscard]] std::uint64_t size(std::size_t r) const;
};

// The shift of ranges for `slots` account slots when one binding holds at
// most `range_limit` slots: ACCOUNT_SHIFT_ALL when they all fit, else the
// largest power of two within the limit, so a row's range is one shift of
// its account id. REQUIRES: range_limit >= 1.
[[nodiscard]] unsigned account_shift(std::uint64_t slots, std::uint64_t range_limit);

// The number of ranges of 2^shift slots that cover `slots` slots.
[[nodiscard]] std::size_t range_count(std::uint64_t slots, unsigned shift);

// Creates the accumulators of every range, in slot order.
// REQUIRES: slots >= 1, SUMS_SLOT_BYTES << shift within the device's binding
// limit unless the slots all fit one range.
[[nodiscard]] common::Result<AccountRanges> create_account_ranges(const Api& api, WGPUDevice device,
                                                                  std::uint64_t slots, unsigned shift,
                                                                  const DeviceEvents& events,
                                                                  std::uint32_t counts_start = 0);

// Reusable upload space for column batches: a few slots, each with
// INPUT_COLUMNS mappable staging buffers and as many storage buffers of
// `batch_rows` rows.
// Batches cycle through the slots, so the device memory of a job is fixed
// however many rows it streams, and a slot is reused only once the device
// has finished with it.
struct UploadSlot {
  Handle<WGPUBufferImpl> staging[INPUT_COLUMNS];  // MAP_WRITE | COPY_SRC, "acct-staging", "amt-staging"
  Handle<WGPUBufferImpl> input[INPUT_COLUMNS];    // STORAGE | COPY_DST, "acct", "amt"
  bool mapped = false;                // staging is mapped and ready for writing
};
struct UploadRing {
  std::vector<UploadSlot> slots;
  std::size_t next = 0;
  std::uint64_t batch_rows = 0;  // the most rows one batch may have
  // With several account ranges a batch is uploaded as one segment per
  // range, each starting at a multiple of `align_rows` (the device's storage
  // binding offset alignment), so the buffers hold `capacity` rows: the
  // batch plus the padding between segments.
  std::uint64_t align_rows = 1;
  std::uint64_t capacity = 0;
};

// Two slots: one being filled by the host while the device works on the other.
inline constexpr std::size_t UPLOAD_SLOTS = 2;

// Upload space for batches of up to `batch_rows` rows over `ranges` account
// ranges, segments aligned to `offset_alignment` bytes. One range needs no
// padding, so its buffers hold exactly batch_rows rows.
// REQUIRES: batch_rows >= 1, ranges >= 1 and 4 * capacity within the
// device's limits.
[[nodiscard]] common::Result<UploadRing> create_upload_ring(const Api& api, WGPUDevice device,
                                                            std::uint64_t batch_rows, const DeviceEvents& events,
                                                            std::size_t ranges = 1,
                                                            std::uint64_t offset_alignment = 4);

// Copies one batch (two columns of equal length, from 1 to the ring's
// batch_rows rows) into the next slot and submits the copy into the slot's
// storage buffers and the shader's dispatches over them. With one account range that is one dispatch over the batch as
// it is; with several, the rows are grouped by range while they are staged,
// account ids made relative to their range's first slot, and each range with
// rows gets one dispatch with its own accumulators. Returns once the work is
// submitted; it waits only when the slot's previous batch is still on the
// device. Fails with "map failed: {}" when a staging buffer cannot be mapped
// again, or with the first error the device reported.
// REQUIRES: every account id (without job::DEPOSIT_FLAG) below acc.slots;
// the ring made for acc's ranges.
[[nodiscard]] common::Result<void> dispatch_chunk(const Api& api, WGPUInstance instance, WGPUDevice device,
                                                  WGPUQueue queue, const Pipeline& pipeline,
                                                  const AccountRanges& acc, UploadRing& ring,
                                                  std::span<const std::uint32_t> acct,
                                                  std::span<const std::uint32_t> amt,
                                                  const DeviceEvents& events);

// How long a mapping is waited for before the job gives up.
inline constexpr std::uint64_t MAP_TIMEOUT_NS = 60'000'000'000;

// Reusable space for reading accumulators back in pieces: one "staging"
// buffer of `rows` slots, so that bringing back a table costs neither a
// staging buffer nor a host copy of the table's own size.
struct ReadBackSpace {
  Handle<WGPUBufferImpl> staging;
  std::uint64_t rows = 0;
};

// Slots per piece of a read-back. Measured on 40M account slots (lavapipe,
// 2 cores, shared machine): pieces of 256Ki, 1Mi and 4Mi counters took the
// same time within noise, while one staging buffer and host array per
// 128 MiB accumulator took about 1.5 s each, nearly all of it faulting in
// their fresh pages. 1Mi slots keep the staging at 8 MiB.
inline constexpr std::uint64_t READ_BACK_ROWS = 1'048'576;

// REQUIRES: rows >= 1 and SLOT_BYTES * rows within the device's buffer limit.
[[nodiscard]] common::Result<ReadBackSpace> create_read_back_space(const Api& api, WGPUDevice device,
                                                                   std::uint64_t rows, const DeviceEvents& events);

// Reads one table of out.size() slots, whose words lie at `words` in the
// accumulator `source`, back through `space`, one piece at a time, into
// `out`: each slot's low and high words are its 64-bit total, written as the
// job's signed value. Fails with "map failed: {}" when a mapping fails, is
// never delivered or does not arrive within MAP_TIMEOUT_NS, or with the
// first error the device reported.
// REQUIRES: `source` holds the table's words; called on the job's calling
// thread only.
[[nodiscard]] common::Result<void> read_back_totals(const Api& api, WGPUInstance instance, WGPUDevice device,
                                                    WGPUQueue queue, WGPUBuffer source, TableWords words,
                                                    ReadBackSpace& space, std::span<std::int64_t> out,
                                                    const DeviceEvents& events);

}  // namespace gpu
