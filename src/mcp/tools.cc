#include "mcp/tools.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "common/console.h"
#include "common/error.h"
#include "common/file.h"
#include "common/progress.h"
#include "common/utf8.h"
#include "common/atomic_file.h"
#include "job/input.h"
#include "job/record.h"
#include "job/runner.h"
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

// An argument of a tool: its name and JSON Schema.
struct Argument {
  const char* name;
  json schema;
};

json described_schema(const std::vector<Argument>& arguments, std::initializer_list<const char*> required) {
  json props = json::object();
  for (const auto& a : arguments) props[a.name] = a.schema;
  json req = json::array();
  for (const char* r : required) req.push_back(r);
  return {{"properties", props}, {"required", req}, {"type", "object"}};
}

json described(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }

const std::vector<Argument> VALIDATE_ARGUMENTS = {
    {"ref_dir", described("string", "The reference output directory, holding final_balances.csv and "
                                    "summary_report.csv (read only).")},
    {"other_dir", described("string", "The output directory compared with ref_dir, holding the same two "
                                      "reports (read only).")},
};

const std::vector<Argument> BENCH_ARGUMENTS = {
    {"input_dir", described("string", "The directory holding balances.csv and transactions.csv (read only).")},
    {"output_dir", described("string", "The directory that receives final_balances.csv and summary_report.csv; "
                                       "created when missing, and its reports are replaced.")},
    {"backend", {{"type", "string"},
                 {"enum", {"cpu", "gpu", "cuda"}},
                 {"default", "cpu"},
                 {"description", "The tier that adds the transactions up: cpu (threads on the host), gpu (a "
                                 "WebGPU device) or cuda (an NVIDIA device)."}}},
    {"strict", {{"type", "boolean"},
                {"default", false},
                {"description", "Refuse malformed rows and totals past 64 bits instead of skipping the rows."}}},
    {"adapter", {{"type", "integer"},
                 {"minimum", 0},
                 {"default", 0},
                 {"description", "The gpu tier's WebGPU adapter index or the cuda tier's device ordinal; the cpu tier ignores it."}}},
};

