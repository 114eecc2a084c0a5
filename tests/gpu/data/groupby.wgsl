
@group(0) @binding(0) var<storage, read> acct: array<u32>;
@group(0) @binding(1) var<storage, read> amt: array<u32>;
@group(0) @binding(2) var<storage, read_write> deposits: array<atomic<u32>>;
@group(0) @binding(3) var<storage, read_write> withdrawals: array<atomic<u32>>;
@group(0) @binding(4) var<storage, read_write> counts: array<atomic<u32>>;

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
  if (row >= 0x80000000u) {
    if (atomicAdd(&deposits[lo], m) > 0xFFFFFFFFu - m) {
      atomicAdd(&deposits[lo + n], 1u);
    }
  } else {
    if (atomicAdd(&withdrawals[lo], m) > 0xFFFFFFFFu - m) {
      atomicAdd(&withdrawals[lo + n], 1u);
    }
  }
  if (atomicAdd(&counts[lo], 1u) == 0xFFFFFFFFu) {
    atomicAdd(&counts[lo + n], 1u);
  }
}
