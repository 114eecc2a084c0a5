// Helpers shared by the CUDA tier's tests: scratch directories, generated
// inputs, a console that can be read back, and the driver stand-in's
// controls.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "standin/control.h"

namespace cuda_test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "tallyvex-cuda-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Writes an input directory with the data generator.
inline void generate(const fs::path& dir, std::uint64_t accounts, std::uint64_t rows, std::uint64_t seed) {
  const std::string cmd = std::string(TALLYVEX_GEN) + " " + dir.string() + " --accounts " +
                          std::to_string(accounts) + " --rows " + std::to_string(rows) + " --seed " +
                          std::to_string(seed) + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A console stream whose lines can be read back.
class CapturedConsole {
 public:
  CapturedConsole() : file_(std::tmpfile()) {}
  ~CapturedConsole() { std::fclose(file_); }
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;
  std::FILE* stream() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// Sets an environment variable for the life of the object, then removes it.
// The stand-in reads its device description from the environment at every
// configure().
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// The stand-in, opened by the test as well so that its controls can be
// looked up; it is the same library instance the tier uses.
class Standin {
 public:
  Standin() : handle_(dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) return;
    configure_ = reinterpret_cast<standin_configure_fn>(dlsym(handle_, "standin_configure"));
    log_ = reinterpret_cast<standin_log_fn>(dlsym(handle_, "standin_log"));
    leaks_ = reinterpret_cast<standin_leaks_fn>(dlsym(handle_, "standin_leaks"));
  }
  ~Standin() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Empty when the stand-in is usable, else why not.
  std::string problem() const {
    if (handle_ == nullptr) return std::string("libcuda.so.1 is not the stand-in on LD_LIBRARY_PATH: ") + dlerror();
    if (configure_ == nullptr || log_ == nullptr || leaks_ == nullptr) return "libcuda.so.1 is not the stand-in";
    return {};
  }
  void configure(const std::string& fail_list = "", bool pools = true) const {
    configure_(fail_list.c_str(), pools ? 1 : 0);
  }
  std::string log() const { return log_(); }
  long leaks() const { return leaks_(); }
  // Fails the test when the last release of the context found device memory
  // or modules left behind (-1: no context was released since configure).
  void expect_no_leaks() const {
    const long n = leaks();
    EXPECT_TRUE(n == 0 || n == -1) << n << " device objects leaked\n" << log();
  }

  // The log lines that start with `function` followed by a blank or the end.
  std::vector<std::string> calls(const std::string& function) const {
    std::vector<std::string> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(function, 0) == 0 && (line.size() == function.size() || line[function.size()] == ' ')) {
        out.push_back(line);
      }
    }
    return out;
  }
  // The row count (last parameter) of every launch, in launch order.
  std::vector<std::uint64_t> launched_rows() const {
    std::vector<std::uint64_t> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.rfind(',');
      if (line.rfind("  params=", 0) == 0 && at != std::string::npos) {
        out.push_back(std::stoull(line.substr(at + 1), nullptr, 16));
      }
    }
    return out;
  }

 private:
  void* handle_;
  standin_configure_fn configure_ = nullptr;
  standin_log_fn log_ = nullptr;
  standin_leaks_fn leaks_ = nullptr;
};

}  // namespace cuda_test
