// The driver stand-in's controls, for the CUDA tier's tests; the generic
// helpers (scratch directories, files, processes, console captures) are in
// support/support.h.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "standin/control.h"
#include "support/support.h"

namespace cuda_test {

namespace fs = std::filesystem;
using testing_support::CapturedConsole;
using testing_support::generate_job;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The stand-in, opened by the test as well so that its controls can be
// looked up; it is the same library instance the tier uses.
class Standin {
 public:
  Standin() : handle_(dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) return;
    configure_ = reinterpret_cast<standin_configure_fn>(dlsym(handle_, "standin_configure"));
    log_ = reinterpret_cast<standin_log_fn>(dlsym(handle_, "standin_log"));
    leaks_ = reinterpret_cast<standin_leaks_fn>(dlsym(handle_, "standin_leaks"));
    set_hook_ = reinterpret_cast<standin_hook_fn>(dlsym(handle_, "standin_set_hook"));
  }
  ~Standin() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Empty when the stand-in is usable, else why not.
  std::string problem() const {
    if (handle_ == nullptr) return std::string("libcuda.so.1 is not the stand-in on LD_LIBRARY_PATH: ") + dlerror();
    if (configure_ == nullptr || log_ == nullptr || leaks_ == nullptr || set_hook_ == nullptr) {
      return "libcuda.so.1 is not the stand-in";
    }
    return {};
  }
  void configure(const std::string& fail_list = "", bool pools = true) const {
    configure_(fail_list.c_str(), pools ? 1 : 0);
  }
  std::string log() const { return log_(); }
  // See standin_hook_fn; null removes the hook.
  void set_hook(void (*hook)(const char* function)) const { set_hook_(hook); }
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
  // The row count of each launch: the kernel's sixth parameter (b).
  std::vector<std::uint64_t> launched_rows() const {
    std::vector<std::uint64_t> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("  params=", 0) != 0) continue;
      std::istringstream fields(line.substr(9));
      std::string field;
      for (int i = 0; i < 6 && std::getline(fields, field, ','); ++i) {
      }
      out.push_back(std::stoull(field, nullptr, 16));
    }
    return out;
  }

 private:
  void* handle_;
  standin_configure_fn configure_ = nullptr;
  standin_log_fn log_ = nullptr;
  standin_leaks_fn leaks_ = nullptr;
  standin_hook_fn set_hook_ = nullptr;
};

}  // namespace cuda_test
