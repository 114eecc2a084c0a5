// The two tools the server offers: `validate` and `bench`.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace mcp {

// The value of `tools` in the "tools/list" result: `validate`, then `bench`,
// each with its description and input schema.
[[nodiscard]] nlohmann::json tool_list();

// Runs the tool that `params` names (its `name` and `arguments` members) and
// returns the result text. Never fails: errors become "ERROR: ..." or
// "error: ..." texts. A `bench` call writes the tier's console lines to
// standard error, and while it runs the process's standard output descriptor
// is pointed at standard error so that nothing a tier or a library prints
// can reach the protocol stream. Not thread-safe: one call at a time.
[[nodiscard]] std::string call_tool(const nlohmann::json& params);

// The "tools/call" result object wrapping `text`.
[[nodiscard]] nlohmann::json tool_result(const std::string& text);

}  // namespace mcp
