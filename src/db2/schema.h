// The schema of a DB2 import: one Db2Column per column, in unload order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace db2 {

struct Db2Column {
  std::string name;
  std::string db2_type;  // upper case
  std::uint32_t precision = 0;
  std::uint32_t scale = 0;
  bool nullable = false;
  bool key = false;
};

// Reads and checks the schema document; the error carries one message.
[[nodiscard]] common::Result<std::vector<Db2Column>> parse_schema(std::string_view text);

}  // namespace db2
