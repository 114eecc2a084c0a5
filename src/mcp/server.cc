#include "mcp/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/sys.h"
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
  // Reads descriptor `fd`; once descriptor `wake` (when not -1) turns
  // readable, the input counts as ended, so that a reader waiting for the
  // client can be let go.
  explicit Input(int fd, int wake = -1) : fd_(fd), wake_(wake) {}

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
    if (wake_ >= 0) {
      pollfd fds[] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (common::retry_interrupted([&] { return ::poll(fds, 2, -1); }) < 0) {
        return std::unexpected(common::os_error(errno, INPUT_NAME));
      }
      if (fds[1].revents != 0) {
        ended_ = true;
        return {};
      }
    }
    char chunk[65536];
    auto n = common::read_some(fd_, chunk, sizeof chunk, INPUT_NAME);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) ended_ = true;
    buffer_.append(chunk, *n);
    return {};
  }
  bool readable_now() const { return common::readable_now(fd_); }

  // A cancellation waiting in the input: where its line starts, counted
  // from the start of the input, and the request it names.
  struct Cancel {
    std::uint64_t at;
    json id;
  };

  int fd_;
  int wake_;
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

// The parts of a request line that decide what becomes of it: its id (null
// for a line that is not an object) and its method and params, when given.
struct Request {
  json message;
  json id;
  bool has_id = false;
  const json* method = nullptr;
  const json* params = nullptr;

  bool is(std::string_view name) const { return method && method->get_ref<const std::string&>() == name; }
};

// Nothing for a line that is not UTF-8, blank, or not one JSON value.
std::optional<Request> parse_request(std::string_view line) {
  if (!common::is_utf8(line) || common::is_blank(line)) return std::nullopt;
  auto message = common::parse_json(line);
  if (!message) return std::nullopt;
  Request request;
  request.message = std::move(*message);
  request.has_id = !request.message.is_object();
  if (request.message.is_object()) {
    auto& object = request.message;
    if (auto it = object.find("id"); it != object.end()) {
      request.id = *it;
      request.has_id = true;
    }
    if (auto it = object.find("method"); it != object.end() && it->is_string()) request.method = &*it;
    if (auto it = object.find("params"); it != object.end()) request.params = &*it;
  }
  return request;
}

std::optional<Reply> respond(const Request& request, Session& session, const CallControl& control = {}) {
  // A notification: JSON-RPC forbids any reply, and clients report one
  // (to "notifications/cancelled", say) as an error.
  if (!request.has_id || request.is("notifications/initialized")) return std::nullopt;
  const json* params = request.params;
  json response = {{"jsonrpc", "2.0"}, {"id", request.id}};
  if (request.is("initialize")) {
    const json requested = params && params->is_object() ? params->value("protocolVersion", json()) : json();
    session.protocol = negotiate(requested);
    response["result"] = initialize_result(session.protocol);
  } else if (request.is("tools/list")) {
    response["result"] = {{"tools", tool_list(session.protocol)}};
  } else if (request.is("ping")) {
    response["result"] = json::object();
  } else if (request.is("tools/call")) {
    response["result"] =
        tool_result(call_tool(params ? *params : json(), session.policy, session.protocol, control), session.protocol);
  } else {
    response["error"] = {{"code", -32601}, {"message", "method not found"}};
  }
  return Reply{request.id, to_json_text(response)};
}

std::optional<Reply> answer(std::string_view line, Session& session) {
  auto request = parse_request(line);
  if (!request) return std::nullopt;
  return respond(*request, session);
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

// The protocol stream: every message one whole line, whichever thread
// sends it. Once a write fails nothing more is written.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  void send(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mu_);
    if (failure_) return;
    // Straight to the descriptor, unbuffered, so a message is complete on
    // the pipe before anything else happens; there is nothing to flush.
    if (auto written = common::write_all(fd_, text, OUTPUT_NAME); !written) failure_ = written.error();
  }

  [[nodiscard]] common::Result<void> status() const {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  mutable std::mutex mu_;
  int fd_;
  std::optional<common::Error> failure_;
};

// Work for the server's turns, in input order: a request, a ready answer
// (to a line over the limit), or the end of the input with its outcome.
struct Turn {
  std::optional<Request> request;
  std::string reply;
  std::optional<common::Result<void>> end;
  std::size_t bytes = 0;  // what it holds of the input

  static Turn of(Request request, std::size_t bytes) {
    Turn turn;
    turn.request = std::move(request);
    turn.bytes = bytes;
    return turn;
  }
  static Turn answer(std::string reply) {
    Turn turn;
    turn.bytes = reply.size();
    turn.reply = std::move(reply);
    return turn;
  }
  static Turn ended(common::Result<void> outcome) {
    Turn turn;
    turn.end = std::move(outcome);
    return turn;
  }
};

// How much input may wait for its turn; past it, the reader waits as well.
constexpr std::size_t MAX_WAITING_BYTES = 4 * MAX_LINE_BYTES;

// The requests waiting their turn and the one being served, shared between
// the thread that reads the input and the one that serves the requests.
class Turns {
 public:
  // Queues `turn`, once the waiting input leaves room for it (at once when
  // nothing waits, and for the end, which holds nothing). False when `stop`
  // was requested meanwhile.
  bool push(Turn turn, std::stop_token stop) {
    std::unique_lock lock(mu_);
    const auto room = [&] {
      return turn.bytes == 0 || waiting_.empty() || waiting_bytes_ + turn.bytes <= MAX_WAITING_BYTES;
    };
    if (!changed_.wait(lock, stop, room)) return false;
    waiting_bytes_ += turn.bytes;
    waiting_.push_back(std::move(turn));
    changed_.notify_all();
    return true;
  }

