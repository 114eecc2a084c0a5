// File digests checked against sha256sum, at the sizes where the blocks that
// the reading thread hands to the hashing one begin, end and come round again.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/digest.h"
#include "support/support.h"

namespace {

using testing_support::run;
using testing_support::TempDir;

// Bytes that differ from block to block, so that a block hashed twice, left
// out or out of order changes the digest.
std::string varied_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x);
  }
  return bytes;
}

std::string sha256sum(const std::filesystem::path& file) {
  const auto r = run({"/usr/bin/sha256sum", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

TEST(Digest, FileDigestsEqualSha256sumAtEveryBlockBoundary) {
  if (!std::filesystem::exists("/usr/bin/sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  constexpr std::size_t B = common::DIGEST_READ_BYTES;
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"one SHA-256 block", 64},
      {"one byte short of a read", B - 1},
      {"exactly one read", B},
      {"one byte into the second read", B + 1},
      {"more reads than blocks in flight", 9 * B + 5},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "input";
    testing_support::write_file(path, varied_bytes(c.size));
    auto digest = common::digest_file(path);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(digest->size, c.size);
    EXPECT_EQ(digest->sha256, sha256sum(path));
  }
}

TEST(Digest, FailedOpenOrReadNamesThePath) {
  TempDir dir;
  const std::filesystem::path cases[] = {dir / "missing.csv", dir.path()};
  for (const auto& path : cases) {
    SCOPED_TRACE(path.string());
    auto digest = common::digest_file(path);
    ASSERT_FALSE(digest);
    EXPECT_NE(common::render(digest.error()).find(path.string()), std::string::npos) << common::render(digest.error());
  }
}

}  // namespace
