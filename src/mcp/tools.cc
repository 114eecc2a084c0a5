#include "mcp/tools.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/console.h"
#include "common/error.h"
#include "cpu/cpu_tier.h"
#include "cuda/cuda_tier.h"
#include "gpu/gpu_tier.h"
#include "validator/compare.h"

namespace mcp {

namespace {

using nlohmann::json;

json string_schema(std::initializer_list<const char*> properties, std::initializer_list<const char*> required) {
  json props = json::object();
  for (const char* p : properties) props[p] = {{"type", "string"}};
  json req = json::array();
  for (const char* r : required) req.push_back(r);
  return {{"properties", props}, {"required", req}, {"type", "object"}};
}

// A member of `arguments` counts only when `arguments` is an object and the
// member is a string; anything else is treated as absent.
std::optional<std::string> string_argument(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string error_text(const common::Error& e) { return "ERROR: " + e.message; }

std::string validate(const json& arguments) {
  auto ref_dir = string_argument(arguments, "ref_dir");
  auto other_dir = string_argument(arguments, "other_dir");
  if (!ref_dir || !other_dir) return "error: ref_dir and other_dir required";
  auto diffs = validator::compare_outputs(*ref_dir, *other_dir);
  if (!diffs) return error_text(diffs.error());
  if (diffs->empty()) return "IDENTICAL";
  std::string text = "MISMATCH";
  for (const auto& line : *diffs) {
    text += '\n';
    text += line;
  }
  return text;
}

// Points descriptor 1 at standard error for its lifetime. The tiers already
// print to the console they are given; this also catches anything a device
// library prints to standard output, which would corrupt the protocol.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) error_ = common::os_error(errno);
  }
  ~StdoutToStderr() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

  [[nodiscard]] const std::optional<common::Error>& error() const { return error_; }

 private:
  int saved_ = -1;
  std::optional<common::Error> error_;
};

std::string bench(const json& arguments) {
  auto input_dir = string_argument(arguments, "input_dir");
  auto output_dir = string_argument(arguments, "output_dir");
  const std::string backend = string_argument(arguments, "backend").value_or("cpu");
  if (!input_dir || !output_dir) return "error: input_dir and output_dir required";

  const std::filesystem::path in(*input_dir);
  const std::filesystem::path out(*output_dir);
  const common::Console console{stderr};
  StdoutToStderr guard;
  if (guard.error()) return error_text(*guard.error());
  // Only the exact lower-case names pick a device tier; every other value
  // runs the reference tier.
  common::Result<void> result = backend == "cuda"  ? cuda::run(in, out, 0, console)
                                : backend == "gpu" ? gpu::run(in, out, 0, console)
                                                   : cpu::run(in, out, console);
  if (!result) return error_text(result.error());
  return "bench complete";
}

}  // namespace

json tool_list() {
  return json::array({
      {{"name", "validate"},
       {"description", "Byte-compare outputs; the validator is the only authority that marks a run proven."},
       {"inputSchema", string_schema({"other_dir", "ref_dir"}, {"ref_dir", "other_dir"})}},
      {{"name", "bench"},
       {"description", "Run the CPU or vendor-neutral GPU tier and write byte-exact outputs."},
       {"inputSchema", string_schema({"backend", "input_dir", "output_dir"}, {"input_dir", "output_dir"})}},
  });
}

std::string call_tool(const json& params) {
  static const json NONE;
  std::string_view name;
  const json* arguments = &NONE;
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get_ref<const std::string&>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = &*it;
  }
  if (name == "validate") return validate(*arguments);
  if (name == "bench") return bench(*arguments);
  return "error: unknown tool";
}

json tool_result(const std::string& text) {
  return {{"content", json::array({{{"text", text}, {"type", "text"}}})}};
}

}  // namespace mcp
