// The two tools the server offers: `validate` and `bench`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/file.h"

namespace mcp {

// Where the tools' path arguments may point: inside one of `roots` (each a
// resolved absolute path), or anywhere when there are none.
// Each root is held open from the start, and the files a tool reads or
// replaces inside a directory are opened beneath its root's handle first, so
// that a link among them cannot lead a tool outside.
struct PathPolicy {
  std::vector<std::filesystem::path> roots;
  std::vector<std::shared_ptr<const common::Dir>> handles;  // one per root
};

// Resolves each allowed directory, following symbolic links. An entry that
// does not exist or is not a directory is an error naming it.
[[nodiscard]] common::Result<PathPolicy> path_policy(const std::vector<std::string>& allow_dirs);

// The MCP protocol versions the server speaks, oldest first. A client of the
// first sees the tool list and results that every release has given; later
// ones see richer tool metadata, and the newest typed results too.
enum class Protocol { v2024_11_05, v2025_03_26, v2025_06_18 };

// The version's name on the wire ("2024-11-05", ...).
[[nodiscard]] std::string_view protocol_name(Protocol protocol);

// The version answered to a client that asks for `requested` (the
// `protocolVersion` of its "initialize"): that one when the server speaks
// it, the newest otherwise. A client that names none predates the
// negotiation and gets the oldest.
[[nodiscard]] Protocol negotiate(const nlohmann::json& requested);

// The value of `tools` in the "tools/list" result: `validate`, then `bench`,
// each with its description and input schema; from 2025-03-26 on with a
// description of every argument and the tools' annotations, and under
// 2025-06-18 with the schema of their typed results.
[[nodiscard]] nlohmann::json tool_list(Protocol protocol = Protocol::v2024_11_05);

// What a tool call gives: its text, whether the call failed, and the typed
// result (null when there is none: failures, unknown tools).
struct ToolOutcome {
  std::string text;
  bool is_error = false;
  nlohmann::json structured;
};

// How the client steers a call while it runs.
struct CallControl {
  // Requested when the client cancels the call: a bench stops at its next
  // read buffer or batch and leaves the reports as they were.
  std::stop_token stop;
  // When set, a bench calls it from a thread of its own with the bytes of
  // transactions.csv read so far and the file's size (0 when unknown), at
  // most every PROGRESS_EVERY and only when the count moved; never once the
  // call has returned.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

inline constexpr std::chrono::milliseconds PROGRESS_EVERY{250};

// Runs the tool that `params` names (its `name` and `arguments` members) and
// returns its outcome. Never fails: errors become "ERROR: ..." or
// "error: ..." texts, marked as errors. A path argument that is empty, holds a NUL byte or lies
// outside `policy` is refused before anything is read or created. A `bench` call writes the tier's console lines to
// standard error, and while it runs the process's standard output descriptor
// is pointed at standard error so that nothing a tier or a library prints
// can reach the protocol stream. The typed result of a `bench` carries the
// run's record, digests included, only under `protocol` 2025-06-18, the one
// version that receives it. `control` lets the client stop the call and
// follow its progress. Not thread-safe: one call at a time.
[[nodiscard]] ToolOutcome call_tool(const nlohmann::json& params, const PathPolicy& policy = {},
                                    Protocol protocol = Protocol::v2024_11_05, const CallControl& control = {});

// The "tools/call" result object for `outcome`: its text, `isError` on a
// failure, and under 2025-06-18 its typed result.
[[nodiscard]] nlohmann::json tool_result(const ToolOutcome& outcome, Protocol protocol = Protocol::v2024_11_05);

}  // namespace mcp
