// Helpers shared by the test suites: scratch directories, small files,
// environment and console captures, and starting processes (the real
// executable as a user would, or any other program).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <filesystem>

#include "common/console.h"
#include "common/error.h"
#include "common/file.h"

namespace testing_support {

// A fresh directory under the system temp dir, removed when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Where one of a started process's standard streams goes.
enum class Stream {
  file,         // standard input: RunOptions::input from a file; output: captured through a file
  pipe,         // standard input: the input through a pipe, closed after it; output: captured
                // through a pipe
  broken_pipe,  // output only: a pipe whose read end is closed before the process starts
  null,         // /dev/null
  closed,       // no descriptor at all, as after `>&-` in a shell
};

// A resource limit (RLIMIT_*) set, soft and hard, in the process before it
// starts.
struct Limit {
  int resource = 0;
  std::uint64_t value = 0;
};

struct RunOptions {
  std::string input;
  std::map<std::string, std::string> env;  // added to, or replacing in, the test's environment
  std::vector<std::string> unset_env;      // removed from it
  std::filesystem::path cwd;               // empty: the test's own working directory
  Stream in = Stream::file;
  Stream out = Stream::file;
  Stream err = Stream::file;
  std::vector<Limit> limits;
  // Runs in the child just before the program replaces it: only
  // async-signal-safe calls belong here.
  std::function<void()> before_exec;
};

// The exit status of `pid` once it ends: its exit code, or 128 + the signal
// that ended it.
[[nodiscard]] int wait_status(pid_t pid);

// A program started from `argv` (argv[0] is its path; no PATH search) with
// SIGINT, SIGTERM and SIGHUP at their defaults, as a user's shell starts it
// whatever the test runner ignores. A process still running when the object
// goes away is killed and reaped.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const RunOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether the process has not ended yet (it is reaped if it has).
  [[nodiscard]] bool running();
  // Feeds the input, collects the outputs and waits for the end.
  RunResult finish();
  // Hands the process to the caller, who must reap it (wait_status);
  // only for one whose outputs are not captured.
  [[nodiscard]] pid_t release();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<TempDir> io_;  // where the captured files are, when any is
  common::File in_, out_, err_;  // the test's ends of the pipes
  std::string input_;
  bool out_file_ = false, err_file_ = false;
};

// Runs `argv` to its end with `options`.
[[nodiscard]] RunResult run(const std::vector<std::string>& argv, const RunOptions& options);

// Runs `argv[0]` with the given arguments, standard input from `input`, and
// `env` added to (or replacing in) the current environment.
[[nodiscard]] RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
                            const std::map<std::string, std::string>& env = {});

// Writes balances.csv and transactions.csv into `dir` (created if missing).
void write_job(const std::filesystem::path& dir, const std::string& balances, const std::string& transactions);

// Generates a well-formed job input with the project's generator.
void generate_job(const std::filesystem::path& dir, std::uint64_t accounts, std::uint64_t rows, std::uint64_t seed,
                  std::uint64_t max_amount = 99999);

// While it lives, writes of this process past `bytes` into any file fail
// with EFBIG ("File too large"), as past a quota: RLIMIT_FSIZE with SIGXFSZ
// ignored. Both are restored on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t old_soft_ = 0;
  void (*old_handler_)(int) = nullptr;
};

// Sets an environment variable for the life of the object, then removes it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// A console stream whose lines can be read back.
class CapturedConsole {
 public:
  CapturedConsole();
  ~CapturedConsole();
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;
  [[nodiscard]] std::FILE* stream() const { return file_; }
  [[nodiscard]] std::string text() const;

 private:
  std::FILE* file_;
};

// A tier run with its console lines captured through a temporary stream.
struct TierRun {
  common::Result<void> result;
  std::string console;
};
[[nodiscard]] TierRun capture_console(const std::function<common::Result<void>(const common::Console&)>& tier);

// The entries of the run path (DT_RUNPATH, or DT_RPATH) in the dynamic
// section of the ELF file `exe`, as readelf shows them; empty entries kept.
[[nodiscard]] std::vector<std::string> run_path_entries(const std::filesystem::path& exe);

}  // namespace testing_support
