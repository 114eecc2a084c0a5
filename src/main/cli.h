// The command definition of tallyvex-core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"

namespace cli {

inline constexpr const char* NAME = "tallyvex-core";
inline constexpr const char* VERSION = common::VERSION;

// Exit statuses of the process.
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILED = 1;  // a command's error, or validate found differences
inline constexpr int STATUS_USAGE = 2;   // the command line itself is wrong

enum class Cmd { validate, bench, mcp, db2_import };

// The parsed command line.
struct Cli {
  Cmd cmd = Cmd::bench;
  std::string ref_dir, other_dir;                 // validate
  std::string input_dir, output_dir;              // bench
  std::string backend = "cpu";                    // bench
  std::uint64_t adapter = 0;                      // bench
  bool strict = false;                            // bench
  std::size_t threads = 0;                        // bench: 0 when not given (the job's own rule)
  std::string summary;                            // bench, validate: the run's record (none when empty)
  std::vector<std::string> allow_dirs;            // mcp
  std::string schema, del, out;                   // db2 import
};

// What the command line asks for instead of a command: help, the version or
// a usage error. The caller prints `text` as it is (it ends with a line
// feed) and exits with `status`.
struct Stop {
  std::string text;
  bool to_stderr = false;
  int status = STATUS_OK;
};

// Which program the command line belongs to: tallyvex-core offers every
// command; the MPI program offers `bench` alone, defined by the same code.
struct Program {
  const char* name = NAME;
  bool bench_only = false;
};

// The command tree as plain data, for what is generated from the command
// definition (the shell completions). What an option's value is decides how
// a shell completes it.
enum class ValueKind {
  none,       // a flag
  directory,  // a path to a directory
  file,       // a path to a file
  choice,     // one of `choices`
  command,    // the name of a command (`help COMMAND`)
  text,       // anything else (a number, say)
};

struct OptionInfo {
  std::vector<std::string> names;  // "-h", "--help"; empty for a positional
  std::string value_name;          // "INPUT_DIR"; empty for a flag
  std::string description;
  ValueKind kind = ValueKind::none;
  std::vector<std::string> choices;
  bool repeatable = false;
};

struct CommandInfo {
  std::string name;
  std::string description;
  std::vector<OptionInfo> options;      // in the order help lists them
  std::vector<OptionInfo> positionals;  // in the order they are given
  std::vector<CommandInfo> subcommands;
};

// The backend names --backend offers (every other name runs the cpu tier).
inline const std::vector<std::string> BACKENDS{"cpu", "gpu", "cuda"};

// The command tree of `program`, built by the same code that parses.
[[nodiscard]] CommandInfo command_tree(const Program& program = {});

// Parses argv. Never prints and never ends the process.
[[nodiscard]] std::expected<Cli, Stop> parse(int argc, char** argv, const Program& program = {});

// Accepts an optional '+' and decimal digits up to 2^64 - 1.
[[nodiscard]] bool parse_adapter(const std::string& text, std::uint64_t& out);

// The most threads --threads takes: each thread of the single process holds
// tables of every account, and a count past any machine's cores only costs
// memory.
inline constexpr std::size_t MAX_THREADS = 1024;

// Accepts what parse_adapter does, from 1 to MAX_THREADS.
[[nodiscard]] bool parse_threads(const std::string& text, std::size_t& out);

// The thread count bench was given, as the job takes it: none when the
// command line left it to the job.
[[nodiscard]] inline std::optional<std::size_t> chosen_threads(const Cli& c) {
  return c.threads != 0 ? std::optional(c.threads) : std::nullopt;
}

// The candidate closest to `typed` by edit distance (insertions, deletions,
// substitutions and swaps of neighbours), when it is close enough to be a
// likely typo: at most one edit for words of up to four letters, two
// otherwise. Empty when none is.
[[nodiscard]] std::string closest(std::string_view typed, const std::vector<std::string>& candidates);

// What both executables do first: descriptors 0-2 open, so that no file the
// run opens takes one of them; SIGPIPE ignored, so that a closed pipe
// surfaces as a failed write instead of ending the process; and the outputs'
// temporaries removed on an interrupting signal, so that an interrupted run
// leaves its outputs as they were.
void prepare_process();

}  // namespace cli