json object_schema(json properties) {
  json required = json::array();
  for (const auto& [key, value] : properties.items()) required.push_back(key);
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

const json VALIDATE_OUTPUT = object_schema({
    {"identical", described("boolean", "Whether both reports are byte-identical.")},
    {"differences", {{"type", "array"},
                     {"items", {{"type", "string"}}},
                     {"description", "One line per difference, empty when identical."}}},
});

const json BENCH_OUTPUT = object_schema({
    {"tier", described("string", "The tier that ran.")},
    {"strict", described("boolean", "Whether malformed input was refused.")},
    {"threads", described("integer", "Chunks of transactions.csv, each read by its own thread.")},
    {"rows", described("integer", "Transaction rows added.")},
    {"rows_skipped", described("integer", "Malformed rows skipped.")},
    {"seconds", {{"type", "object"},
                 {"description", "Seconds spent loading balances.csv, adding up transactions.csv and writing the reports."},
                 {"properties",
                  {{"balances", {{"type", "number"}}}, {"aggregate", {{"type", "number"}}}, {"write", {{"type", "number"}}}}},
                 {"required", {"balances", "aggregate", "write"}}}},
    {"final_balances", described("string", "The path of final_balances.csv.")},
    {"summary_report", described("string", "The path of summary_report.csv.")},
    {"record", {{"type", "object"},
                {"description",
                 "The run's record, as bench --summary writes it: version, tier, device, threads, mode, the "
                 "inputs' and reports' sizes and SHA-256 digests, rows and seconds per phase."}}},
});

// A member of `arguments` counts only when `arguments` is an object and the
// member is a string; anything else is treated as absent.
std::optional<std::string> string_argument(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string error_text(const common::Error& e) { return "ERROR: " + e.message; }

bool on_procfs(const std::filesystem::path& dir) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC;
}

// Where `path` leads, walked as the kernel walks it: symbolic links are
// followed (dangling ones too, to where they point) and ".." steps back from
// what is resolved so far. Parts that do not exist yet are taken as written;
// they can only come into being as plain directories (bench creates the
// output directory with its parents), so a ".." that steps back over them
// lands where the walk was before them, and from there on links are
// followed again. Each such part is listed in `missing`, since creating it
// is a write of its own wherever the path ends. Empty when the walk cannot
// be checked: a loop of links, an unreadable link, or a part that cannot be
// looked at for any reason but its absence (a path too long for the system,
// a directory without search permission), since the kernel may still reach
// past it.
std::filesystem::path resolved(const std::string& path, std::vector<std::filesystem::path>& missing) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path start = fs::absolute(path, ec);
  if (ec) return {};
  std::vector<fs::path> pending;  // parts still to walk, the next one last
  auto push_parts = [&pending](const fs::path& p) {
    const fs::path relative = p.relative_path();
    std::vector<fs::path> parts(relative.begin(), relative.end());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_parts(start);
  fs::path done = "/";
  std::size_t absent = 0;  // trailing parts of `done` that do not exist
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      if (absent > 0) --absent;
      continue;
    }
    fs::path next = done / part;
    if (absent == 0) {
      const auto st = common::lstat_if_present(next);
      if (!st) return {};
      if (!*st) {
        absent = 1;
      } else if (S_ISLNK((*st)->st_mode)) {
        // The links of /proc (a process's root, cwd or descriptors) lead
        // where their text does not say, into other mount namespaces too.
        if (on_procfs(done)) return {};
        constexpr int MAX_LINKS = 40;  // the kernel's own limit
        const fs::path target = fs::read_symlink(next, ec);
        if (ec || ++links > MAX_LINKS) return {};
        if (target.is_absolute()) done = "/";
        push_parts(target);
        continue;
      }
    } else {
      ++absent;
    }
    if (absent > 0) missing.push_back(next);
    done = std::move(next);
  }
  return done;
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Compared element by element: "/srv/data" holds "/srv/data/x", not "/srv/database".
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// Checks a path argument named `name`; returns the refusal text, or nothing
// when the tool may use it.
std::string refusal(const char* name, const std::string& path, const PathPolicy& policy) {
  std::string text = std::string("error: ") + name + " '" + common::lossy_utf8(path) +
                     "' is outside the allowed directories (";
  for (std::size_t i = 0; i < policy.roots.size(); ++i) {
    if (i > 0) text += ", ";
    text += common::lossy_utf8(policy.roots[i].string());
  }
  return text + ")";
}

// Whether `file`, in the directory `where` (resolved, inside a root), stays
// inside that root when opened beneath its handle. Only a way out counts
// against it; a file that is missing or unreadable is the tool's to report.
bool stays_beneath(const std::filesystem::path& where, std::string_view file, const PathPolicy& policy) {
  for (std::size_t i = 0; i < policy.roots.size(); ++i) {
    if (!inside(where, policy.roots[i])) continue;
    const auto relative = where.lexically_relative(policy.roots[i]) / file;
    auto opened = common::open_beneath(*policy.handles[i], relative, O_PATH);
    if (opened) return true;
    const auto ends_with_error = [&opened](int error) {
      return opened.error().message.ends_with("(os error " + std::to_string(error) + ")");
    };
    return !ends_with_error(EXDEV) && !ends_with_error(ELOOP);
  }
  return false;
}

// As path_refusal, for a directory whose `files` a tool opens: each of
// them must also stay inside the allowed directories.
std::optional<std::string> dir_refusal(const char* name, const std::string& path, const PathPolicy& policy,
                                       std::initializer_list<std::string_view> files);

