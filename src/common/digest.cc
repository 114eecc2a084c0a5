#include "common/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "common/queue.h"
#include "common/shared_library.h"

namespace common {

namespace {

// Large enough that a read costs little beside the hashing of its bytes,
// small enough to stay in the cache while it is hashed.
constexpr std::size_t READ_BLOCK = DIGEST_READ_BYTES;
// Blocks in flight between the reading thread and the hashing one: enough
// that neither waits on the other's every block, few enough to stay small.
constexpr std::size_t BLOCKS_IN_FLIGHT = 4;

// A block read from the file: its bytes, or the read's failure. An empty
// block ends the file.
struct ReadBlock {
  std::vector<char> bytes;
  Result<std::size_t> got = 0;
};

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

namespace {

// Reads `file` block by block into the free blocks and passes each on, up
// to and including the empty block at its end or the failed read.
void read_blocks(const File& file, BoundedQueue<ReadBlock>& spare, BoundedQueue<ReadBlock>& filled) {
  while (auto block = spare.receive()) {
    block->got = read_full(file, block->bytes.data(), block->bytes.size());
    const bool last = !block->got || *block->got == 0;
    if (!filled.send(*block) || last) break;
  }
  filled.close_sending();
}

// Reads and hashes on the calling thread: where no thread can start.
Result<FileDigest> digest_here(const File& file, Sha256 digest) {
  std::vector<char> block(READ_BLOCK);
  for (;;) {
    auto got = read_full(file, block.data(), block.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    digest.update({block.data(), *got});
  }
  return digest.finish();
}

}  // namespace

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
  // The copy out of the page cache costs a third of the hashing (on 1.48 GB:
  // 0.3 s beside 0.9 s). On a thread of its own it runs beside the hashing,
  // and no one thread carries both: a run that digests its inputs while it
  // parses them ends sooner when its longest thread is shorter. (Mapping
  // the file instead doubles the hashing's time on 4 KiB pages.)
  BoundedQueue<ReadBlock> spare(BLOCKS_IN_FLIGHT);
  BoundedQueue<ReadBlock> filled(BLOCKS_IN_FLIGHT);
  for (std::size_t i = 0; i < BLOCKS_IN_FLIGHT; ++i) {
    ReadBlock block{std::vector<char>(READ_BLOCK)};
    (void)spare.send(block);
  }
  auto reader = try_thread([&] { read_blocks(file, spare, filled); });
  if (!reader) return digest_here(file, std::move(*digest));
  std::optional<Error> failure;
  while (auto block = filled.receive()) {
    if (!block->got) {
      failure = block->got.error();
      break;
    }
    if (*block->got == 0) break;
    digest->update({block->bytes.data(), *block->got});
    (void)spare.send(*block);
  }
  spare.close_sending();
  reader->join();
  if (failure) return std::unexpected(std::move(*failure));
  return digest->finish();
}

}  // namespace common
