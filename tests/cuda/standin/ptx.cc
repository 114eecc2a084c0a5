/*
 * Turns PTX text into a list of decoded kernels, and runs one of those kernels over a grid on the
 * calling thread. Loading goes from text to tokens, then through a single forward pass that checks
 * each opcode against a table of modelled forms and writes register slots, parameter indices and
 * branch targets into the instructions, so that execution looks up no names. Running keeps a few
 * blocks of threads resident and steps them in a fixed rotation, switching at global memory
 * accesses. The decoded kernel is only read during a run; registers, program counter and step
 * count belong to each thread. The parser and the interpreter must agree on slot numbers,
 * parameter order and the numbering of the special registers.
 */
#include "standin/ptx.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace standin {

namespace {

// ---- tokens ----------------------------------------------------------------

bool word_char(char c) {
  // The cast matters because isalnum is undefined for negative values, which a plain char above
  // 127 can have.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '%' || c == '$';
}

// Dots, % and $ count as word characters, so "ld.global.u32" and "%rd1" are one token each, while
// "[%rd1+4]" becomes "[", "%rd1", "+", "4", "]". No empty token is produced, which lets the parser
// use an empty string to mean the end of input.
std::vector<std::string> tokenize(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (s.substr(i, 2) == "//") {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.substr(i, 2) == "/*") {
      const std::size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (word_char(c)) {
      std::size_t j = i;
      while (j < s.size() && word_char(s[j])) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    } else {
      out.emplace_back(1, c);
      ++i;
    }
  }
  return out;
}

// Parsing functions return this in an optional: empty means success, a value means stop and pass
// it up unchanged.
struct LoadError {
  LoadFault fault;
  std::string why;
};

// A one-pass parser over the token list, with one function per level: module, entry, instruction,
// then operand or address. The first error ends the load. The name tables describe one entry at a
// time, so register, parameter and label names may repeat between kernels.
class Parser {
 public:
  Parser(std::vector<std::string> t, const Limits& limits) : t_(std::move(t)), limits_(limits) {}

  std::optional<LoadError> module(Module& m);

 private:
  // At the end of the tokens this yields an empty string, which equals no real token, so callers
  // need no separate bounds check.
  const std::string& peek() const {
    static const std::string eof;
    return p_ < t_.size() ? t_[p_] : eof;
  }
  // Past the end this returns an empty string and leaves the position alone; lookups and number
  // parsing then fail and report the truncated text.
  std::string take() { return p_ < t_.size() ? t_[p_++] : std::string(); }
  // Consumes the token only on a match, so a failed accept can be followed by a test for something
  // else.
  bool accept(std::string_view s) {
    if (peek() != s) return false;
    ++p_;
    return true;
  }
  std::optional<LoadError> expect(std::string_view s) {
    if (accept(s)) return std::nullopt;
    return bad("expected '" + std::string(s) + "' before '" + peek() + "'");
  }
  static LoadError bad(std::string why) { return {LoadFault::invalid_ptx, std::move(why)}; }

  std::optional<LoadError> entry(Kernel& k);
  std::optional<LoadError> instruction(Kernel& k, const std::string& opcode, std::int32_t guard, bool negated);
  std::optional<LoadError> operand(Operand& o, unsigned want_bits, bool want_pred);
  std::optional<LoadError> address(Ins& in, bool param_space);

