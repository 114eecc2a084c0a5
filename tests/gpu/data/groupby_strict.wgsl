
@group(0) @binding(0) var<storage, read> acct: array<u32>;
@group(0) @binding(1) var<storage, read> amt: array<u32>;
@group(0) @binding(2) var<storage, read_write> deposits: array<atomic<u32>>;
@group(0) @binding(3) var<storage, read_write> withdrawals: array<atomic<u32>>;
@group(0) @binding(4) var<storage, read_write> counts: array<atomic<u32>>;
@group(0) @binding(5) var<storage, read_write> overflow: array<atomic<u32>, 3>;

@compute @workgroup_size(256, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.y * 16776960u + gid.x;
  if (i >= arrayLength(&acct)) {
    return;
  }
  let row = acct[i];
  let a = row & 0x7FFFFFFFu;
  let slot = a + 1u;
  let m = amt[i];
  if (row >= 0x80000000u) {
    if (atomicAdd(&deposits[a], m) > 0xFFFFFFFFu - m) {
      atomicMax(&overflow[0], slot);
    }
  } else {
    if (atomicAdd(&withdrawals[a], m) > 0xFFFFFFFFu - m) {
      atomicMax(&overflow[1], slot);
    }
  }
  if (atomicAdd(&counts[a], 1u) == 0xFFFFFFFFu) {
    atomicMax(&overflow[2], slot);
  }
}
