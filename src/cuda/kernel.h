// The device half of the CUDA tier: the group-by kernel as PTX text and its
// launch geometry.
#pragma once

#include <cstdint>

namespace cuda {

// PTX ISA 8.0 for sm_80 with the one entry `groupby` (groupby.cu is its
// source). Parameters, all .u64: acct, amt and is_dep column addresses (b
// elements each), deposits, withdrawals and counts accumulator addresses (N
// elements each), and b. Thread i < b adds amt[i] * is_dep[i] to
// deposits[acct[i]], (1 - is_dep[i]) * amt[i] to withdrawals[acct[i]] and 1 to
// counts[acct[i]], each as a wrapping 32-bit atomic add. acct is not checked:
// every value must lie in 0 .. N-1.
//
// Handed to the driver as it is; sizeof includes the terminating NUL.
inline constexpr char GROUPBY_PTX[] = R"PTX(//
// groupby: per-account group-by of one column batch.
// Written for PTX ISA 8.0, target sm_80, 64-bit addresses;
// the equivalent CUDA C is groupby.cu beside the tier's sources.
//

.version 8.0
.target sm_80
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
{
	.reg .pred 	%p<2>;
	.reg .b32 	%r<14>;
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
	setp.ge.s64 	%p1, %rd1, %rd8;
	@%p1 bra 	$L__BB0_2;

	cvta.to.global.u64 	%rd11, %rd2;
	shl.b64 	%rd12, %rd1, 2;
	add.s64 	%rd13, %rd11, %rd12;
	cvta.to.global.u64 	%rd14, %rd3;
	add.s64 	%rd15, %rd14, %rd12;
	cvta.to.global.u64 	%rd16, %rd4;
	add.s64 	%rd17, %rd16, %rd12;
	ld.global.nc.u32 	%r4, [%rd13];
	ld.global.nc.u32 	%r5, [%rd15];
	ld.global.nc.u32 	%r6, [%rd17];
	mul.wide.s32 	%rd18, %r4, 4;
	cvta.to.global.u64 	%rd19, %rd5;
	add.s64 	%rd20, %rd19, %rd18;
	mul.lo.s32 	%r7, %r6, %r5;
	atom.global.add.u32 	%r8, [%rd20], %r7;
	mov.u32 	%r9, 1;
	sub.s32 	%r10, %r9, %r6;
	mul.lo.s32 	%r11, %r10, %r5;
	cvta.to.global.u64 	%rd21, %rd6;
	add.s64 	%rd22, %rd21, %rd18;
	atom.global.add.u32 	%r12, [%rd22], %r11;
	cvta.to.global.u64 	%rd23, %rd7;
	add.s64 	%rd24, %rd23, %rd18;
	atom.global.add.u32 	%r13, [%rd24], 1;

$L__BB0_2:
	ret;

}
)PTX";

inline constexpr unsigned BLOCK_THREADS = 1024;

// Blocks for a batch of b rows: ceil(b / 1024), taken on the low 32 bits of b
// (exact for every batch the tier sends, which never exceeds 8,000,000 rows).
[[nodiscard]] constexpr std::uint32_t grid_blocks(std::uint64_t b) {
  const auto low = static_cast<std::uint32_t>(b);
  return (low >> 10) + ((low & 1023u) != 0 ? 1u : 0u);
}

}  // namespace cuda
