// The device half of the CUDA tier: the group-by kernels as PTX text and
// their launch geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "job/stream.h"

namespace cuda {

// PTX ISA 7.0 for sm_52 with two entries (groupby.cu is their source). The
// body needs nothing newer than sm_32 (ld.global.nc), and ISA 7.0 is what a
// CUDA 11.0 driver reads, so every GPU a current driver supports can load it:
// a driver compiles PTX for its own device when it is of the target's
// generation or later, never earlier.
//
// `groupby`, parameters all .u64: acct and amt column addresses (b elements
// each), deposits, withdrawals and counts accumulator addresses (N elements
// each), and b. acct[i] is row i's account id with job::DEPOSIT_FLAG (bit 31)
// set for a deposit. Thread i < b adds amt[i] to deposits[id] for a deposit
// and to withdrawals[id] otherwise, and 1 to counts[id], each as a wrapping
// 32-bit atomic add: two atomics per row, where adding zero to the other side
// would cost a third for nothing. The id is not checked: every one must lie
// in 0 .. N-1.
//
// `groupby_strict` takes a seventh address, of OVERFLOW_WORDS zeroed 32-bit
// words, and does the same adds; an add that wraps a slot's counter records
// slot + 1 in the word of that counter (OVERFLOW_DEPOSITS, ...) by atomic
// maximum, so a non-zero word names the highest slot that wrapped.
//
// Both entries declare at most BLOCK_THREADS threads per block (.maxntid),
// which keeps the compiler's register allocation within what a block of
// that size may use on every device.
//
// Handed to the driver as it is; sizeof includes the terminating NUL.
inline constexpr char GROUPBY_PTX[] = R"PTX(//
// groupby and groupby_strict: per-account group-by of one column batch.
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
	.param .u64 groupby_param_5
)
.maxntid 1024, 1, 1
{
	.reg .pred 	%p<3>;
	.reg .b32 	%r<7>;
	.reg .b64 	%rd<22>;


	ld.param.u64 	%rd2, [groupby_param_0];
	ld.param.u64 	%rd3, [groupby_param_1];
	ld.param.u64 	%rd4, [groupby_param_2];
	ld.param.u64 	%rd5, [groupby_param_3];
	ld.param.u64 	%rd6, [groupby_param_4];
	ld.param.u64 	%rd7, [groupby_param_5];
	mov.u32 	%r1, %ctaid.x;
	mov.u32 	%r2, %ntid.x;
	mov.u32 	%r3, %tid.x;
	mul.wide.u32 	%rd8, %r1, %r2;
	cvt.u64.u32 	%rd9, %r3;
	add.s64 	%rd1, %rd8, %rd9;
	setp.ge.s64 	%p1, %rd1, %rd7;
	@%p1 bra 	$L__BB0_2;

	cvta.to.global.u64 	%rd10, %rd2;
	shl.b64 	%rd11, %rd1, 2;
	add.s64 	%rd12, %rd10, %rd11;
	cvta.to.global.u64 	%rd13, %rd3;
	add.s64 	%rd14, %rd13, %rd11;
	ld.global.nc.u32 	%r4, [%rd12];
	ld.global.nc.u32 	%r5, [%rd14];
	and.b32 	%r6, %r4, 2147483647;
	mul.wide.u32 	%rd15, %r6, 4;
	setp.lt.s32 	%p2, %r4, 0;
	cvta.to.global.u64 	%rd16, %rd4;
	add.s64 	%rd17, %rd16, %rd15;
	cvta.to.global.u64 	%rd18, %rd5;
	add.s64 	%rd19, %rd18, %rd15;
	@%p2 red.global.add.u32 	[%rd17], %r5;
	@!%p2 red.global.add.u32 	[%rd19], %r5;
	cvta.to.global.u64 	%rd20, %rd6;
	add.s64 	%rd21, %rd20, %rd15;
	red.global.add.u32 	[%rd21], 1;

$L__BB0_2:
	ret;

}
	// .globl	groupby_strict

