// The MCP server: newline-delimited JSON-RPC 2.0 on standard input and output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mcp {

// Serves until standard input ends (success) or a read, write or flush fails.
[[nodiscard]] common::Result<void> run();

// Handles one input line (without its line feed) and returns the response
// line (without its line feed), or nullopt when the line gets no response:
// blank lines, lines that are not one JSON value (or nest deeper than 128
// levels), "notifications/initialized", and lines that are not UTF-8 (which
// `run` rejects before they get here). A "tools/call" runs its tool first.
[[nodiscard]] std::optional<std::string> handle_line(std::string_view line);

}  // namespace mcp
