// Fuzzes loading balances.csv: any input gives a table or one error message,
// never a crash, and the parallel load (in one part and in three) gives
// the same table or the same error as the ordered load, lenient or strict.
// A large id legitimately gives a large table (its pages stay untouched
// until used), so only the first LIMIT entries of a table are compared; the
// parallel load takes no id past the file's size (at least 65536), so
// every table it builds from a fuzzing input is compared whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "job/balances.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t LIMIT = std::size_t{1} << 20;

void expect_same(const common::Result<job::OpeningBalances>& ordered, const common::Result<job::OpeningBalances>& parts) {
  if (ordered.has_value() != parts.has_value()) std::abort();
  if (!ordered) {
    if (ordered.error().message != parts.error().message) std::abort();
    return;
  }
  if (ordered->size() != parts->size()) std::abort();
  const std::size_t n = std::min(ordered->size(), LIMIT);
  if (!std::equal(ordered->data(), ordered->data() + n, parts->data())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const fuzz::ScratchDir& dir = fuzz::shared_dir();
  dir.write("balances.csv", content);
  for (const bool strict : {false, true}) {
    const auto ordered = job::load_balances_in_order(dir.path(), strict);
    for (const std::size_t chunks : {1, 3}) expect_same(ordered, job::load_balances(dir.path(), strict, chunks));
    if (ordered) {
      if (ordered->size() > 0 && content.find('\n') == std::string::npos &&
          content.find('\r') == std::string::npos) {
        std::abort();  // without a line break there is only the header
      }
      continue;
    }
    const std::string& m = ordered.error().message;
    if (m.empty() || m.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
