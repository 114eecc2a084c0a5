// tallyvex-gen: writes a deterministic, well-formed job input directory.
//
//   tallyvex-gen OUT_DIR [--accounts N] [--rows N] [--seed N] [--max-amount N]
//
// balances.csv names every account 0 .. accounts-1; transactions.csv holds
// `rows` rows with uniformly chosen accounts, amounts 1 .. max-amount cents
// and kinds D or W. The same arguments always give the same bytes.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// The sums and products wrap modulo 2^64 by design. Changing a constant or a shift changes the
// files that every seed gives.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Zero gives 0 without advancing the state; otherwise the result is in 0 .. n-1.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
};

// Collects output in a 64 KiB buffer. A failed write is only remembered, so callers check ok()
// after opening and close() at the end; the destructor drops that result.
class Out {
 public:
  explicit Out(const std::filesystem::path& p) : f_(std::fopen(p.c_str(), "wb")) {}
  ~Out() { close(); }
  bool ok() const { return f_ != nullptr; }
  // A piece must fit in the empty buffer, as it is copied whole after at most one flush.
  void put(std::string_view s) {
    if (used_ + s.size() > sizeof buf_) flush();
    std::memcpy(buf_ + used_, s.data(), s.size());
    used_ += s.size();
  }
  void num(std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so the conversion can't run out of room.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put({tmp, static_cast<std::size_t>(r.ptr - tmp)});
  }
  bool close() {
    if (!f_) return true;
    flush();
    // fclose comes first so that the file is closed even after a failed write.
    bool good = std::fclose(f_) == 0 && !failed_;
    f_ = nullptr;
    return good;
  }

 private:
  void flush() {
    if (used_ && std::fwrite(buf_, 1, used_, f_) != used_) failed_ = true;
    used_ = 0;
  }
  std::FILE* f_;
  char buf_[1 << 16];
  std::size_t used_ = 0;
  bool failed_ = false;
};

// The whole text must be a number: "12x" stops at the x, and an empty text, a sign or an overflow
// is an error.
bool parse_u64(const char* s, std::uint64_t& v) {
  auto [p, ec] = std::from_chars(s, s + std::strlen(s), v);
  return ec == std::errc() && *p == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t accounts = 1000, rows = 10000, seed = 1, max_amount = 99999;
  const char* dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::uint64_t* target = nullptr;
    if (a == "--accounts") target = &accounts;
    else if (a == "--rows") target = &rows;
    else if (a == "--seed") target = &seed;
    else if (a == "--max-amount") target = &max_amount;
    if (target) {
      if (i + 1 >= argc || !parse_u64(argv[++i], *target)) {
        std::fprintf(stderr, "error: %s needs an unsigned number\n", argv[i - 1]);
        return 2;
      }
    } else if (!dir && !a.starts_with("-")) {
      dir = argv[i];
    } else {
      std::fprintf(stderr, "usage: tallyvex-gen OUT_DIR [--accounts N] [--rows N] [--seed N] [--max-amount N]\n");
      return 2;
    }
  }
  // Both values are divisors below; zero rows is allowed and leaves just the header.
  if (!dir || accounts == 0 || max_amount == 0) {
    std::fprintf(stderr, "usage: tallyvex-gen OUT_DIR [--accounts N>0] [--rows N] [--seed N] [--max-amount N>0]\n");
    return 2;
  }
  std::error_code ec;
  // A failure here shows up when the first file can't be opened.
  std::filesystem::create_directories(dir, ec);
  // One sequence feeds both files, balances first, so another account count also changes the
  // transactions.
  SplitMix64 rng{seed};
  {
    Out b(std::filesystem::path(dir) / "balances.csv");
    if (!b.ok()) return std::perror("balances.csv"), 1;
    b.put("account_id,balance_cents\n");
    for (std::uint64_t i = 0; i < accounts; ++i) {
      b.num(i);
      b.put(",");
      b.num(rng.below(1000000));
      b.put("\n");
    }
    if (!b.close()) return std::perror("balances.csv"), 1;
  }
  Out t(std::filesystem::path(dir) / "transactions.csv");
  if (!t.ok()) return std::perror("transactions.csv"), 1;
  t.put("account_id,amount_cents,type\n");
  for (std::uint64_t i = 0; i < rows; ++i) {
    // One draw supplies the whole row. With the defaults, 21475885063 gives account 63 (modulo
    // 1000), amount 1 + 5 = 6 from the upper 32 bits, and D as bit 20 is set.
    std::uint64_t r = rng.next();
    t.num(r % accounts);
    t.put(",");
    t.num(1 + (r >> 32) % max_amount);
    t.put((r >> 20) & 1 ? ",D\n" : ",W\n");
  }
  if (!t.close()) return std::perror("transactions.csv"), 1;
  return 0;
}
