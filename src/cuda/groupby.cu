// The group-by kernel in CUDA C, kept for readers: kernel.h carries the PTX
// this compiles to for sm_80 (PTX ISA 8.0), and only that text ships.
//
// One thread per row of a column batch; three 32-bit atomic adds per row into
// the per-account accumulators. Deposits and withdrawals are selected by
// multiplying with the 0/1 flag, so both adds are always issued and the
// kernel has no data-dependent branch.
extern "C" __global__ void groupby(const int* __restrict__ acct, const unsigned* __restrict__ amt,
                                   const unsigned* __restrict__ is_dep, unsigned* deposits,
                                   unsigned* withdrawals, unsigned* counts, long long rows) {
  long long i = (long long)((unsigned long long)blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= rows) return;
  int a = acct[i];
  unsigned m = amt[i];
  unsigned f = is_dep[i];
  atomicAdd(&deposits[a], m * f);
  atomicAdd(&withdrawals[a], (1u - f) * m);
  atomicAdd(&counts[a], 1u);
}
