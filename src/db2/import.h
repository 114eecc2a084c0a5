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

// Returns `text` unchanged unless it holds a comma, a double quote, CR or LF;
// then it is enclosed in double quotes with every double quote doubled.
[[nodiscard]] std::string csv_quote(std::string_view text);

// Converts the whole DEL text into the canonical CSV file `out` (created or
// truncated, mode 0666 before the umask) and returns the number of records
// written, the header not counted. Uses each column's name, db2_type, scale
// and nullable flag.
//
// Errors carry one message and no causes: "schema is empty: no columns to
// import" (no file is created), "cannot create {path}: {os error}",
// "cannot write {path}: {os error}", where {os error} is the system's
// description in the program's usual form "{text} (os error {n})", and the
// row messages "row {n}: ..." naming the 1-based line of the DEL text. After
// a row error the file holds the header and every record before that row;
// the file is closed on every return and never removed.
[[nodiscard]] common::Result<std::uint64_t> import_del(const std::vector<Db2Column>& columns, std::string_view del,
                                                       const std::filesystem::path& out);

}  // namespace db2