  struct Reg {
    std::uint32_t slot;
    unsigned bits;  // 1 for predicates
  };
  std::vector<std::string> t_;
  Limits limits_;
  std::size_t p_ = 0;
  // Maps a register name to its slot and width. Signedness is not kept, since it comes from the
  // instruction that uses the register.
  std::unordered_map<std::string, Reg> regs_;
  std::unordered_map<std::string, std::uint32_t> params_;
  std::map<std::string, std::uint32_t> labels_;
  // Branches whose label is still to be resolved. They are kept as indices because k.code grows
  // while the body is read, which would invalidate pointers into it.
  std::vector<std::pair<std::size_t, std::string>> branches_;  // code index, label
};

// Reads an unsigned decimal or 0x literal with an optional U suffix: "32" gives 32, "0x10U" gives
// 16. Leftover characters, an empty string or a value beyond 64 bits give nothing. A minus sign is
// a token of its own and is handled by the callers.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (!s.empty() && (s.back() == 'U' || s.back() == 'u')) s.remove_suffix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Width in bits and signedness of a type suffix; 0 when not an integer type
// this interpreter handles.
unsigned type_bits(std::string_view t, bool* is_signed = nullptr) {
  if (is_signed != nullptr) *is_signed = !t.empty() && t[0] == 's';
  if (t == "u32" || t == "s32" || t == "b32") return 32;
  if (t == "u64" || t == "s64" || t == "b64") return 64;
  return 0;
}

// "ld.global.u32" gives "ld", "global", "u32". Even an empty string gives one empty part, so
// parts[0] exists for any input.
std::vector<std::string> split_dots(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= s.size()) {
    const std::size_t j = s.find('.', i);
    parts.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return parts;
}

// The modifiers each instruction may carry besides its types, and how many
// type suffixes it takes. A modifier outside this table changes what an
// instruction does (a vector access, a carry, a memory order, a saturation)
// in ways the interpreter does not model, so it fails the load.
struct Form {
  std::string_view base;
  std::vector<std::string_view> modifiers;
  // An upper limit: unmodelled() rejects more types than this, while a missing type is left for
  // instruction() to report.
  std::size_t types;
};

const std::vector<Form>& forms() {
  static const std::vector<Form> table{
      {"ret", {"uni"}, 0},         {"exit", {}, 0},
      {"bra", {"uni"}, 0},         {"ld", {"param", "global", "nc"}, 1},
      {"st", {"global"}, 1},       {"atom", {"global", "add", "max"}, 1},
      {"red", {"global", "add", "max"}, 1},
      {"mov", {}, 1},              {"cvta", {"to", "global"}, 1},
      {"cvt", {}, 2},              {"add", {}, 1},
      {"sub", {}, 1},              {"and", {}, 1},
      {"or", {}, 1},               {"mul", {"lo", "wide"}, 1},
      {"shl", {}, 1},              {"shr", {}, 1},
      {"setp", {"eq", "ne", "lt", "le", "gt", "ge"}, 1},
  };
  return table;
}

// Why `parts` (an opcode split at its dots) is not a modelled form, or
// nothing when it is.
std::optional<std::string> unmodelled(const std::vector<std::string>& parts) {
  // Modifiers are checked one by one, not as a combination. "add.cc.u32" fails on .cc and
  // "add.u32.u32" fails on two types where one is allowed, but a bare "add" passes here and fails
  // later for want of a type.
  for (const Form& f : forms()) {
    if (f.base != parts[0]) continue;
    std::size_t types = 0;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (type_bits(parts[i]) != 0) {
        ++types;
      } else if (std::find(f.modifiers.begin(), f.modifiers.end(), parts[i]) == f.modifiers.end()) {
        return "unsupported modifier ." + parts[i] + " of " + parts[0];
      }
    }
    if (types > f.types) return "unsupported types of " + parts[0];
    return std::nullopt;
  }
  return "unsupported instruction " + parts[0];
}

// The position in this array is the operand's index and also the index into Thread::special, so
// the order must match the ids array in start_block.
constexpr std::string_view SPECIALS[] = {"%tid.x",   "%tid.y",   "%tid.z",   "%ntid.x",   "%ntid.y",   "%ntid.z",
                                         "%ctaid.x", "%ctaid.y", "%ctaid.z", "%nctaid.x", "%nctaid.y", "%nctaid.z"};

std::optional<LoadError> Parser::module(Module& m) {
  bool have_version = false, have_target = false;
  while (p_ < t_.size()) {
    const std::string tok = take();
    if (tok == ".version") {
      const std::string v = take();
      const auto dot = v.find('.');
      const auto major = number(v.substr(0, dot));
      const auto minor = dot == std::string::npos ? std::optional<std::uint64_t>{} : number(v.substr(dot + 1));
      if (!major || !minor) return bad("bad .version " + v);
      // The major number decides first. With a limit of 8.0, version 7.8 passes because 7 is below
      // 8, while 8.1 is refused on its minor number.
      if (*major > limits_.isa_major || (*major == limits_.isa_major && *minor > limits_.isa_minor)) {
        // The one error with a fault code of its own; the other load failures go through bad() and
        // count as invalid PTX.
        return LoadError{LoadFault::unsupported_version,
                         "PTX ISA " + v + " is newer than this driver's " + std::to_string(limits_.isa_major) + "." +
                             std::to_string(limits_.isa_minor)};
      }
      have_version = true;
    } else if (tok == ".target") {
      do {
        const std::string target = take();
        // Entries of the list that do not start with "sm_" are passed over and do not count as a
        // target. With a device limit of 80, sm_70 is accepted and sm_90 is refused.
        if (target.rfind("sm_", 0) == 0) {
          const auto sm = number(target.substr(3));
          if (!sm || *sm > limits_.sm) {
            return bad("target " + target + " is newer than the device's sm_" + std::to_string(limits_.sm));
          }
          have_target = true;
        }
      } while (accept(","));
    } else if (tok == ".address_size") {
      if (take() != "64") return bad("only 64-bit addresses are supported");
    } else if (tok == ".visible" || tok == ".weak") {
      continue;
    } else if (tok == ".entry") {
      // The version and target limits must have been checked before any kernel is decoded, so the
      // order of the directives is enforced.
      if (!have_version || !have_target) return bad(".entry before .version and .target");
      Kernel k;
      if (auto e = entry(k)) return e;
      m.kernels.push_back(std::move(k));
    } else {
      return bad("unexpected '" + tok + "' at module level");
    }
  }
  if (!have_version || !have_target) return bad("missing .version or .target");
  return std::nullopt;
}