std::optional<std::string> path_refusal(const char* name, const std::string& path, const PathPolicy& policy) {
  if (path.empty()) return std::string("error: ") + name + " is empty";
  if (path.find('\0') != std::string::npos) return std::string("error: ") + name + " contains a NUL byte";
  if (policy.roots.empty()) return std::nullopt;
  const auto in_a_root = [&policy](const std::filesystem::path& p) {
    return std::any_of(policy.roots.begin(), policy.roots.end(), [&p](const auto& root) { return inside(p, root); });
  };
  std::vector<std::filesystem::path> missing;
  const auto where = resolved(path, missing);
  if (!where.empty() && in_a_root(where) && std::all_of(missing.begin(), missing.end(), in_a_root)) {
    return std::nullopt;
  }
  return refusal(name, path, policy);
}

std::optional<std::string> dir_refusal(const char* name, const std::string& path, const PathPolicy& policy,
                                       std::initializer_list<std::string_view> files) {
  if (auto refused = path_refusal(name, path, policy)) return refused;
  if (policy.roots.empty()) return std::nullopt;
  std::vector<std::filesystem::path> missing;
  const auto where = resolved(path, missing);
  for (const auto file : files) {
    if (!stays_beneath(where, file, policy)) return refusal(name, path + "/" + std::string(file), policy);
  }
  return std::nullopt;
}

// The files a tool opens in an output directory: the reports, and the
// record of their commit.
constexpr std::initializer_list<std::string_view> REPORT_FILES = {job::FINAL_BALANCES_CSV, job::SUMMARY_REPORT_CSV};
constexpr std::initializer_list<std::string_view> OUTPUT_FILES = {job::FINAL_BALANCES_CSV, job::SUMMARY_REPORT_CSV,
                                                                  common::COMMIT_RECORD};

ToolOutcome failure(std::string text) { return {std::move(text), true, json()}; }

// The directory `path`, which `policy` allows, held open beneath the allowed
// directory that holds it and confined to it, so that no later change to
// its path (a component swapped for a link) leads a tool anywhere else;
// with `create`, made first with its missing parents. It keeps `path`, as
// given, for messages.
common::Result<common::Dir> held_dir(const std::string& path, const PathPolicy& policy, bool create) {
  std::vector<std::filesystem::path> missing;
  const auto where = resolved(path, missing);
  for (std::size_t i = 0; i < policy.roots.size(); ++i) {
    if (where.empty() || !inside(where, policy.roots[i])) continue;
    const auto relative = where.lexically_relative(policy.roots[i]);
    auto dir = create ? common::make_dir_beneath(*policy.handles[i], relative) : [&]() -> common::Result<common::Dir> {
      auto handle = common::open_beneath(*policy.handles[i], relative, O_PATH | O_DIRECTORY, common::Beneath::kernel);
      if (!handle) return std::unexpected(handle.error());
      return common::Dir{std::move(*handle), {}, true};
    }();
    if (dir) dir->path = path;
    return dir;
  }
  return common::fail(refusal("directory", path, policy));
}

ToolOutcome validate(const json& arguments, const PathPolicy& policy) {
  auto ref_dir = string_argument(arguments, "ref_dir");
  auto other_dir = string_argument(arguments, "other_dir");
  if (!ref_dir || !other_dir) return failure("error: ref_dir and other_dir required");
  for (const auto& [name, dir] : {std::pair{"ref_dir", &*ref_dir}, std::pair{"other_dir", &*other_dir}}) {
    if (auto refused = dir_refusal(name, *dir, policy, REPORT_FILES)) return failure(*refused);
  }
  auto diffs = [&] {
    if (policy.roots.empty()) return validator::compare_outputs(*ref_dir, *other_dir);
    // A directory that cannot be opened holds no report, as by path.
    const auto ref = held_dir(*ref_dir, policy, false);
    const auto other = held_dir(*other_dir, policy, false);
    return validator::compare_outputs(*ref_dir, ref ? &*ref : nullptr, *other_dir, other ? &*other : nullptr);
  }();
  if (!diffs) return failure(error_text(diffs.error()));
  ToolOutcome outcome{diffs->empty() ? "IDENTICAL" : "MISMATCH", false,
                      {{"identical", diffs->empty()}, {"differences", *diffs}}};
  for (const auto& line : *diffs) {
    outcome.text += '\n';
    outcome.text += line;
  }
  return outcome;
}

