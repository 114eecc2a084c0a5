// Helpers shared by the test suites: scratch directories, small files and
// running the real executable as a user would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <filesystem>

#include "common/console.h"
#include "common/error.h"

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

// Runs `argv[0]` with the given arguments, standard input from `input`, and
// `env` added to (or replacing in) the current environment.
[[nodiscard]] RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
                            const std::map<std::string, std::string>& env = {});

// Writes balances.csv and transactions.csv into `dir` (created if missing).
void write_job(const std::filesystem::path& dir, const std::string& balances, const std::string& transactions);

// Generates a well-formed job input with the project's generator.
void generate_job(const std::filesystem::path& dir, unsigned accounts, unsigned rows, unsigned seed,
                  unsigned max_amount = 99999);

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

// A tier run with its console lines captured through a temporary stream.
struct TierRun {
  common::Result<void> result;
  std::string console;
};
[[nodiscard]] TierRun capture_console(const std::function<common::Result<void>(const common::Console&)>& tier);

}  // namespace testing_support
