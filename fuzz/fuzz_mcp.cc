// Fuzzes one MCP input line: at most one response line comes out, and when it
// does it is compact JSON on one line: an object with "jsonrpc" "2.0" and an
// "id", and either "result" or "error".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "mcp/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos) return 0;  // one line at a time
  // A bench call would run a job into whatever directory the input names;
  // the fuzzer must not write files around the machine, so those are left out.
  if (auto request = common::parse_json(line); request && request->is_object()) {
    auto method = request->find("method");
    auto params = request->find("params");
    if (method != request->end() && *method == "tools/call" && params != request->end() && params->is_object()) {
      auto name = params->find("name");
      if (name != params->end() && *name == "bench") return 0;
    }
  }
  auto response = mcp::handle_line(line);
  if (!response) return 0;
  if (response->find('\n') != std::string::npos) std::abort();
  auto parsed = common::parse_json(*response);
  if (!parsed || !parsed->is_object()) std::abort();
  if (!parsed->contains("id") || parsed->value("jsonrpc", "") != "2.0") std::abort();
  if (parsed->contains("result") == parsed->contains("error")) std::abort();
  // Compact form: writing the parsed value back gives the same bytes, except
  // that numbers may be spelled differently; check the structure only.
  if (parsed->size() != 3) std::abort();
  return 0;
}