std::optional<LoadError> Parser::entry(Kernel& k) {
  // These tables still hold the previous entry's names. Left in place, a stale register name would
  // resolve to a slot number that belongs to another kernel.
  regs_.clear();
  params_.clear();
  labels_.clear();
  branches_.clear();
  k.name = take();
  if (auto e = expect("(")) return e;
  if (!accept(")")) {
    do {
      if (auto e = expect(".param")) return e;
      const std::string type = take();
      const unsigned bits = type_bits(type.substr(1));
      if (bits == 0) return bad("unsupported parameter type " + type);
      // The parameter's index is the number declared before it. The values handed to run_kernel
      // must come in this same declaration order.
      params_[take()] = static_cast<std::uint32_t>(k.param_bytes.size());
      k.param_bytes.push_back(static_cast<std::uint8_t>(bits / 8));
    } while (accept(","));
    if (auto e = expect(")")) return e;
  }
  if (accept(".maxntid")) {
    // The limit is the product of the listed dimensions: ".maxntid 16, 8" gives 128 threads.
    std::uint64_t threads = 1;
    do {
      const auto n = number(take());
      if (!n || *n == 0) return bad("bad .maxntid");
      threads *= *n;
    } while (accept(","));
    if (threads > 1024) return bad(".maxntid above the device's 1024 threads per block");
    k.max_threads = static_cast<std::uint32_t>(threads);
  }
  if (auto e = expect("{")) return e;
  while (!accept("}")) {
    // With the tokens used up, accept("}") simply fails, so truncated text has to be caught here
    // to be named as an unterminated body.
    if (p_ >= t_.size()) return bad("unterminated body of " + k.name);
    if (accept(".reg")) {
      const std::string type = take();
      unsigned bits = type == ".pred" ? 1 : type_bits(type.substr(1));
      if (bits == 0) return bad("unsupported register type " + type);
      const std::string name = take();
      std::uint64_t count = 0;
      if (accept("<")) {
        auto n = number(take());
        if (!n) return bad("bad register count");
        count = *n;
        if (auto e = expect(">")) return e;
      }
      // A plain ".reg .pred %p" leaves count at 0 and declares the name itself. ".reg .b32 %r<3>"
      // declares %r0, %r1 and %r2, each with its own slot. Predicates draw from the same slot
      // numbering, as registers of width 1.
      if (count == 0) {
        regs_[name] = {k.slots++, bits};
      } else {
        for (std::uint64_t i = 0; i < count; ++i) regs_[name + std::to_string(i)] = {k.slots++, bits};
      }
      if (auto e = expect(";")) return e;
      continue;
    }
    std::string tok = take();
    if (accept(":")) {
      // A label stands for the index of the next instruction to be decoded. At the end of a body
      // that is one past the last instruction, which step() treats as the thread finishing.
      labels_[tok] = static_cast<std::uint32_t>(k.code.size());
      continue;
    }
    std::int32_t guard = -1;
    bool negated = false;
    // The guard comes before the opcode, as in "@!%p1 bra L". Its slot must be a width 1 register,
    // because step() reads it as a truth value.
    if (tok == "@") {
      negated = accept("!");
      const auto it = regs_.find(take());
      if (it == regs_.end() || it->second.bits != 1) return bad("guard is not a predicate");
      guard = static_cast<std::int32_t>(it->second.slot);
      tok = take();
    }
    if (auto e = instruction(k, tok, guard, negated)) return e;
    if (auto e = expect(";")) return e;
  }
  // Labels may be defined after the branches that use them, so targets can be filled in only once
  // the whole body has been read.
  for (const auto& [at, label] : branches_) {
    const auto it = labels_.find(label);
    if (it == labels_.end()) return bad("undefined label " + label);
    k.code[at].target = it->second;
  }
  return std::nullopt;
}

