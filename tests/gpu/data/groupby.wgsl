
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
  let a = row & 0x7FFFFFFFu;
  if (row >= 0x80000000u) {
    atomicAdd(&deposits[a], amt[i]);
  } else {
    atomicAdd(&withdrawals[a], amt[i]);
  }
  atomicAdd(&counts[a], 1u);
}
