// UTF-8 validity, the lossy replacement shown for paths, and the Unicode
// white-space rule.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, ValidUpToFindsTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::size_t expected;
  };
  const Case cases[] = {
      {"abc", std::string::npos},
      {"\xc3\xa9", std::string::npos},
      {"\xf0\x9f\x98\x80", std::string::npos},
      {"ab\xff", 2},
      {"a\xc3", 1},
      {"\xc0\xaf", 0},          // overlong
      {"\xe0\x80\x80", 0},      // overlong
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"x\xe2\x82", 1},         // truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(common::utf8_valid_up_to(c.bytes), c.expected);
  }
}

TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xff\xfe", R + R},
      // The start of a sequence that breaks off is one replacement.
      {"x\xe2\x82y", "x" + R + "y"},
      {"\xf0\x9f\x98", R},
      {"end\xc3", "end" + R},
      {"\xe2\x82\xe2\x82\xac", R + "\xe2\x82\xac"},
      // Bytes that start no sequence, or whose second byte is out of range
      // (overlong, surrogate, past U+10FFFF), are replaced one by one.
      {"\xc0\xaf\x80\x80", R + R + R + R},
      {"\xed\xa0\x80", R + R + R},
      {"\xf4\x90\x80\x80z", R + R + R + R + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(common::lossy_utf8(c.bytes), c.expected);
    EXPECT_TRUE(common::is_utf8(common::lossy_utf8(c.bytes)));
  }
}

TEST(TrimWhiteSpace, RemovesEveryUnicodeWhiteSpaceCharacterAtBothEnds) {
  // Each White_Space character, UTF-8 encoded, must be removed from either end.
  const char* white[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                         "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                         "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* w : white) {
    SCOPED_TRACE(testing::PrintToString(std::string(w)));
    const std::string s = std::string(w) + "x" + w + w;
    EXPECT_EQ(common::trim_white_space(s), "x");
    EXPECT_TRUE(common::is_blank(std::string(w) + w));
  }
  // Near neighbours that are not White_Space stay.
  const char* kept[] = {"\x08", "\x0E", "\xC2\xA1", "\xE2\x80\x8B" /* U+200B */, "\xE2\x80\xB0",
                        "\xE2\x81\xA0" /* U+2060 */, "\xE3\x80\x81", "\xEF\xBB\xBF" /* BOM */, "\xC2"};
  for (const char* k : kept) {
    SCOPED_TRACE(testing::PrintToString(std::string(k)));
    const std::string s = std::string(k) + "x" + k;
    EXPECT_EQ(common::trim_white_space(s), s);
    EXPECT_FALSE(common::is_blank(k));
  }
  EXPECT_EQ(common::trim_white_space("a b"), "a b");
  EXPECT_TRUE(common::is_blank(""));
}

}  // namespace