// Tries the token as a declared register, then as a special register, then as a number. Width is
// the only type check, so a register declared .b32 serves u32 and s32 instructions alike.
std::optional<LoadError> Parser::operand(Operand& o, unsigned want_bits, bool want_pred) {
  bool negative = accept("-");
  const std::string tok = take();
  if (auto it = regs_.find(tok); it != regs_.end()) {
    if (negative) return bad("negated register " + tok);
    const unsigned bits = it->second.bits;
    // Callers that do not want a predicate ask for 32 or 64 bits, so a width 1 register fails the
    // second test as well.
    if (want_pred ? bits != 1 : bits != want_bits) {
      return bad("register " + tok + " has the wrong width for this instruction");
    }
    o = {Operand::reg, it->second.slot, 0};
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < std::size(SPECIALS); ++i) {
    if (tok == SPECIALS[i]) {
      if (want_bits != 32) return bad(tok + " is a 32-bit register");
      o = {Operand::special, i, 0};
      return std::nullopt;
    }
  }
  if (auto v = number(tok); v && !want_pred) {
    // Negation wraps in 64 bits: -1 is stored as 0xFFFFFFFFFFFFFFFF whatever the instruction's
    // width. Cutting it to 32 bits is left to step().
    o = {Operand::imm, 0, negative ? 0 - *v : *v};
    return std::nullopt;
  }
  return bad("unknown operand " + tok);
}

// Reads "[base]" or "[base+offset]" into in.a and in.offset. The base of a parameter access is a
// declared name, stored as its index in an immediate; the base of a global access must be a 64-bit
// register, so a literal address is refused.
std::optional<LoadError> Parser::address(Ins& in, bool param_space) {
  if (auto e = expect("[")) return e;
  const std::string base = take();
  if (param_space) {
    const auto it = params_.find(base);
    if (it == params_.end()) return bad("unknown parameter " + base);
    in.a = {Operand::imm, 0, it->second};
  } else {
    const auto it = regs_.find(base);
    if (it == regs_.end() || it->second.bits != 64) return bad("address register " + base + " is not 64-bit");
    in.a = {Operand::reg, it->second.slot, 0};
  }
  if (peek() == "+" || peek() == "-") {
    const bool minus = take() == "-";
    const auto v = number(take());
    if (!v) return bad("bad address offset");
    in.offset = minus ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
  }
  return expect("]");
}

