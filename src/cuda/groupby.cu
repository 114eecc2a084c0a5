// The group-by kernels in CUDA C, kept for readers: kernel.h carries the PTX
// they compile to, lowered to PTX ISA 7.0 for sm_52, and only that text ships.
//
// One thread per row of a column batch; three 32-bit atomic adds per row into
// the per-account accumulators. Deposits and withdrawals are selected by
// multiplying with the 0/1 flag, so both adds are always issued and the
// kernel has no data-dependent branch.
extern "C" __global__ void __launch_bounds__(1024)
    groupby(const int* __restrict__ acct, const unsigned* __restrict__ amt, const unsigned* __restrict__ is_dep,
            unsigned* deposits, unsigned* withdrawals, unsigned* counts, long long rows) {
  long long i = (long long)((unsigned long long)blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= rows) return;
  int a = acct[i];
  unsigned m = amt[i];
  unsigned f = is_dep[i];
  atomicAdd(&deposits[a], m * f);
  atomicAdd(&withdrawals[a], (1u - f) * m);
  atomicAdd(&counts[a], 1u);
}

// The same adds; the value each atomic returns tells whether this add wrapped
// its counter, and the highest such slot + 1 is kept per counter in
// overflow[0] (deposits), overflow[1] (withdrawals) and overflow[2] (counts).
extern "C" __global__ void __launch_bounds__(1024)
    groupby_strict(const int* __restrict__ acct, const unsigned* __restrict__ amt,
                   const unsigned* __restrict__ is_dep, unsigned* deposits, unsigned* withdrawals, unsigned* counts,
                   long long rows, unsigned* overflow) {
  long long i = (long long)((unsigned long long)blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= rows) return;
  int a = acct[i];
  unsigned m = amt[i];
  unsigned f = is_dep[i];
  unsigned d = m * f, w = (1u - f) * m;
  unsigned old_d = atomicAdd(&deposits[a], d);
  unsigned old_w = atomicAdd(&withdrawals[a], w);
  unsigned old_c = atomicAdd(&counts[a], 1u);
  if (old_d + d < old_d) atomicMax(&overflow[0], (unsigned)a + 1u);
  if (old_w + w < old_w) atomicMax(&overflow[1], (unsigned)a + 1u);
  if (old_c == 0xFFFFFFFFu) atomicMax(&overflow[2], (unsigned)a + 1u);
}