  // The next turn, waited for; a request becomes the one being served,
  // with a fresh stop.
  Turn next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !waiting_.empty(); });
    Turn turn = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= turn.bytes;
    changed_.notify_all();
    if (turn.request) {
      serving_ = turn.request->id;
      calling_ = turn.request->is("tools/call");
      cancelled_ = false;
      stop_ = std::stop_source();
    }
    return turn;
  }

  // The stop of the request being served.
  std::stop_token stop_token() {
    std::lock_guard lock(mu_);
    return stop_.get_token();
  }

  // Ends the request being served; true when the client cancelled it, so
  // that it gets no response.
  bool served() {
    std::lock_guard lock(mu_);
    serving_.reset();
    calling_ = false;
    return cancelled_;
  }

  // Whether a tool call is being served: a ping is then answered at once
  // rather than after it.
  bool calling() {
    std::lock_guard lock(mu_);
    return calling_;
  }

  // The client's "notifications/cancelled" for `id`: the request being
  // served is stopped and gets no response; a waiting one is dropped and
  // never starts. Any other id (already answered, never sent) is ignored.
  void cancel(const json& id) {
    if (!id.is_string() && !id.is_number()) return;
    std::lock_guard lock(mu_);
    if (serving_ && *serving_ == id) {
      cancelled_ = true;
      stop_.request_stop();
      return;
    }
    const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                 [&id](const Turn& t) { return t.request && t.request->has_id && t.request->id == id; });
    if (it == waiting_.end()) return;
    waiting_bytes_ -= it->bytes;
    waiting_.erase(it);
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Turn> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::optional<json> serving_;
  bool calling_ = false;
  bool cancelled_ = false;
  std::stop_source stop_;
};

// The reader's side: takes each input line as it comes. Cancellations act
// at once, a ping during a tool call is answered at once, and every other
// request waits its turn. Ends by queuing the end of the input.
void read_requests(Input& input, Turns& turns, Output& output, std::stop_token stop) {
  for (;;) {
    auto line = input.next_line();
    if (!line || !*line) {
      common::Result<void> ended;
      if (!line) ended = std::unexpected(line.error());
      turns.push(Turn::ended(std::move(ended)), {});
      return;
    }
    if ((*line)->too_long) {
      if (!turns.push(Turn::answer(too_long_reply().text), stop)) return;
      continue;
    }
    const std::string_view text = (*line)->text;
    if (!common::is_utf8(text)) {
      turns.push(Turn::ended(common::fail("stream did not contain valid UTF-8")), {});
      return;
    }
    auto request = parse_request(text);
    if (!request) continue;
    if (!request->has_id) {
      if (request->is("notifications/cancelled") && request->params && request->params->is_object()) {
        turns.cancel(request->params->value("requestId", json()));
      }
      continue;
    }
    // A request that the client cancels further on in what it has already
    // sent never starts and gets no response.
    if (!request->id.is_null() && input.cancelled(request->id)) continue;
    if (request->is("ping") && turns.calling()) {
      Session unused;
      output.send(respond(*request, unused)->text);
      continue;
    }
    if (!turns.push(Turn::of(std::move(*request), text.size()), stop)) return;
  }
}

// The progress token a "tools/call" asks its notifications to carry.
const json* progress_token(const Request& request) {
  if (!request.is("tools/call") || !request.params || !request.params->is_object()) return nullptr;
  const auto meta = request.params->find("_meta");
  if (meta == request.params->end() || !meta->is_object()) return nullptr;
  const auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return nullptr;
  return &*token;
}

// The serving side: answers each turn in order until the input has ended or
// a write fails.
common::Result<void> serve_turns(Turns& turns, Output& output, Session& session) {
  for (;;) {
    Turn turn = turns.next();
    if (turn.end) {
      if (auto written = output.status(); !written) return written;
      return *turn.end;
    }
    if (turn.request) {
      CallControl control{turns.stop_token(), {}};
      if (const json* token = progress_token(*turn.request)) {
        control.progress = [&output, token = *token](std::uint64_t done, std::uint64_t total) {
          json params = {{"progressToken", token}, {"progress", done}};
          if (total != 0) params["total"] = total;
          output.send(to_json_text({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", params}}));
        };
      }
      auto reply = respond(*turn.request, session, control);
      // A client that gave up on a request (a user cancelled a long tool
      // call) gets no response to it: it would report one as an error.
      if (turns.served() || !reply) continue;
      turn.reply = std::move(reply->text);
    }
    output.send(std::move(turn.reply));
    if (auto written = output.status(); !written) return written;
  }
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

common::Result<void> serve(int input, int output, Session& session) {
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) return std::unexpected(common::os_error(errno, "eventfd"));
  const common::File wake(wake_fd);
  Input in(input, wake.fd());
  Output out(output);
  Turns turns;
  std::jthread reader([&](std::stop_token stop) {
    const std::stop_callback let_go(stop, [&wake] {
      const std::uint64_t one = 1;
      (void)common::write_all(wake.fd(), std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
    });
    read_requests(in, turns, out, stop);
  });
  return serve_turns(turns, out, session);
}

common::Result<void> run(const std::vector<std::string>& allow_dirs) {
  auto policy = path_policy(allow_dirs);
  if (!policy) return std::unexpected(policy.error());
  Session session{std::move(*policy)};
  // The protocol goes to a descriptor of its own: while a bench runs,
  // descriptor 1 is pointed at standard error, and progress and pings are
  // still answered then.
  auto output = common::duplicate(STDOUT_FILENO, OUTPUT_NAME);
  if (!output) return std::unexpected(output.error());
  return serve(STDIN_FILENO, output->fd(), session);
}

}  // namespace mcp
