#include "mcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/utf8.h"
#include "mcp/json_text.h"
#include "mcp/tools.h"

namespace mcp {

namespace {

using nlohmann::json;

constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";
constexpr std::string_view SERVER_NAME = "Tallyvex";
constexpr std::string_view SERVER_VERSION = "0.4.1";

json initialize_result() {
  return {{"capabilities", {{"tools", json::object()}}},
          {"protocolVersion", PROTOCOL_VERSION},
          {"serverInfo", {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}}};
}

// Writes all of `bytes` to descriptor `fd`, resuming after partial writes.
common::Result<void> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Handles one complete line: checks it is UTF-8, answers it when it calls
// for an answer and writes that answer with its line feed.
common::Result<void> serve_line(std::string_view line) {
  if (!common::is_utf8(line)) {
    return common::fail("stream did not contain valid UTF-8");
  }
  auto response = handle_line(line);
  if (!response) return {};
  response->push_back('\n');
  // Responses go straight to the descriptor, unbuffered, so a response is
  // complete on the pipe before the next line is read; there is nothing left
  // to flush afterwards.
  return write_all_fd(STDOUT_FILENO, *response);
}

}  // namespace

std::optional<std::string> handle_line(std::string_view line) {
  if (!common::is_utf8(line) || common::is_blank(line)) return std::nullopt;
  auto request = common::parse_json(line);
  if (!request) return std::nullopt;

  json id;
  const json* method = nullptr;
  const json* params = nullptr;
  if (request->is_object()) {
    if (auto it = request->find("id"); it != request->end()) id = std::move(*it);
    if (auto it = request->find("method"); it != request->end() && it->is_string()) method = &*it;
    if (auto it = request->find("params"); it != request->end()) params = &*it;
  }
  auto is = [method](std::string_view name) { return method && method->get_ref<const std::string&>() == name; };
  if (is("notifications/initialized")) return std::nullopt;

  json response = {{"jsonrpc", "2.0"}, {"id", std::move(id)}};
  if (is("initialize")) {
    response["result"] = initialize_result();
  } else if (is("tools/list")) {
    response["result"] = {{"tools", tool_list()}};
  } else if (is("tools/call")) {
    response["result"] = tool_result(call_tool(params ? *params : json()));
  } else {
    response["error"] = {{"code", -32601}, {"message", "method not found"}};
  }
  return to_json_text(response);
}

common::Result<void> run() {
  // Standard input is read through its descriptor alone, so nothing else in
  // the process can consume request bytes while the server runs.
  std::string buffer;
  std::size_t line_start = 0;  // start of the unserved part of `buffer`
  std::size_t scan_from = 0;   // bytes before this hold no line feed
  char chunk[65536];
  for (;;) {
    // Serve every complete line already buffered.
    for (std::size_t lf; (lf = buffer.find('\n', scan_from)) != std::string::npos;) {
      std::string_view line(buffer.data() + line_start, lf - line_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line_start = scan_from = lf + 1;
      if (auto served = serve_line(line); !served) return served;
    }
    buffer.erase(0, line_start);
    line_start = 0;
    scan_from = buffer.size();

    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error(errno));
    }
    if (n == 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // A last line without a line feed still counts.
  if (!buffer.empty()) return serve_line(buffer);
  return {};
}

}  // namespace mcp
