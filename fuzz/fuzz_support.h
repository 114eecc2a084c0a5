// Scratch files for fuzz targets whose code under test reads from disk.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

// A directory in shared memory where available (much faster than disk for
// the many tiny files a fuzzing run writes), removed when destroyed.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/tallyvex-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream f(path_ / name, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) std::abort();
  }

 private:
  std::filesystem::path path_;
};

// One scratch directory for the whole run, rewritten per input: creating and
// removing a directory for every input costs more than the code under test.
inline const ScratchDir& shared_dir() {
  static const ScratchDir dir;
  return dir;
}

class ScratchFile {
 public:
  explicit ScratchFile(const std::string& content) { shared_dir().write("f.csv", content); }
  [[nodiscard]] std::string path() const { return (shared_dir().path() / "f.csv").string(); }
};

}  // namespace fuzz