// Points descriptor 1 at standard error for its lifetime. The tiers already
// print to the console they are given; this also catches anything a device
// library prints to standard output, which would corrupt the protocol.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::fflush(stdout);
    auto saved = common::duplicate(STDOUT_FILENO, STDOUT_NAME);
    if (!saved) {
      error_ = saved.error();
      return;
    }
    saved_ = std::move(*saved);
    if (auto onto = common::duplicate_onto(STDERR_FILENO, STDOUT_FILENO, STDOUT_NAME); !onto) error_ = onto.error();
  }
  ~StdoutToStderr() {
    if (!saved_.is_open()) return;
    std::fflush(stdout);
    (void)common::duplicate_onto(saved_.fd(), STDOUT_FILENO);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

  [[nodiscard]] const std::optional<common::Error>& error() const { return error_; }

 private:
  static constexpr std::string_view STDOUT_NAME = "standard output";
  common::File saved_;  // standard output as it was, closed last
  std::optional<common::Error> error_;
};

// Reports a bench's reading through `send` (CallControl::progress) for its
// lifetime. The readers count what they read only while this is alive; a
// thread looks at the count every PROGRESS_EVERY, so the rows pay nothing.
class ProgressTicker {
 public:
  ProgressTicker(const std::function<void(std::uint64_t, std::uint64_t)>& send, std::uint64_t total)
      : send_(send), total_(total) {
    thread_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any wake;
      std::unique_lock lock(m);
      while (!wake.wait_for(lock, stop, PROGRESS_EVERY, [] { return false; }) && !stop.stop_requested()) {
        if (const std::uint64_t done = common::progress_bytes(); done != sent_) {
          sent_ = done;
          send_(done, total_);
          sent_at_ = std::chrono::steady_clock::now();
        }
      }
    });
  }
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  // Stops the thread before the call's response is sent. A notification
  // sent just before is let through first: the official TypeScript client
  // takes a notification up only after the messages that arrived with it,
  // so one that reaches it together with the response finds its request
  // answered and is reported as an error.
  ~ProgressTicker() {
    thread_ = {};
    if (sent_at_) std::this_thread::sleep_until(*sent_at_ + PROGRESS_QUIET);
  }

 private:
  static constexpr std::chrono::milliseconds PROGRESS_QUIET{50};

  common::ProgressCounting counting_;
  const std::function<void(std::uint64_t, std::uint64_t)>& send_;
  std::uint64_t total_;
  std::uint64_t sent_ = 0;
  std::optional<std::chrono::steady_clock::time_point> sent_at_;
  std::jthread thread_;  // last: it stops before the members it reads go
};

// The typed result of a finished bench: what the run did, from its report.
json bench_structured(const job::RunReport& report, const std::optional<job::InputDigests>& inputs) {
  json structured = {{"tier", report.tier},
          {"strict", report.strict},
          {"threads", report.chunks},
          {"rows", report.rows},
          {"rows_skipped", report.skipped.rows},
          {"seconds",
           {{"balances", report.balances_seconds},
            {"aggregate", report.aggregate_seconds},
            {"write", report.write_seconds}}},
          {"final_balances", report.final_balances.string()},
          {"summary_report", report.summary_report.string()}};
  if (inputs) structured["record"] = job::run_record(report, *inputs);
  return structured;
}

