// Conversion of a DB2 DEL unload to canonical CSV.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db2/schema.h"

namespace db2 {

// Quotes `text` for CSV when it holds a comma, a quote, CR or LF.
[[nodiscard]] std::string csv_quote(std::string_view text);

// Converts the whole DEL text into the CSV file `out`; returns the number of
// records written (the header not counted). On error the file keeps the
// header and the records before the failing row.
[[nodiscard]] common::Result<std::uint64_t> import_del(const std::vector<Db2Column>& columns, std::string_view del,
                                                       const std::filesystem::path& out);

}  // namespace db2
