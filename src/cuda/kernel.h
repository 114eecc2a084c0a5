// The device half of the CUDA tier: the group-by kernels as PTX text and
// their launch geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "job/stream.h"

namespace cuda {

// PTX ISA 7.0 for sm_52 with one entry (groupby.cu is its source). The body
// needs nothing newer than sm_32 (ld.global.nc, 64-bit red.global.add), and
// ISA 7.0 is what a CUDA 11.0 driver reads, so every GPU a current driver
// supports can load it: a driver compiles PTX for its own device when it is
// of the target's generation or later, never earlier.
//
// `groupby`, parameters all .u64: acct and amt column addresses (b elements
// each), deposits, withdrawals and counts accumulator addresses (N unsigned
// 64-bit totals each), b, and N. acct[i] is row i's account id with
// job::DEPOSIT_FLAG (bit 31) set for a deposit, amt[i] the low 32 bits of its
// amount (the host adds the rare high parts, job::HighParts). Thread i < b
// whose id lies below N adds amt[i] to deposits[id] for a deposit and to
// withdrawals[id] otherwise, and 1 to counts[id], each as a 64-bit atomic
// add, so every total is exact modulo 2^64: two atomics per row, where
// adding zero to the other side would cost a third for nothing. The one
// test of the id keeps a slip on the host from writing outside the
// accumulators; such a row is dropped.
//
// The entry declares at most BLOCK_THREADS threads per block (.maxntid),
// which keeps the compiler's register allocation within what a block of
// that size may use on every device. Blocks of 256 fill a multiprocessor of
// every generation: one of 1024 threads leaves a third of an sm_86 or sm_89
// multiprocessor (1536 threads) empty.
//
// Handed to the driver as it is; sizeof includes the terminating NUL.
inline constexpr char GROUPBY_PTX[] = R"PTX(//
// groupby: per-account group-by of one column batch.
// Written for PTX ISA 7.0, target sm_52, 64-bit addresses;
// the equivalent CUDA C is groupby.cu beside the tier's sources.
//

.version 7.0
.target sm_52
.address_size 64

	// .globl	groupby

.visible .entry groupby(
	.param .u64 groupby_param_0,
	.param .u64 groupby_param_1,
	.param .u64 groupby_param_2,
	.param .u64 groupby_param_3,
	.param .u64 groupby_param_4,
	.param .u64 groupby_param_5,
	.param .u64 groupby_param_6
)
.maxntid 256, 1, 1
{
	.reg .pred 	%p<4>;
	.reg .b32 	%r<7>;
	.reg .b64 	%rd<25>;


	ld.param.u64 	%rd2, [groupby_param_0];
	ld.param.u64 	%rd3, [groupby_param_1];
	ld.param.u64 	%rd4, [groupby_param_2];
	ld.param.u64 	%rd5, [groupby_param_3];
	ld.param.u64 	%rd6, [groupby_param_4];
	ld.param.u64 	%rd7, [groupby_param_5];
	ld.param.u64 	%rd8, [groupby_param_6];
	mov.u32 	%r1, %ctaid.x;
	mov.u32 	%r2, %ntid.x;
	mov.u32 	%r3, %tid.x;
	mul.wide.u32 	%rd9, %r1, %r2;
	cvt.u64.u32 	%rd10, %r3;
	add.s64 	%rd1, %rd9, %rd10;
	setp.ge.s64 	%p1, %rd1, %rd7;
	@%p1 bra 	$L__BB0_2;

	cvta.to.global.u64 	%rd11, %rd2;
	shl.b64 	%rd12, %rd1, 2;
	add.s64 	%rd13, %rd11, %rd12;
	ld.global.nc.u32 	%r4, [%rd13];
	and.b32 	%r5, %r4, 2147483647;
	cvt.u64.u32 	%rd14, %r5;
	setp.ge.u64 	%p2, %rd14, %rd8;
	@%p2 bra 	$L__BB0_2;

	cvta.to.global.u64 	%rd15, %rd3;
	add.s64 	%rd16, %rd15, %rd12;
	ld.global.nc.u32 	%r6, [%rd16];
	cvt.u64.u32 	%rd17, %r6;
	shl.b64 	%rd18, %rd14, 3;
	setp.lt.s32 	%p3, %r4, 0;
	cvta.to.global.u64 	%rd19, %rd4;
	add.s64 	%rd20, %rd19, %rd18;
	cvta.to.global.u64 	%rd21, %rd5;
	add.s64 	%rd22, %rd21, %rd18;
	@%p3 red.global.add.u64 	[%rd20], %rd17;
	@!%p3 red.global.add.u64 	[%rd22], %rd17;
	cvta.to.global.u64 	%rd23, %rd6;
	add.s64 	%rd24, %rd23, %rd18;
	red.global.add.u64 	[%rd24], 1;

$L__BB0_2:
	ret;

}
)PTX";

inline constexpr unsigned BLOCK_THREADS = 256;

// Bytes of one account slot in an accumulator: an unsigned 64-bit total,
// bit for bit the job's signed 64-bit value.
inline constexpr std::size_t SLOT_BYTES = 8;

// Blocks for a batch of b rows: ceil(b / 256), taken on the low 32 bits of b
// (exact for every batch the tier sends, which never exceeds BATCH_ROWS).
[[nodiscard]] constexpr std::uint32_t grid_blocks(std::uint64_t b) {
  const auto low = static_cast<std::uint32_t>(b);
  return (low >> 8) + ((low & 255u) != 0 ? 1u : 0u);
}

// The numbers written into the text and the code above, tied to their names.
namespace kernel_facts {
constexpr std::string_view TEXT = GROUPBY_PTX;
// Occurrences of `s` in the text. A plain index loop rather than
// string_view::find, which g++ 12 cannot evaluate at compile time once the
// sanitizers instrument its pointer checks.
constexpr std::size_t count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + s.size() <= TEXT.size(); ++i) {
    std::size_t j = 0;
    while (j < s.size() && TEXT[i + j] == s[j]) ++j;
    if (j == s.size()) ++n;
  }
  return n;
}
constexpr bool has(std::string_view s) { return count(s) > 0; }
// The entry declares the block size the tier launches with.
static_assert(count(".maxntid 256, 1, 1") == 1 && count(".maxntid") == 1 && count(".entry") == 1);
static_assert(BLOCK_THREADS == 1u << 8, "grid_blocks divides by shifting right by 8");
// Rows are 32-bit words and slots 64-bit totals: 4- and 8-byte strides, and
// the adds are 64 bits wide.
static_assert(has("shl.b64 \t%rd12, %rd1, 2;") && has("shl.b64 \t%rd18, %rd14, 3;"));
static_assert(sizeof(std::uint32_t) == 4 && SLOT_BYTES == sizeof(std::uint64_t));
static_assert(count("red.global.add.u64") == 3 && !has(".u32 \t[%"));
// The id is the word without its top bit, tested against N (the seventh
// parameter), and the top bit (the word's sign) marks a deposit.
static_assert(job::DEPOSIT_FLAG == 2147483648u && has("and.b32 \t%r5, %r4, 2147483647;") &&
              has("setp.lt.s32 \t%p3, %r4, 0;") && has("setp.ge.u64 \t%p2, %rd14, %rd8;"));
// A full batch fits one launch's grid, and its rows pass the signed bound test.
static_assert(grid_blocks(job::BATCH_ROWS) * std::uint64_t{BLOCK_THREADS} >= job::BATCH_ROWS);
static_assert(job::BATCH_ROWS <= 0x7FFFFFFFu);
}  // namespace kernel_facts

}  // namespace cuda
