// The PTX side of the driver stand-in: a parser for the subset of PTX that
// integer kernels like the group-by kernel are written in, and an
// interpreter that runs a parsed entry over a grid.
//
// Supported: .version (up to the driver's ISA level), .target (up to the
// device's architecture), .address_size 64, .visible/.entry with
// .u64/.u32/.b64/.s64 parameters, .maxntid, .reg declarations (plain and
// %name<N>), labels, @p/@!p guards, and the instructions ld.param,
// ld.global[.nc], st.global, atom.global.{add,max}, red.global.{add,max},
// mov, cvt, cvta.to.global, add, sub, mul.lo, mul.wide, shl, shr, and, or,
// setp.{eq,ne,lt,le,gt,ge}, bra, ret and exit on 32- and 64-bit integer
// types. Anything else fails the load, as the driver's JIT would fail on
// text it cannot compile; so does a modifier the interpreter does not model
// (ld.global.v2, add.cc, atom.global.relaxed ...), rather than being run as
// if it were absent.
//
// The threads of a block, and the blocks resident together, run
// interleaved, as on hardware where warps of several blocks make progress
// side by side: a deterministic scheduler switches to the next thread after
// every global load, store or atomic. A kernel that updates a counter by a
// plain load, add and store therefore loses updates here, between the
// threads of one block or of different blocks, as it would on a device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin {

enum class Op : std::uint8_t {
  ld_param, ld_global, st_global, atom_add, atom_max, mov, cvt, add, sub, mul_lo, mul_wide, shl, shr, and_, or_, setp, bra, ret
};
enum class Cmp : std::uint8_t { eq, ne, lt, le, gt, ge };

struct Operand {
  enum Kind : std::uint8_t { none, reg, imm, special } kind = none;
  std::uint32_t index = 0;  // register slot, or special register number
  std::uint64_t value = 0;
};

// One decoded instruction; decoded once at load so a launch only dispatches.
struct Ins {
  Op op{};
  std::uint8_t bits = 32;      // operation width
  bool is_signed = false;
  std::uint8_t src_bits = 32;  // cvt and mul.wide: source width
  bool src_signed = false;
  Cmp cmp{};
  std::int32_t guard = -1;     // predicate slot or -1
  bool guard_negated = false;
  Operand d, a, b;
  std::int64_t offset = 0;     // memory operands: [a + offset]; ld.param: parameter index in a.value
  std::uint32_t target = 0;    // bra
};

struct Kernel {
  std::string name;
  std::uint32_t max_threads = 1024;       // .maxntid product, or the device's limit
  std::vector<std::uint8_t> param_bytes;  // size of each parameter
  std::uint32_t slots = 0;                // registers, predicates included
  std::vector<Ins> code;
};

struct Module {
  std::vector<Kernel> kernels;
};

enum class LoadFault { none, invalid_ptx, unsupported_version };

// What the driver and device accept: the highest PTX ISA version the driver
// reads and the device's architecture (80 for sm_80).
struct Limits {
  unsigned isa_major = 8, isa_minor = 0;
  unsigned sm = 80;
};

struct LoadResult {
  LoadFault fault = LoadFault::none;
  std::string why;  // for the stand-in's log and the JIT error log
  Module module;
};

[[nodiscard]] LoadResult parse_ptx(const char* text, const Limits& limits);

// Says whether [address, address + bytes) lies inside one live allocation.
using AccessCheck = std::function<bool(std::uint64_t address, std::size_t bytes)>;

enum class RunFault { none, illegal_address, misaligned_address, too_many_steps };

struct Dim3 {
  std::uint32_t x = 1, y = 1, z = 1;
};

// Runs every thread of the grid to completion. RESIDENT_BLOCKS blocks run at
// a time, as on a device whose multiprocessors each hold a block, and the
// threads of all of them are interleaved at every global memory access; a
// finished block's place goes to the next block of the grid. Atomics are
// exact: each runs as one indivisible step. A global access that is not
// aligned to its own size is a misaligned_address fault. Stops at the first
// fault.
inline constexpr std::uint32_t RESIDENT_BLOCKS = 4;

[[nodiscard]] RunFault run_kernel(const Kernel& k, Dim3 grid, Dim3 block, const std::vector<std::uint64_t>& params,
                                  const AccessCheck& check);

}  // namespace standin
