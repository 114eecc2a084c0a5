/*
 * Schema parsing and DEL import both return one fixed error, whatever their arguments hold.
 */
#include "db2/import.h"
#include "db2/schema.h"

namespace db2 {
common::Result<std::vector<Db2Column>> parse_schema(std::string_view) { return common::fail("db2 is not built yet"); }
std::string csv_quote(std::string_view t) { return std::string(t); }
// Fails before `out` is touched, so an existing file there keeps its content.
common::Result<std::uint64_t> import_del(const std::vector<Db2Column>&, std::string_view, const std::filesystem::path&) {
  return common::fail("db2 is not built yet");
}
}  // namespace db2
