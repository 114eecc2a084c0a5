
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