std::optional<LoadError> Parser::instruction(Kernel& k, const std::string& opcode, std::int32_t guard,
                                             bool negated) {
  const std::vector<std::string> parts = split_dots(opcode);
  // This comes before the opcode is matched below. Those branches test only for the modifiers they
  // need, so without this check an extra one would be dropped silently.
  if (auto why = unmodelled(parts)) return bad(*why + " in " + opcode);
  const std::string& base = parts[0];
  Ins in;
  in.guard = guard;
  in.guard_negated = negated;
  auto has = [&](std::string_view m) {
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == m) return true;
    }
    return false;
  };
  // The last modifier is the operation type for every instruction handled here.
  bool sign = false;
  // Opcodes without a type, such as "bra.uni", get 0 bits here. Branches that need a width reject
  // that through need_type or a test of their own.
  const unsigned bits = parts.size() > 1 ? type_bits(parts.back(), &sign) : 0;
  in.bits = static_cast<std::uint8_t>(bits);
  in.is_signed = sign;
  auto comma = [&] { return expect(","); };
  // Parses destination and two sources, each with its own width, because mul.wide and the shifts
  // do not use one width throughout.
  auto three = [&](unsigned db, unsigned ab, unsigned bb) -> std::optional<LoadError> {
    if (auto e = operand(in.d, db, false)) return e;
    if (auto e = comma()) return e;
    if (auto e = operand(in.a, ab, false)) return e;
    if (auto e = comma()) return e;
    return operand(in.b, bb, false);
  };
  auto need_type = [&]() -> std::optional<LoadError> {
    if (bits == 0) return bad("unsupported type in " + opcode);
    return std::nullopt;
  };

  // Both end the thread: the interpreter has no call instruction, so there is no caller to return
  // to.
  if (base == "ret" || base == "exit") {
    in.op = Op::ret;
  } else if (base == "bra") {
    in.op = Op::bra;
    // The index is taken before the push_back at the end, so it is the position this branch will
    // occupy.
    branches_.emplace_back(k.code.size(), take());
  } else if (base == "ld" && has("param")) {
    if (auto e = need_type()) return e;
    in.op = Op::ld_param;
    if (auto e = operand(in.d, bits, false)) return e;
    if (auto e = comma()) return e;
    if (auto e = address(in, true)) return e;
  } else if (base == "ld" && has("global")) {
    if (auto e = need_type()) return e;
    in.op = Op::ld_global;
    if (auto e = operand(in.d, bits, false)) return e;
    if (auto e = comma()) return e;
    if (auto e = address(in, false)) return e;
  } else if (base == "st" && has("global")) {
    if (auto e = need_type()) return e;
    in.op = Op::st_global;
    if (auto e = address(in, false)) return e;
    if (auto e = comma()) return e;
    if (auto e = operand(in.b, bits, false)) return e;
  } else if ((base == "atom" || base == "red") && has("global") && (has("add") || has("max"))) {
    if (auto e = need_type()) return e;
    in.op = has("add") ? Op::atom_add : Op::atom_max;
    // red has no destination, so in.d keeps the kind none, and step() tests that before writing
    // back the old value.
    if (base == "atom") {
      if (auto e = operand(in.d, bits, false)) return e;
      if (auto e = comma()) return e;
    }
    if (auto e = address(in, false)) return e;
    if (auto e = comma()) return e;
    if (auto e = operand(in.b, bits, false)) return e;
  } else if (base == "mov") {
    if (auto e = need_type()) return e;
    in.op = Op::mov;
    if (auto e = operand(in.d, bits, false)) return e;
    if (auto e = comma()) return e;
    if (auto e = operand(in.a, bits, false)) return e;
  } else if (base == "cvta" && has("to") && has("global")) {
    if (bits != 64) return bad("cvta needs 64-bit addresses");
    // Global addresses are used as they stand by loads and stores, so converting one to a global
    // address is a plain 64-bit copy.
    in.op = Op::mov;
    if (auto e = operand(in.d, 64, false)) return e;
    if (auto e = comma()) return e;
    if (auto e = operand(in.a, 64, false)) return e;
  } else if (base == "cvt" && parts.size() == 3) {
    bool dsign = false, ssign = false;
    // The destination type comes first: cvt.u64.s32 reads a signed 32-bit source and writes 64
    // bits. The bits and is_signed set earlier came from the source type and are overwritten
    // below.
    const unsigned db = type_bits(parts[1], &dsign), sb = type_bits(parts[2], &ssign);
    if (db == 0 || sb == 0) return bad("unsupported conversion " + opcode);
    in.op = Op::cvt;
    in.bits = static_cast<std::uint8_t>(db);
    in.is_signed = dsign;
    in.src_bits = static_cast<std::uint8_t>(sb);
    in.src_signed = ssign;
    if (auto e = operand(in.d, db, false)) return e;
    if (auto e = comma()) return e;
    if (auto e = operand(in.a, sb, false)) return e;
  } else if (base == "add" || base == "sub" || base == "and" || base == "or") {
    if (auto e = need_type()) return e;
    in.op = base == "add" ? Op::add : base == "sub" ? Op::sub : base == "and" ? Op::and_ : Op::or_;
    if (auto e = three(bits, bits, bits)) return e;
  } else if (base == "mul" && has("lo")) {
    if (auto e = need_type()) return e;
    in.op = Op::mul_lo;
    if (auto e = three(bits, bits, bits)) return e;
  } else if (base == "mul" && has("wide")) {
    if (bits != 32) return bad("mul.wide takes 32-bit sources");
    in.op = Op::mul_wide;
    in.src_bits = 32;
    in.src_signed = sign;
    // The type suffix names the source width. The stored width has to be that of the result, or
    // step() would cut the product to 32 bits.
    in.bits = 64;
    if (auto e = three(64, 32, 32)) return e;
  } else if (base == "shl" || base == "shr") {
    if (auto e = need_type()) return e;
    in.op = base == "shl" ? Op::shl : Op::shr;
    // The shift count is a 32-bit operand even when the shifted value is 64 bits wide.
    if (auto e = three(bits, bits, 32)) return e;
  } else if (base == "setp" && parts.size() == 3) {
    if (auto e = need_type()) return e;
    static const std::map<std::string, Cmp> cmps{{"eq", Cmp::eq}, {"ne", Cmp::ne}, {"lt", Cmp::lt},
                                                 {"le", Cmp::le}, {"gt", Cmp::gt}, {"ge", Cmp::ge}};
    const auto it = cmps.find(parts[1]);
    if (it == cmps.end()) return bad("unsupported comparison " + opcode);
    in.op = Op::setp;
    in.cmp = it->second;
    if (auto e = operand(in.d, 1, true)) return e;
    if (auto e = comma()) return e;
    if (auto e = operand(in.a, bits, false)) return e;
    if (auto e = comma()) return e;
    if (auto e = operand(in.b, bits, false)) return e;
  } else {
    return bad("unsupported instruction " + opcode);
  }
  // Reached only when the operands have parsed, so k.code holds complete instructions, apart from
  // branch targets that entry() still has to fill in.
  k.code.push_back(in);
  return std::nullopt;
}