.visible .entry groupby_strict(
	.param .u64 groupby_strict_param_0,
	.param .u64 groupby_strict_param_1,
	.param .u64 groupby_strict_param_2,
	.param .u64 groupby_strict_param_3,
	.param .u64 groupby_strict_param_4,
	.param .u64 groupby_strict_param_5,
	.param .u64 groupby_strict_param_6
)
.maxntid 1024, 1, 1
{
	.reg .pred 	%p<5>;
	.reg .b32 	%r<17>;
	.reg .b64 	%rd<26>;


	ld.param.u64 	%rd2, [groupby_strict_param_0];
	ld.param.u64 	%rd3, [groupby_strict_param_1];
	ld.param.u64 	%rd4, [groupby_strict_param_2];
	ld.param.u64 	%rd5, [groupby_strict_param_3];
	ld.param.u64 	%rd6, [groupby_strict_param_4];
	ld.param.u64 	%rd7, [groupby_strict_param_5];
	mov.u32 	%r1, %ctaid.x;
	mov.u32 	%r2, %ntid.x;
	mov.u32 	%r3, %tid.x;
	mul.wide.u32 	%rd8, %r1, %r2;
	cvt.u64.u32 	%rd9, %r3;
	add.s64 	%rd1, %rd8, %rd9;
	setp.ge.s64 	%p1, %rd1, %rd7;
	@%p1 bra 	$L__BB1_2;

	cvta.to.global.u64 	%rd10, %rd2;
	shl.b64 	%rd11, %rd1, 2;
	add.s64 	%rd12, %rd10, %rd11;
	cvta.to.global.u64 	%rd13, %rd3;
	add.s64 	%rd14, %rd13, %rd11;
	ld.global.nc.u32 	%r4, [%rd12];
	ld.global.nc.u32 	%r5, [%rd14];
	and.b32 	%r6, %r4, 2147483647;
	mul.wide.u32 	%rd15, %r6, 4;
	setp.lt.s32 	%p2, %r4, 0;
	cvta.to.global.u64 	%rd16, %rd4;
	add.s64 	%rd17, %rd16, %rd15;
	cvta.to.global.u64 	%rd18, %rd5;
	add.s64 	%rd19, %rd18, %rd15;
	@%p2 atom.global.add.u32 	%r7, [%rd17], %r5;
	@!%p2 atom.global.add.u32 	%r7, [%rd19], %r5;
	cvta.to.global.u64 	%rd20, %rd6;
	add.s64 	%rd21, %rd20, %rd15;
	atom.global.add.u32 	%r8, [%rd21], 1;

	add.s32 	%r9, %r7, %r5;
	setp.lt.u32 	%p3, %r9, %r7;
	setp.eq.u32 	%p4, %r8, 0xFFFFFFFF;
	add.s32 	%r10, %r6, 1;
	ld.param.u64 	%rd22, [groupby_strict_param_6];
	cvta.to.global.u64 	%rd23, %rd22;
	shr.u32 	%r11, %r4, 31;
	mov.u32 	%r12, 1;
	sub.s32 	%r13, %r12, %r11;
	shl.b32 	%r14, %r13, 2;
	cvt.u64.u32 	%rd24, %r14;
	add.s64 	%rd25, %rd23, %rd24;
	@%p3 atom.global.max.u32 	%r15, [%rd25], %r10;
	@%p4 atom.global.max.u32 	%r16, [%rd23+8], %r10;

$L__BB1_2:
	ret;

}
)PTX";

inline constexpr unsigned BLOCK_THREADS = 1024;

// The overflow words of groupby_strict, in the order their counters are
// checked after read-back.
inline constexpr std::size_t OVERFLOW_DEPOSITS = 0;
inline constexpr std::size_t OVERFLOW_WITHDRAWALS = 1;
inline constexpr std::size_t OVERFLOW_COUNTS = 2;
inline constexpr std::size_t OVERFLOW_WORDS = 3;

// Blocks for a batch of b rows: ceil(b / 1024), taken on the low 32 bits of b
// (exact for every batch the tier sends, which never exceeds BATCH_ROWS).
[[nodiscard]] constexpr std::uint32_t grid_blocks(std::uint64_t b) {
  const auto low = static_cast<std::uint32_t>(b);
  return (low >> 10) + ((low & 1023u) != 0 ? 1u : 0u);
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
// Every entry declares the block size the tier launches with.
static_assert(count(".maxntid 1024, 1, 1") == 2 && count(".maxntid") == 2);
static_assert(BLOCK_THREADS == 1u << 10, "grid_blocks divides by shifting right by 10");
// Rows and slots are 32-bit words: 4-byte strides.
static_assert(has("shl.b64 \t%rd11, %rd1, 2;") && has("mul.wide.u32 \t%rd15, %r6, 4;"));
static_assert(sizeof(std::uint32_t) == 4);
// The id is the word without its top bit, and the top bit (the word's sign)
// marks a deposit.
static_assert(job::DEPOSIT_FLAG == 2147483648u && count("and.b32 \t%r6, %r4, 2147483647;") == 2 &&
              count("setp.lt.s32 \t%p2, %r4, 0;") == 2);
// The overflow words sit at 4-byte steps in their named order: a wrapped
// amount's word lies (1 - flag) * 4 bytes in, so deposits come first.
static_assert(OVERFLOW_DEPOSITS == 0 && OVERFLOW_WITHDRAWALS == 1);
static_assert(has("shr.u32 \t%r11, %r4, 31;") && has("sub.s32 \t%r13, %r12, %r11;") &&
              has("shl.b32 \t%r14, %r13, 2;") && has("[%rd25], %r10;"));
static_assert(OVERFLOW_COUNTS * 4 == 8 && has("[%rd23+8], %r10;"));
static_assert(OVERFLOW_WORDS == OVERFLOW_COUNTS + 1);
// A full batch fits one launch's grid, and its rows pass the signed bound test.
static_assert(grid_blocks(job::BATCH_ROWS) * std::uint64_t{BLOCK_THREADS} >= job::BATCH_ROWS);
static_assert(job::BATCH_ROWS <= 0x7FFFFFFFu);
}  // namespace kernel_facts

}  // namespace cuda
