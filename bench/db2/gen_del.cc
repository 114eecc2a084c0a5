// Writes a DB2 DEL unload and its schema for the import benchmark:
//   db2-bench-gen OUT_DIR ROWS [SEED]
// OUT_DIR receives schema.json and input.del. The same arguments always give
// the same bytes. Columns: BIGINT id, DECIMAL(15,2) amount, quoted CHAR(16)
// holder, DATE, and a nullable VARCHAR memo that mixes "?" NULLs, quoted
// text with commas and doubled quotes, and plain words.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::uint64_t next(std::uint64_t& s) {
  // xorshift64*: small, fast and identical on every platform.
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 0x2545F4914F6CDD1DULL;
}

const char* const WORDS[] = {"rent", "salary", "transfer", "fee", "refund", "card", "atm", "interest"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR ROWS [SEED]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::uint64_t rows = std::strtoull(argv[2], nullptr, 10);
  std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  if (seed == 0) seed = 1;

  FILE* schema = std::fopen((dir + "/schema.json").c_str(), "wb");
  if (schema == nullptr) {
    std::perror("schema.json");
    return 1;
  }
  std::fputs(
      "[{\"name\":\"TXN_ID\",\"db2_type\":\"BIGINT\",\"key\":true},"
      "{\"name\":\"AMOUNT\",\"db2_type\":\"DECIMAL\",\"precision\":15,\"scale\":2},"
      "{\"name\":\"HOLDER\",\"db2_type\":\"CHAR\",\"precision\":16},"
      "{\"name\":\"POSTED\",\"db2_type\":\"DATE\"},"
      "{\"name\":\"MEMO\",\"db2_type\":\"VARCHAR\",\"nullable\":true}]\n",
      schema);
  if (std::fclose(schema) != 0) return 1;

  FILE* out = std::fopen((dir + "/input.del").c_str(), "wb");
  if (out == nullptr) {
    std::perror("input.del");
    return 1;
  }
  static char buf[1 << 20];
  std::setvbuf(out, buf, _IOFBF, sizeof buf);
  for (std::uint64_t i = 1; i <= rows; ++i) {
    const std::uint64_t r = next(seed);
    const auto cents = static_cast<long long>(r % 100000000);
    const bool negative = (r >> 40) % 4 == 0;
    const unsigned year = 2000 + static_cast<unsigned>((r >> 20) % 25);
    const unsigned month = 1 + static_cast<unsigned>((r >> 28) % 12);
    const unsigned day = 1 + static_cast<unsigned>((r >> 32) % 28);
    std::fprintf(out, "%llu,%s%lld.%02lld,\"HOLDER_%08llu  \",%04u-%02u-%02u,", static_cast<unsigned long long>(i),
                 negative ? "-" : "", cents / 100, cents % 100, static_cast<unsigned long long>(r % 99999999), year,
                 month, day);
    const char* word = WORDS[(r >> 44) % 8];
    switch ((r >> 50) % 4) {
      case 0:
        std::fputs("?", out);
        break;
      case 1:
        std::fprintf(out, "\"%s, ref %llu\"", word, static_cast<unsigned long long>((r >> 8) % 100000));
        break;
      case 2:
        std::fprintf(out, "\"the \"\"%s\"\" line\"", word);
        break;
      default:
        std::fputs(word, out);
        break;
    }
    std::fputc('\n', out);
  }
  if (std::fclose(out) != 0) {
    std::perror("input.del");
    return 1;
  }
  return 0;
}