// ---- execution -------------------------------------------------------------

std::uint64_t mask(std::uint64_t v, unsigned bits) { return bits >= 64 ? v : v & ((std::uint64_t{1} << bits) - 1); }

// Flips the sign bit and subtracts its weight. For 32 bits, 0xFFFFFFFE becomes 0x7FFFFFFE, and
// minus 0x80000000 that is -2. bits must be at least 1.
std::int64_t sign_extend(std::uint64_t v, unsigned bits) {
  if (bits >= 64) return static_cast<std::int64_t>(v);
  const std::uint64_t m = std::uint64_t{1} << (bits - 1);
  v = mask(v, bits);
  return static_cast<std::int64_t>((v ^ m) - m);
}

struct Thread {
  // One 64-bit cell per slot, whatever the register's width. Results narrower than 64 bits are
  // stored with their upper bits zero, but a cell not yet written holds the fill pattern in full.
  std::vector<std::uint64_t> r;
  std::uint32_t special[12];
  std::uint32_t pc = 0;
  std::uint64_t steps = 0;
  bool done = false;

  std::uint64_t value(const Operand& o) const {
    switch (o.kind) {
      case Operand::reg: return r[o.index];
      case Operand::imm: return o.value;
      case Operand::special: return special[o.index];
      case Operand::none: break;
    }
    return 0;
  }
};

// Operands are cut or extended to the width first, since a negative immediate or an unwritten
// register can carry set bits above it. Signedness then decides the order: in 32 bits, 0xFFFFFFFF
// is less than 1 when signed and greater when unsigned.
bool compare(Cmp c, std::uint64_t a, std::uint64_t b, unsigned bits, bool is_signed) {
  if (is_signed) {
    const std::int64_t x = sign_extend(a, bits), y = sign_extend(b, bits);
    switch (c) {
      case Cmp::eq: return x == y;
      case Cmp::ne: return x != y;
      case Cmp::lt: return x < y;
      case Cmp::le: return x <= y;
      case Cmp::gt: return x > y;
      case Cmp::ge: return x >= y;
    }
  }
  a = mask(a, bits);
  b = mask(b, bits);
  switch (c) {
    case Cmp::eq: return a == b;
    case Cmp::ne: return a != b;
    case Cmp::lt: return a < b;
    case Cmp::le: return a <= b;
    case Cmp::gt: return a > b;
    case Cmp::ge: return a >= b;
  }
  return false;
}

constexpr std::uint64_t STEP_LIMIT = 1u << 20;  // per thread; a loop that long is a hung kernel here

// go_on stays on the same thread and yield hands over to the next one after a global access. done
// ends one thread, while fault and hung end the whole run.
enum class Step { go_on, yield, done, fault, hung };

