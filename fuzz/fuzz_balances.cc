// Fuzzes loading balances.csv: any input gives a table or one error message,
// never a crash. A large id legitimately gives a large table (its pages stay
// untouched until used), so the table is not walked here.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "job/job.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const fuzz::ScratchDir& dir = fuzz::shared_dir();
  dir.write("balances.csv", content);
  auto table = job::load_balances(dir.path());
  if (table) {
    if (table->size() > 0 && content.find('\n') == std::string::npos && content.find('\r') == std::string::npos) {
      std::abort();  // without a line break there is only the header
    }
    return 0;
  }
  const std::string& m = table.error().message;
  if (m.empty() || m.find('\n') != std::string::npos) std::abort();
  return 0;
}
