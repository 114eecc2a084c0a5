// The group-by kernel in CUDA C, kept for readers: kernel.h carries the PTX
// it compiles to, lowered to PTX ISA 7.0 for sm_52, and only that text ships.
//
// One thread per row of a column batch; two 64-bit atomic adds per row into
// the per-account totals: the amount to the row's own side, picked by the
// deposit flag in bit 31 of the row's id word (the PTX predicates the two
// adds, so no branch diverges), and 1 to the count. A row whose id has no
// slot below `slots` is dropped, so no write can fall outside the totals.
extern "C" __global__ void __launch_bounds__(256)
    groupby(const unsigned* __restrict__ acct, const unsigned* __restrict__ amt, unsigned long long* deposits,
            unsigned long long* withdrawals, unsigned long long* counts, long long rows, unsigned long long slots) {
  long long i = (long long)((unsigned long long)blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= rows) return;
  unsigned id = acct[i];
  unsigned long long a = id & 0x7FFFFFFFu;
  if (a >= slots) return;
  unsigned long long m = amt[i];
  atomicAdd((int)id < 0 ? &deposits[a] : &withdrawals[a], m);
  atomicAdd(&counts[a], 1ull);
}
