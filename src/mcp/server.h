// The MCP server: newline-delimited JSON-RPC 2.0 on standard input and output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mcp/tools.h"

namespace mcp {

// The longest request line read, its line feed not counted. A longer line is
// answered with the error -32600 "request line longer than 4194304 bytes"
// and a null id, and the rest of it is read and dropped a block at a time, so
// a client that never ends a line cannot make the server hold all of it.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{4} << 20;

// Serves until standard input ends (success) or a read, write or flush fails.
// With `allow_dirs`, the tools accept only paths inside those directories;
// one that cannot be resolved fails the call before anything is served.
//
// Standard input is read on a thread of its own while the requests are
// served one at a time, in order, on the calling thread. A "ping" that
// arrives while a tool call runs is answered at once. A
// "notifications/cancelled" stops the call it names if it runs (a bench
// stops within a buffer or batch, leaving its reports as they were) and
// drops it if it waits; either way it gets no response, nor does a request
// whose cancellation follows it in what has been read. A "tools/call" whose
// params carry `_meta.progressToken` sends "notifications/progress" while
// a bench reads: the bytes of transactions.csv read and the file's size.
// Every message is one line, written whole.
[[nodiscard]] common::Result<void> run(const std::vector<std::string>& allow_dirs = {});

// Handles one input line (without its line feed) and returns the response
// line (without its line feed), or nullopt when the line gets no response:
// blank lines, lines that are not one JSON value (or nest deeper than 128
// levels), notifications (objects without an `id`, whatever their method),
// and lines that are not UTF-8 (which `run` rejects before they get here).
// "ping" answers an empty result. A "tools/call" runs its tool first, under
// `policy`.
[[nodiscard]] std::optional<std::string> handle_line(std::string_view line, const PathPolicy& policy = {});

// What the server keeps from one request to the next: where the tools may
// reach and the protocol version the last "initialize" settled on (the
// oldest until then).
struct Session {
  PathPolicy policy;
  Protocol protocol = Protocol::v2024_11_05;
};

// The same, within `session`: an "initialize" sets its protocol version,
// which shapes the tool list and the tool results that follow.
[[nodiscard]] std::optional<std::string> handle_line(std::string_view line, Session& session);

// What `run` does, within `session`, reading requests from descriptor
// `input` and writing every message to descriptor `output`.
[[nodiscard]] common::Result<void> serve(int input, int output, Session& session);

}  // namespace mcp
