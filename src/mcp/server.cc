#include "mcp/server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/json.h"
#include "common/utf8.h"
#include "common/version.h"
#include "mcp/json_text.h"
#include "mcp/tools.h"

namespace mcp {

namespace {

using nlohmann::json;

constexpr std::string_view SERVER_NAME = "Tallyvex";
constexpr std::string_view SERVER_VERSION = common::VERSION;

json initialize_result(Protocol protocol) {
  return {{"capabilities", {{"tools", json::object()}}},
          {"protocolVersion", protocol_name(protocol)},
          {"serverInfo", {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}}};
}

// What the server's read and write errors name.
constexpr std::string_view INPUT_NAME = "standard input";
constexpr std::string_view OUTPUT_NAME = "standard output";

// One line of input: its text, or the mark of a line over MAX_LINE_BYTES,
// whose text was dropped.
struct Line {
  std::string_view text;
  bool too_long = false;
};

// Standard input, read through its descriptor alone so that nothing else in
// the process can consume request bytes while the server runs, and split
// into lines. Every byte is looked at a bounded number of times, and the
// buffer holds at most about two lines of MAX_LINE_BYTES, whatever the
// client sends.
class Input {
 public:
  // The next line without its line feed (and carriage return), or nullopt
  // at the end of input. The view lasts until the next call. A line over
  // MAX_LINE_BYTES is reported as soon as it is seen to be one; the rest of
  // it is skipped by the calls that follow.
  common::Result<std::optional<Line>> next_line() {
    for (;;) {
      if (skipping_) {
        if (const std::size_t lf = buffer_.find('\n', line_start_); lf != std::string::npos) {
          skipping_ = false;
          line_start_ = searched_ = lf + 1;
          continue;
        }
        line_start_ = searched_ = buffer_.size();
      } else if (const std::size_t lf = buffer_.find('\n', searched_); lf != std::string::npos) {
        std::string_view line(buffer_.data() + line_start_, lf - line_start_);
        line_start_ = searched_ = lf + 1;
        if (line.size() > MAX_LINE_BYTES) return Line{{}, true};
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return Line{line, false};
      } else {
        // Only the bytes read since are looked through next time: searching
        // the whole line after every read made a long line quadratic.
        searched_ = buffer_.size();
        if (buffer_.size() - line_start_ > MAX_LINE_BYTES) {
          skipping_ = true;
          line_start_ = searched_ = buffer_.size();
          return Line{{}, true};
        }
        if (ended_) {
          // A last line without a line feed still counts.
          if (line_start_ == buffer_.size()) return std::nullopt;
          std::string_view line(buffer_.data() + line_start_, buffer_.size() - line_start_);
          line_start_ = searched_ = buffer_.size();
          return Line{line, false};
        }
      }
      if (ended_) return std::nullopt;
      if (auto read = read_some(); !read) return std::unexpected(read.error());
    }
  }

  // Whether the client has already sent "notifications/cancelled" for the
  // request `id`: takes in what is waiting on standard input, without
  // blocking, and looks at the cancellations among the lines not yet served.
  // Each line is looked through once, however many replies ask, so a client
  // that sends many requests at once is not answered ever more slowly.
  bool cancelled(const json& id) {
    // Read ahead no further than one line's worth: a cancellation behind
    // more than that is not looked for.
    while (!ended_ && buffer_.size() - line_start_ <= MAX_LINE_BYTES && readable_now()) {
      if (!read_some()) break;  // the failure shows again at the next read
    }
    // Cancellations on lines already served were for earlier requests.
    const std::uint64_t served = erased_ + line_start_;
    while (!cancels_.empty() && cancels_.front().at < served) {
      cancelled_ids_.erase(cancelled_ids_.find(cancels_.front().id));
      cancels_.pop_front();
    }
    std::size_t at = static_cast<std::size_t>(std::max(scanned_, served) - erased_);
    // The end of an unfinished line is looked for from where the last look
    // stopped.
    std::size_t from = static_cast<std::size_t>(std::max(erased_ + at, tail_searched_) - erased_);
    for (std::size_t lf; (lf = buffer_.find('\n', from)) != std::string::npos; at = from = lf + 1) {
      const std::string_view line(buffer_.data() + at, lf - at);
      if (line.size() > MAX_LINE_BYTES || line.find("notifications/cancelled") == std::string_view::npos ||
          !common::is_utf8(line)) {
        continue;
      }
      auto message = common::parse_json(line);
      if (!message || !message->is_object() || message->contains("id")) continue;
      if (message->value("method", json()) != "notifications/cancelled") continue;
      const json params = message->value("params", json());
      if (!params.is_object()) continue;
      cancels_.push_back({erased_ + at, params.value("requestId", json())});
      cancelled_ids_.insert(cancels_.back().id);
    }
    scanned_ = erased_ + at;
    tail_searched_ = erased_ + buffer_.size();
    return cancelled_ids_.contains(id);
  }

