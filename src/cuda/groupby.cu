// The group-by kernels in CUDA C, kept for readers: kernel.h carries the PTX
// they compile to, lowered to PTX ISA 7.0 for sm_52, and only that text ships.
//
// One thread per row of a column batch; two 32-bit atomic adds per row into
// the per-account accumulators: the amount to the row's own side, picked by
// the deposit flag in bit 31 of the row's id word (the PTX predicates the two
// adds, so no branch diverges), and 1 to the count.
// This thread's row, if it lies within the batch: its slot (the id without
// the flag), its amount and its deposit flag.
struct Row {
  int a;
  unsigned m;
  unsigned f;
};

__device__ __forceinline__ bool load_row(const unsigned* __restrict__ acct, const unsigned* __restrict__ amt,
                                         long long rows, Row& row) {
  long long i = (long long)((unsigned long long)blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= rows) return false;
  unsigned id = acct[i];
  row.a = (int)(id & 0x7FFFFFFFu);
  row.m = amt[i];
  row.f = id >> 31;
  return true;
}

extern "C" __global__ void __launch_bounds__(1024)
    groupby(const unsigned* __restrict__ acct, const unsigned* __restrict__ amt, unsigned* deposits,
            unsigned* withdrawals, unsigned* counts, long long rows) {
  Row r;
  if (!load_row(acct, amt, rows, r)) return;
  atomicAdd(r.f != 0 ? &deposits[r.a] : &withdrawals[r.a], r.m);
  atomicAdd(&counts[r.a], 1u);
}

// The same adds; the value each atomic returns tells whether this add wrapped
// its counter, and the highest such slot + 1 is kept per counter in
// overflow[0] (deposits), overflow[1] (withdrawals) and overflow[2] (counts).
extern "C" __global__ void __launch_bounds__(1024)
    groupby_strict(const unsigned* __restrict__ acct, const unsigned* __restrict__ amt, unsigned* deposits,
                   unsigned* withdrawals, unsigned* counts, long long rows, unsigned* overflow) {
  Row r;
  if (!load_row(acct, amt, rows, r)) return;
  unsigned old = atomicAdd(r.f != 0 ? &deposits[r.a] : &withdrawals[r.a], r.m);
  unsigned old_c = atomicAdd(&counts[r.a], 1u);
  // overflow[0] for a deposit, overflow[1] for a withdrawal.
  if (old + r.m < old) atomicMax(&overflow[1u - r.f], (unsigned)r.a + 1u);
  if (old_c == 0xFFFFFFFFu) atomicMax(&overflow[2], (unsigned)r.a + 1u);
}
