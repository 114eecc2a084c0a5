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

// The largest schema file read, in bytes; a longer one is refused.
inline constexpr std::size_t MAX_SCHEMA_BYTES = std::size_t{1} << 20;

// Converts the whole DEL text into the canonical CSV file `out` and returns
// the number of records written, the header not counted. Uses each column's
// name, db2_type, scale and nullable flag.
//
// `out` is replaced atomically (see common::AtomicFile; mode 0666 before the
// umask): it holds its previous content until the whole conversion has
// succeeded, and on any error it is left as it was, with no temporary file
// behind. A character device or FIFO (/dev/stdout) is written straight
// through instead; after a row error it holds the header and every record
// before that row. A block device, or a link to one, is refused with "cannot
// create {path}: a block device is refused as an output".
//
// An output that is replaced takes the directory lock of its directory
// (common::DirLock, as bench takes its output directory's) for the whole
// import and first removes the temporaries that killed imports left for
// it. A directory that another import or run holds is the error "output
// directory {dir} is in use by another run", returned at once.
//
// Errors carry one message and no causes: "schema is empty: no columns to
// import" (no file is created), "cannot create {path}: {os error}",
// "cannot write {path}: {os error}" (also for a failed sync or rename), where
// {os error} is the system's description in the program's usual form
// "{text} (os error {n})", and the row messages "row {n}: ..." naming the
// 1-based line of the DEL text.
[[nodiscard]] common::Result<std::uint64_t> import_del(const std::vector<Db2Column>& columns, std::string_view del,
                                                       const std::filesystem::path& out);

// The whole `db2 import` command: reads the schema (at most MAX_SCHEMA_BYTES,
// from any kind of file) and the DEL file (a regular file, streamed in
// blocks, so memory stays at a block plus the longest line, and never
// mapped, so a file truncated meanwhile cannot fault the process), both as
// UTF-8 text ("stream did not contain valid UTF-8" otherwise, before any
// output is created), and converts it as import_del does. An `out` that is
// the same file as either input, however spelled or linked, is refused
// before anything is opened for writing: "output {out} is the same file as
// the DEL file {del}" (or "... the schema file {schema}"). Other messages:
// "schema file {schema} is larger than {MAX_SCHEMA_BYTES} bytes", "DEL file
// {del} is not a regular file", and "{path}: {os error}" for an input that
// cannot be opened or read.
[[nodiscard]] common::Result<std::uint64_t> import_files(const std::filesystem::path& schema,
                                                         const std::filesystem::path& del,
                                                         const std::filesystem::path& out);

}  // namespace db2