// Runs one instruction of `t`.
Step step(const Kernel& k, Thread& t, const std::vector<std::uint64_t>& params, const AccessCheck& check) {
  // Covers both running off the end of the body and a branch to a label placed after the last
  // instruction.
  if (t.pc >= k.code.size()) return Step::done;
  // Counted before execution and including instructions whose guard skips them, so a loop with no
  // memory access, which would not yield, still comes to an end.
  if (++t.steps == STEP_LIMIT) return Step::hung;
  std::uint32_t& pc = t.pc;
  // The counter moves on before execution, so a taken branch simply overwrites it, and a thread
  // that yields resumes after its access.
  const Ins& in = k.code[pc++];
  // Skips when the predicate's truth equals the negation flag: with @!%p and %p set, true == true
  // skips; with @%p and %p set, true == false runs.
  if (in.guard >= 0 && (t.r[static_cast<std::size_t>(in.guard)] != 0) == in.guard_negated) return Step::go_on;
  const unsigned bits = in.bits;
  auto set = [&](std::uint64_t v) { t.r[in.d.index] = mask(v, bits); };
  auto address = [&] { return t.value(in.a) + static_cast<std::uint64_t>(in.offset); };
  switch (in.op) {
    case Op::ret: return Step::done;
    case Op::bra: pc = in.target; break;
    case Op::ld_param: {
      const std::size_t i = static_cast<std::size_t>(in.a.value);
      // The load's width must equal the declared size: a 32-bit load of an 8-byte parameter
      // faults, as does a non-zero offset. run_kernel reports these as illegal_address. params
      // must hold one value per declared parameter.
      if (in.offset != 0 || k.param_bytes[i] * 8u != bits) return Step::fault;
      set(params[i]);
      break;
    }
    case Op::ld_global: {
      const std::uint64_t at = address();
      // The address is used directly as a host pointer, so the check has to come before memory is
      // touched.
      if (!check(at, bits / 8)) return Step::fault;
      std::uint64_t v = 0;
      std::memcpy(&v, reinterpret_cast<const void*>(at), bits / 8);
      set(v);
      return Step::yield;
    }
    case Op::st_global: {
      const std::uint64_t at = address();
      if (!check(at, bits / 8)) return Step::fault;
      const std::uint64_t v = t.value(in.b);
      std::memcpy(reinterpret_cast<void*>(at), &v, bits / 8);
      return Step::yield;
    }
    case Op::atom_add: {
      const std::uint64_t at = address();
      if (!check(at, bits / 8)) return Step::fault;
      std::uint64_t old = 0;
      std::memcpy(&old, reinterpret_cast<const void*>(at), bits / 8);
      // The read, the sum and the write happen with no yield between them, so no other thread can
      // see or change the cell in the middle. The sum wraps at the operation's width.
      const std::uint64_t sum = mask(old + t.value(in.b), bits);
      std::memcpy(reinterpret_cast<void*>(at), &sum, bits / 8);
      // An absent destination has index 0, so writing without this test would overwrite the
      // register in slot 0.
      if (in.d.kind == Operand::reg) set(old);
      return Step::yield;
    }
    case Op::atom_max: {
      const std::uint64_t at = address();
      if (!check(at, bits / 8)) return Step::fault;
      std::uint64_t old = 0;
      std::memcpy(&old, reinterpret_cast<const void*>(at), bits / 8);
      const std::uint64_t v = mask(t.value(in.b), bits);
      const bool greater = in.is_signed ? sign_extend(v, bits) > sign_extend(old, bits) : v > mask(old, bits);
      if (greater) std::memcpy(reinterpret_cast<void*>(at), &v, bits / 8);
      if (in.d.kind == Operand::reg) set(old);
      return Step::yield;
    }
    case Op::mov: set(t.value(in.a)); break;
    case Op::cvt: {
      // The source is widened by its own signedness, then cut to the destination width. A source
      // of 0xFFFFFFFF becomes 0xFFFFFFFFFFFFFFFF for cvt.u64.s32 and 0x00000000FFFFFFFF for
      // cvt.u64.u32.
      const std::uint64_t v = t.value(in.a);
      set(in.src_signed ? static_cast<std::uint64_t>(sign_extend(v, in.src_bits)) : mask(v, in.src_bits));
      break;
    }
    case Op::add: set(t.value(in.a) + t.value(in.b)); break;
    case Op::sub: set(t.value(in.a) - t.value(in.b)); break;
    case Op::and_: set(t.value(in.a) & t.value(in.b)); break;
    case Op::or_: set(t.value(in.a) | t.value(in.b)); break;
    case Op::mul_lo: set(t.value(in.a) * t.value(in.b)); break;
    case Op::mul_wide: {
      const std::uint64_t a = t.value(in.a), b = t.value(in.b);
      if (in.src_signed) {
        set(static_cast<std::uint64_t>(sign_extend(a, 32) * sign_extend(b, 32)));
      } else {
        set(mask(a, 32) * mask(b, 32));
      }
      break;
    }
    case Op::shl: {
      // Counts at or above the width are handled apart, because shifting a 64-bit value by 64 or
      // more is undefined in C++. Such a shift gives 0, or copies of the sign bit for a signed
      // shr.
      const std::uint64_t n = mask(t.value(in.b), 32);
      set(n >= bits ? 0 : t.value(in.a) << n);
      break;
    }
    case Op::shr: {
      const std::uint64_t n = mask(t.value(in.b), 32);
      if (in.is_signed) {
        const std::int64_t v = sign_extend(t.value(in.a), bits);
        set(static_cast<std::uint64_t>(n >= bits ? (v < 0 ? -1 : 0) : v >> n));
      } else {
        set(n >= bits ? 0 : mask(t.value(in.a), bits) >> n);
      }
      break;
    }
    case Op::setp:
      // Written directly and not through set, because bits is here the width of the compared
      // operands, not of the predicate.
      t.r[in.d.index] = compare(in.cmp, t.value(in.a), t.value(in.b), bits, in.is_signed) ? 1 : 0;
      break;
  }
  return Step::go_on;
}

// Runs `t` until it has made a global memory access, finished or failed.
Step run_until_switch(const Kernel& k, Thread& t, const std::vector<std::uint64_t>& params,
                      const AccessCheck& check) {
  // The step limit bounds this loop when a kernel spins without touching global memory.
  for (;;) {
    const Step s = step(k, t, params, check);
    if (s != Step::go_on) return s;
  }
}

}  // namespace