// The optional run settings of a bench call; a refusal text when one of them
// has the wrong type (a model that sends "true" should hear so rather than
// get a lenient run it did not ask for).
std::variant<job::RunOptions, std::string> bench_options(const json& arguments) {
  job::RunOptions options;
  if (!arguments.is_object()) return options;
  if (auto it = arguments.find("strict"); it != arguments.end()) {
    if (!it->is_boolean()) return std::string("error: strict must be a boolean");
    options.strict = it->get<bool>();
  }
  if (auto it = arguments.find("adapter"); it != arguments.end()) {
    if (!it->is_number_unsigned()) return std::string("error: adapter must be a non-negative integer");
    options.adapter = it->get<std::uint64_t>();
  }
  return options;
}

ToolOutcome bench(const json& arguments, const PathPolicy& policy, bool record, const CallControl& control) {
  auto input_dir = string_argument(arguments, "input_dir");
  auto output_dir = string_argument(arguments, "output_dir");
  const std::string backend_name = string_argument(arguments, "backend").value_or("cpu");
  if (!input_dir || !output_dir) return failure("error: input_dir and output_dir required");
  auto options = bench_options(arguments);
  if (auto* refused = std::get_if<std::string>(&options)) return failure(*refused);
  if (auto refused = dir_refusal("input_dir", *input_dir, policy, {job::BALANCES_CSV, job::TRANSACTIONS_CSV})) {
    return failure(*refused);
  }
  if (auto refused = dir_refusal("output_dir", *output_dir, policy, OUTPUT_FILES)) return failure(*refused);

  // Under allowed directories the run works in directories held open
  // beneath them from here on; otherwise it opens them by path itself.
  std::optional<job::JobDirs> held;
  if (!policy.roots.empty()) {
    auto in = held_dir(*input_dir, policy, false);
    if (!in) return failure(error_text(in.error()));
    auto out = held_dir(*output_dir, policy, true);
    if (!out) return failure(error_text(out.error()));
    held = job::JobDirs{std::make_shared<const common::Dir>(std::move(*in)), std::move(*out)};
  }
  const job::InputPath in = held ? job::InputPath(*input_dir, held->input) : job::InputPath(*input_dir);
  const common::Console console{stderr};
  StdoutToStderr guard;
  if (guard.error()) return failure(error_text(*guard.error()));
  // With `record`, the result carries the run's record, digests included,
  // as bench --summary writes it; the digests cost a second read of the
  // inputs, so a client that never sees the record does not pay for it.
  job::RunOptions run_options = std::get<job::RunOptions>(options);
  run_options.digest_reports = record;
  run_options.stop = control.stop;
  std::optional<job::InputDigester> inputs;
  if (record) inputs.emplace(in);
  std::optional<ProgressTicker> ticker;
  if (control.progress) {
    // The size comes through the held directory like every read, so a link
    // swapped in since the check cannot tell a client the size of a file
    // outside. Unknown (0) when it cannot be opened: the run reports why.
    auto file = job::open_input_file(job::input_file(in, job::TRANSACTIONS_CSV));
    auto size = file ? common::file_size(*file) : common::Result<std::uint64_t>(0);
    ticker.emplace(control.progress, size.value_or(0));
  }
  const job::Tier& tier = backend::tier_named(backend_name);
  auto report = held ? job::run_job(*held, tier, console, run_options)
                     : job::run_job(in, *output_dir, tier, console, run_options);
  ticker.reset();
  std::optional<job::InputDigests> digests;
  if (inputs) {
    auto taken = inputs->take();
    if (report && !taken) return failure(error_text(taken.error()));
    if (taken) digests = std::move(*taken);
  }
  if (!report) return failure(error_text(report.error()));
  return {"bench complete", false, bench_structured(*report, digests)};
}

}  // namespace

std::string_view protocol_name(Protocol protocol) {
  switch (protocol) {
    case Protocol::v2024_11_05: return "2024-11-05";
    case Protocol::v2025_03_26: return "2025-03-26";
    case Protocol::v2025_06_18: return "2025-06-18";
  }
  return "2024-11-05";
}

