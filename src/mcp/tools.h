// The two tools the server offers: `validate` and `bench`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace mcp {

// Where the tools' path arguments may point: inside one of `roots` (each a
// resolved absolute path), or anywhere when there are none.
struct PathPolicy {
  std::vector<std::filesystem::path> roots;
};

// Resolves each allowed directory, following symbolic links. An entry that
// does not exist or is not a directory is an error naming it.
[[nodiscard]] common::Result<PathPolicy> path_policy(const std::vector<std::string>& allow_dirs);

// The value of `tools` in the "tools/list" result: `validate`, then `bench`,
// each with its description and input schema.
[[nodiscard]] nlohmann::json tool_list();

// Runs the tool that `params` names (its `name` and `arguments` members) and
// returns the result text. Never fails: errors become "ERROR: ..." or
// "error: ..." texts. A path argument that is empty, holds a NUL byte or lies
// outside `policy` is refused before anything is read or created. A `bench` call writes the tier's console lines to
// standard error, and while it runs the process's standard output descriptor
// is pointed at standard error so that nothing a tier or a library prints
// can reach the protocol stream. Not thread-safe: one call at a time.
[[nodiscard]] std::string call_tool(const nlohmann::json& params, const PathPolicy& policy = {});

// The "tools/call" result object wrapping `text`.
[[nodiscard]] nlohmann::json tool_result(const std::string& text);

}  // namespace mcp
