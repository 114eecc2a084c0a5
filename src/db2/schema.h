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

// Reads and checks the schema document (a JSON array of column objects) and
// returns its columns in order; "[]" gives an empty list. The error carries
// one message and no causes. For text that is not JSON the message is
// "schema is not valid JSON: {problem} at line {l} column {c}", where the
// 1-based line and byte column locate the byte at which reading failed (the
// position just past the last byte when the text ended too early, the
// opening bracket for nesting deeper than 128 levels). Reads nothing but
// its argument.
[[nodiscard]] common::Result<std::vector<Db2Column>> parse_schema(std::string_view text);

}  // namespace db2
