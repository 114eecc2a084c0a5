// Fuzzes the schema reader: any text gives a column list or one message
// (column names go into messages unchanged, so a name may carry a line
// break), and accepted columns carry upper-case type names from the list.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "db2/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> TYPES = {"SMALLINT", "INTEGER", "BIGINT",  "DECIMAL", "REAL",     "DOUBLE",
                                              "CHAR",     "VARCHAR", "DATE",    "TIME",    "TIMESTAMP"};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto columns = db2::parse_schema(text);
  if (!columns) {
    const std::string& m = columns.error().message;
    if (m.empty()) std::abort();
    return 0;
  }
  for (const auto& c : *columns) {
    if (TYPES.count(c.db2_type) == 0) std::abort();
    if (c.db2_type == "DECIMAL" && c.precision > c.scale && c.precision - c.scale > 18) std::abort();
  }
  return 0;
}
