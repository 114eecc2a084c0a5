// A shared library opened at run time, and its functions looked up by name
// into a table of function pointers.
//
// The device tiers reach their drivers this way instead of linking them, so
// the program starts on machines without the driver and a stand-in library
// can take the driver's place in tests.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"

namespace common {

// A dlopen handle, closed on destruction; an empty library owns nothing.
// Everything obtained from the library must be gone before it is destroyed.
class SharedLibrary {
 public:
  enum class Lifetime {
    // dlclose unmaps the library when the last handle to it goes.
    until_closed,
    // The library stays mapped until the process ends, whatever dlclose
    // says: for drivers that start threads or keep process-wide state that
    // must not outlive their code, and that a later job in the same process
    // (the MCP server) then finds ready.
    process,
  };

  SharedLibrary() = default;
  SharedLibrary(SharedLibrary&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), path_(std::move(o.path_)) {}
  SharedLibrary& operator=(SharedLibrary&& o) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Opens `path` (a bare name goes through the system loader's search) with
  // its symbols kept local, so they cannot collide with libraries the driver
  // loads itself. The error is the loader's reason, which names the file.
  [[nodiscard]] static Result<SharedLibrary> open(const std::string& path, Lifetime lifetime);

  [[nodiscard]] void* get() const { return handle_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
};

// Fills a table of function pointers from a library, one entry per call:
//
//   FunctionBinder bind(library, "CUDA driver library");
//   bind("cuInit", api.cuInit)("cuDeviceGet", api.cuDeviceGet);
//   if (auto r = bind.result(); !r) ...
//
// After the first name that is missing, later calls change nothing, and
// result() names that function.
class FunctionBinder {
 public:
  // `kind` names the library in the error, e.g. "WebGPU library".
  FunctionBinder(const SharedLibrary& library, std::string kind) : library_(library), kind_(std::move(kind)) {}

  template <class Fn>
  FunctionBinder& operator()(const char* name, Fn*& slot) {
    if (missing_.empty()) {
      // dlsym hands out an object pointer; POSIX guarantees that a function
      // address survives the round trip.
      if (void* sym = lookup(name)) slot = reinterpret_cast<Fn*>(sym);
    }
    return *this;
  }

  // "the {kind} {path} has no function {name}".
  [[nodiscard]] Result<void> result() const;

 private:
  void* lookup(const char* name);
  const SharedLibrary& library_;
  std::string kind_;
  std::string missing_;
};

}  // namespace common