// text must be a non-null, null-terminated string. On failure the module is emptied, so kernels
// parsed before the error are not handed out.
LoadResult parse_ptx(const char* text, const Limits& limits) {
  LoadResult result;
  Parser p(tokenize(text), limits);
  if (auto e = p.module(result.module)) {
    result.fault = e->fault;
    result.why = e->why;
    result.module = {};
  }
  return result;
}

namespace {

// The threads of one resident block.
struct Block {
  std::vector<Thread> threads;
  std::size_t live = 0;
};

// Prepares a block for its position in the grid, reusing the thread storage, which must already
// have one element per thread. x varies fastest: in a 4 by 3 by 2 grid, block 17 is at x = 1, y =
// 1, z = 1.
void start_block(const Kernel& k, Block& b, Dim3 grid, Dim3 block, std::uint64_t linear) {
  const auto cx = static_cast<std::uint32_t>(linear % grid.x);
  const auto cy = static_cast<std::uint32_t>(linear / grid.x % grid.y);
  const auto cz = static_cast<std::uint32_t>(linear / grid.x / grid.y);
  std::size_t at = 0;
  for (std::uint32_t tz = 0; tz < block.z; ++tz)
    for (std::uint32_t ty = 0; ty < block.y; ++ty)
      for (std::uint32_t tx = 0; tx < block.x; ++tx) {
        Thread& t = b.threads[at++];
        // Registers start as garbage, as on hardware: a kernel that reads
        // one before writing it must not get a lucky zero.
        t.r.assign(k.slots, 0xA5A5A5A5A5A5A5A5u);
        t.pc = 0;
        t.steps = 0;
        t.done = false;
        const std::uint32_t ids[12] = {tx, ty, tz, block.x, block.y, block.z, cx, cy, cz, grid.x, grid.y, grid.z};
        std::copy(std::begin(ids), std::end(ids), t.special);
      }
  b.live = b.threads.size();
}

}  // namespace

RunFault run_kernel(const Kernel& k, Dim3 grid, Dim3 block, const std::vector<std::uint64_t>& params,
                    const AccessCheck& check) {
  // An access outside every allocation is an illegal address; one inside
  // that is not aligned to its size still faults, as on the device.
  bool misaligned = false;
  // The flag tells the two causes of a refused access apart. It cannot be left over from an
  // earlier access, because a misaligned one ends the run at once.
  const AccessCheck aligned = [&](std::uint64_t address, std::size_t bytes) {
    if (!check(address, bytes)) return false;
    misaligned = bytes > 0 && address % bytes != 0;
    return !misaligned;
  };
  // Widening the first factor makes the whole product 64-bit; three 32-bit factors could otherwise
  // wrap.
  const std::uint64_t per_block = std::uint64_t{block.x} * block.y * block.z;
  const std::uint64_t blocks = std::uint64_t{grid.x} * grid.y * grid.z;
  // A grid smaller than RESIDENT_BLOCKS gets just as many places as it has blocks. An empty grid
  // gets none, so start_block does not divide by zero and the run ends without a fault.
  std::vector<Block> resident(static_cast<std::size_t>(std::min<std::uint64_t>(blocks, RESIDENT_BLOCKS)));
  std::uint64_t next = 0;
  for (Block& b : resident) {
    b.threads.resize(per_block);
    start_block(k, b, grid, block, next++);
  }
  // Round robin over the threads of every resident block: each live thread
  // runs up to and including its next global memory access, then the next
  // thread takes over, in its block or the next one.
  bool running = !resident.empty();
  while (running) {
    running = false;
    // Thread i of each resident block runs before thread i + 1 of any. If thread 0 of two blocks
    // both load 5 from a counter, both go on to store 6, and one increment is lost.
    for (std::size_t i = 0; i < per_block; ++i) {
      for (Block& b : resident) {
        if (b.live == 0) continue;
        Thread& t = b.threads[i];
        if (t.done) continue;
        switch (run_until_switch(k, t, params, aligned)) {
          case Step::yield: break;
          case Step::done:
            t.done = true;
            --b.live;
            break;
          // Returns without undoing anything, so stores made before the fault stay in memory.
          case Step::fault: return misaligned ? RunFault::misaligned_address : RunFault::illegal_address;
          case Step::hung: return RunFault::too_many_steps;
          case Step::go_on: break;
        }
      }
    }
    // Places are refilled only between passes, so a new block starts with its thread 0 and not
    // partway through the rotation.
    for (Block& b : resident) {
      if (b.live == 0 && next < blocks) start_block(k, b, grid, block, next++);
      if (b.live > 0) running = true;
    }
  }
  return RunFault::none;
}

}  // namespace standin
