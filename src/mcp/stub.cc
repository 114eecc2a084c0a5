/*
 * Serves nothing: `run` fails before reading input, and `handle_line` answers no line.
 */
#include "mcp/server.h"

namespace mcp {
common::Result<void> run() { return common::fail("the MCP server is not built yet"); }
std::optional<std::string> handle_line(std::string_view) { return std::nullopt; }
}  // namespace mcp