 private:
  common::Result<void> read_some() {
    // The served bytes go once they are at least half of the buffer, so each
    // byte is moved at most about once.
    if (line_start_ > 0 && line_start_ >= buffer_.size() - line_start_) {
      buffer_.erase(0, line_start_);
      erased_ += line_start_;
      searched_ -= line_start_;
      line_start_ = 0;
    }
    char chunk[65536];
    auto n = common::read_some(STDIN_FILENO, chunk, sizeof chunk, INPUT_NAME);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) ended_ = true;
    buffer_.append(chunk, *n);
    return {};
  }
  static bool readable_now() { return common::readable_now(STDIN_FILENO); }

  // A cancellation waiting in the input: where its line starts, counted
  // from the start of the input, and the request it names.
  struct Cancel {
    std::uint64_t at;
    json id;
  };

  std::string buffer_;
  std::size_t line_start_ = 0;  // start of the unserved part of `buffer_`
  std::size_t searched_ = 0;    // where the search for the current line's end goes on
  bool skipping_ = false;       // in the rest of a line over MAX_LINE_BYTES
  std::uint64_t erased_ = 0;    // input bytes dropped from the front of `buffer_`
  std::uint64_t scanned_ = 0;   // input looked through for cancellations, from the start
  std::uint64_t tail_searched_ = 0;  // input searched for the end of the line after scanned_
  std::deque<Cancel> cancels_;  // in input order
  // The ids of cancels_, to look up; ordered by json's own comparison, which
  // agrees with its equality (1 and 1.0 are one id).
  std::multiset<json> cancelled_ids_;
  bool ended_ = false;
};

// A response and the id of the request it answers.
struct Reply {
  json id;
  std::string text;
};

std::optional<Reply> answer(std::string_view line, Session& session) {
  if (!common::is_utf8(line) || common::is_blank(line)) return std::nullopt;
  auto request = common::parse_json(line);
  if (!request) return std::nullopt;

  json id;
  const json* method = nullptr;
  const json* params = nullptr;
  if (request->is_object()) {
    // A notification: JSON-RPC forbids any reply, and clients report one
    // (to "notifications/cancelled", say) as an error.
    auto it = request->find("id");
    if (it == request->end()) return std::nullopt;
    id = std::move(*it);
    if (it = request->find("method"); it != request->end() && it->is_string()) method = &*it;
    if (it = request->find("params"); it != request->end()) params = &*it;
  }
  auto is = [method](std::string_view name) { return method && method->get_ref<const std::string&>() == name; };
  if (is("notifications/initialized")) return std::nullopt;

  json response = {{"jsonrpc", "2.0"}, {"id", id}};
  if (is("initialize")) {
    const json requested = params && params->is_object() ? params->value("protocolVersion", json()) : json();
    session.protocol = negotiate(requested);
    response["result"] = initialize_result(session.protocol);
  } else if (is("tools/list")) {
    response["result"] = {{"tools", tool_list(session.protocol)}};
  } else if (is("ping")) {
    response["result"] = json::object();
  } else if (is("tools/call")) {
    response["result"] = tool_result(call_tool(params ? *params : json(), session.policy, session.protocol), session.protocol);
  } else {
    response["error"] = {{"code", -32601}, {"message", "method not found"}};
  }
  return Reply{std::move(id), to_json_text(response)};
}

// The answer to a line over MAX_LINE_BYTES. Its id is unknown, as for a line
// that is not JSON: JSON-RPC answers such a request with a null id.
Reply too_long_reply() {
  const json response = {{"jsonrpc", "2.0"},
                         {"id", nullptr},
                         {"error",
                          {{"code", -32600},
                           {"message", "request line longer than " + std::to_string(MAX_LINE_BYTES) + " bytes"}}}};
  return Reply{json(), to_json_text(response)};
}

}  // namespace

std::optional<std::string> handle_line(std::string_view line, Session& session) {
  auto reply = answer(line, session);
  if (!reply) return std::nullopt;
  return std::move(reply->text);
}

std::optional<std::string> handle_line(std::string_view line, const PathPolicy& policy) {
  Session session{policy};
  return handle_line(line, session);
}

common::Result<void> run(const std::vector<std::string>& allow_dirs) {
  auto policy = path_policy(allow_dirs);
  if (!policy) return std::unexpected(policy.error());
  Session session{std::move(*policy)};
  Input input;
  for (;;) {
    auto line = input.next_line();
    if (!line) return std::unexpected(line.error());
    if (!*line) return {};
    std::optional<Reply> reply;
    if ((*line)->too_long) {
      reply = too_long_reply();
    } else {
      if (!common::is_utf8((*line)->text)) return common::fail("stream did not contain valid UTF-8");
      reply = answer((*line)->text, session);
    }
    if (!reply) continue;
    // A client that gave up on a request (a user cancelled a long tool call)
    // gets no response to it: it would report one as an error.
    if (!reply->id.is_null() && input.cancelled(reply->id)) continue;
    reply->text.push_back('\n');
    // Responses go straight to the descriptor, unbuffered, so a response is
    // complete on the pipe before the next line is read; there is nothing
    // left to flush afterwards.
    if (auto written = common::write_all(STDOUT_FILENO, reply->text, OUTPUT_NAME); !written) return written;
  }
}

}  // namespace mcp
