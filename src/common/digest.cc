#include "common/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "common/file.h"
#include "common/shared_library.h"

namespace common {

namespace {

// Large enough that a read costs little beside the hashing of its bytes,
// small enough to stay in the cache while it is hashed.
constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;

EVP_MD_CTX* context_of(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// OpenSSL's digest functions, loaded on first use: a run that keeps no
// record maps no library for it, so the program starts in as little
// address space as before.
struct Crypto {
  SharedLibrary library;
  EVP_MD_CTX* (*EVP_MD_CTX_new)() = nullptr;
  void (*EVP_MD_CTX_free)(EVP_MD_CTX*) = nullptr;
  const EVP_MD* (*EVP_sha256)() = nullptr;
  int (*EVP_DigestInit_ex)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*EVP_DigestUpdate)(EVP_MD_CTX*, const void*, size_t) = nullptr;
  int (*EVP_DigestFinal_ex)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
};

Result<Crypto> load_crypto() {
  auto library = SharedLibrary::open("libcrypto.so.3", SharedLibrary::Lifetime::process);
  if (!library) return std::unexpected(library.error().wrap("cannot load the SHA-256 library"));
  Crypto c;
  c.library = std::move(*library);
  FunctionBinder bind(c.library, "OpenSSL library");
  bind("EVP_MD_CTX_new", c.EVP_MD_CTX_new)("EVP_MD_CTX_free", c.EVP_MD_CTX_free)("EVP_sha256", c.EVP_sha256)(
      "EVP_DigestInit_ex", c.EVP_DigestInit_ex)("EVP_DigestUpdate", c.EVP_DigestUpdate)("EVP_DigestFinal_ex",
                                                                                        c.EVP_DigestFinal_ex);
  if (auto bound = bind.result(); !bound) return std::unexpected(bound.error());
  return c;
}

// Loaded once per process; thread-safe.
const Result<Crypto>& crypto() {
  static const Result<Crypto> loaded = load_crypto();
  return loaded;
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * std::size_t{length});
  for (unsigned i = 0; i < length; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 15];
  }
  return text;
}

}  // namespace

// Only a context made through a loaded library exists to be freed.
void Sha256::Free::operator()(void* context) const { crypto()->EVP_MD_CTX_free(context_of(context)); }

Result<Sha256> Sha256::start() {
  const auto& c = crypto();
  if (!c) return std::unexpected(c.error());
  EVP_MD_CTX* context = c->EVP_MD_CTX_new();
  if (context == nullptr) return fail("cannot start a SHA-256 digest: out of memory");
  Sha256 digest(context);
  if (c->EVP_DigestInit_ex(context, c->EVP_sha256(), nullptr) != 1) return fail("cannot start a SHA-256 digest");
  return digest;
}

void Sha256::update(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  if (!context_ || crypto()->EVP_DigestUpdate(context_of(context_.get()), bytes.data(), bytes.size()) != 1) failed_ = true;
  size_ += bytes.size();
}

Result<FileDigest> Sha256::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned length = 0;
  const bool made = !failed_ && context_ && crypto()->EVP_DigestFinal_ex(context_of(context_.get()), bytes.data(), &length) == 1;
  context_.reset();
  if (!made) return fail("cannot compute a SHA-256 digest");
  return FileDigest{size_, hex(bytes.data(), length)};
}

Result<FileDigest> digest_file(const std::filesystem::path& path) {
  auto file = open_input(path);
  if (!file) return std::unexpected(file.error());
  return digest_file(*file);
}

Result<FileDigest> digest_file(const File& file) {
  // One pass from start to end: the kernel may read ahead further.
  (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto digest = Sha256::start();
  if (!digest) return std::unexpected(digest.error());
  std::vector<char> block(READ_BLOCK);
  for (;;) {
    auto got = read_full(file, block.data(), block.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    digest->update({block.data(), *got});
  }
  return digest->finish();
}

}  // namespace common