Protocol negotiate(const json& requested) {
  if (!requested.is_string()) return Protocol::v2024_11_05;
  for (Protocol p : {Protocol::v2024_11_05, Protocol::v2025_03_26, Protocol::v2025_06_18}) {
    if (requested.get_ref<const std::string&>() == protocol_name(p)) return p;
  }
  return Protocol::v2025_06_18;
}

json tool_list(Protocol protocol) {
  if (protocol == Protocol::v2024_11_05) {
    return json::array({
        {{"name", "validate"},
         {"description", "Byte-compare outputs; the validator is the only authority that marks a run proven."},
         {"inputSchema", string_schema({"other_dir", "ref_dir"}, {"ref_dir", "other_dir"})}},
        {{"name", "bench"},
         {"description", "Run the CPU or vendor-neutral GPU tier and write byte-exact outputs."},
         {"inputSchema", string_schema({"backend", "input_dir", "output_dir"}, {"input_dir", "output_dir"})}},
    });
  }
  json tools = json::array({
      {{"name", "validate"},
       {"description",
        "Byte-compare the reports final_balances.csv and summary_report.csv of two output directories; reads "
        "them and writes nothing. The validator is the only authority that marks a run proven. Answers "
        "IDENTICAL, or MISMATCH followed by one line per difference."},
       {"inputSchema", described_schema(VALIDATE_ARGUMENTS, {"ref_dir", "other_dir"})},
       {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}},
      {{"name", "bench"},
       {"description",
        "Run the batch job: read balances.csv and transactions.csv from input_dir, add the transactions up on "
        "the chosen tier, and write final_balances.csv and summary_report.csv into output_dir (created when "
        "missing), replacing the reports already there. Answers \"bench complete\"."},
       {"inputSchema", described_schema(BENCH_ARGUMENTS, {"input_dir", "output_dir"})},
       {"annotations",
        {{"readOnlyHint", false}, {"destructiveHint", true}, {"idempotentHint", true}, {"openWorldHint", false}}}},
  });
  if (protocol == Protocol::v2025_06_18) {
    tools[0]["outputSchema"] = VALIDATE_OUTPUT;
    tools[1]["outputSchema"] = BENCH_OUTPUT;
  }
  return tools;
}

common::Result<PathPolicy> path_policy(const std::vector<std::string>& allow_dirs) {
  PathPolicy policy;
  for (const auto& dir : allow_dirs) {
    std::error_code ec;
    auto root = std::filesystem::canonical(dir, ec);
    if (!ec && !std::filesystem::is_directory(root, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return common::fail("allowed directory " + common::lossy_utf8(dir) + ": " + common::os_error_text(ec.value()));
    auto handle = common::open_dir(root);
    if (!handle) return std::unexpected(handle.error());
    policy.handles.push_back(std::make_shared<const common::Dir>(std::move(*handle)));
    policy.roots.push_back(std::move(root));
  }
  return policy;
}

ToolOutcome call_tool(const json& params, const PathPolicy& policy, Protocol protocol, const CallControl& control) {
  static const json NONE;
  std::string_view name;
  const json* arguments = &NONE;
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get_ref<const std::string&>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = &*it;
  }
  // A call that runs out of memory fails alone; the server goes on.
  try {
    if (name == "validate") return validate(*arguments, policy);
    if (name == "bench") return bench(*arguments, policy, protocol == Protocol::v2025_06_18, control);
  } catch (...) {
    return failure(error_text(common::exception_error(std::current_exception())));
  }
  return failure("error: unknown tool");
}

json tool_result(const ToolOutcome& outcome, Protocol protocol) {
  json result = {{"content", json::array({{{"text", outcome.text}, {"type", "text"}}})}};
  if (outcome.is_error) result["isError"] = true;
  if (protocol == Protocol::v2025_06_18 && !outcome.structured.is_null()) result["structuredContent"] = outcome.structured;
  return result;
}

}  // namespace mcp
