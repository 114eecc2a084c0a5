// SHA-256 digests of files and of bytes as they stream out, from OpenSSL's
// EVP interface (which uses the processor's SHA instructions where it has
// them), loaded at run time on the first digest (libcrypto.so.3). Without
// it a digest is the error "cannot load the SHA-256 library".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

namespace common {

// A file's size and the lower-case hex text of its SHA-256 digest.
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};

// A SHA-256 digest fed piece by piece. Move-only; one owner.
class Sha256 {
 public:
  // A digest of no bytes yet, or the library's error.
  [[nodiscard]] static Result<Sha256> start();

  // Adds `bytes`; counts them. A failure is kept and returned by finish().
  void update(std::string_view bytes);
  // The digest of every byte added and their count. Ends the digest: later
  // calls of update() or finish() are errors.
  [[nodiscard]] Result<FileDigest> finish();

 private:
  struct Free {
    void operator()(void* context) const;
  };
  explicit Sha256(void* context) : context_(context) {}
  std::unique_ptr<void, Free> context_;
  std::uint64_t size_ = 0;
  bool failed_ = false;
};

// digest_file reads its file in blocks of this size.
inline constexpr std::size_t DIGEST_READ_BYTES = std::size_t{1} << 20;

// Reads `path` from start to end and returns its size and digest. The reads
// run on a thread of their own beside the hashing, or on the calling thread
// when no thread can start. Errors name the path.
[[nodiscard]] Result<FileDigest> digest_file(const std::filesystem::path& path);
// The same for a file already open, read from its current position on.
[[nodiscard]] Result<FileDigest> digest_file(const File& file);

}  // namespace common
