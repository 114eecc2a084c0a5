/*
 * Pins the exact text that the JSON writer produces, byte for byte. Numbers are checked twice: a
 * fixed table settles the layout, and random bit patterns show that no precision is lost. Strings
 * and objects go through to_json_text, which must give the same bytes for equal values.
 */
#include "mcp/json_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

namespace {

struct DoubleCase {
  double value;
  const char* text;
};

// Plain notation holds from 1e-5 up to below 1e16, with ".0" added to whole numbers; 1e-6 and 1e16
// already take an exponent. Digits are the fewest that read back: 1234567890123456.7 is stored as
// ...456.75, so one decimal is enough.
constexpr DoubleCase DOUBLE_CASES[] = {
    {1.0, "1.0"},
    {-1.0, "-1.0"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {0.5, "0.5"},
    {0.1, "0.1"},
    {0.3, "0.3"},
    {100.0, "100.0"},
    {12.25, "12.25"},
    {1e15, "1000000000000000.0"},
    {1234567890123456.7, "1234567890123456.8"},
    {1e16, "1e16"},
    {1e20, "1e20"},
    {18446744073709551616.0, "1.8446744073709552e19"},
    {-9223372036854775808.0 * 2, "-1.8446744073709552e19"},
    {0.0025, "0.0025"},
    {1e-5, "0.00001"},
    {1.5e-5, "0.000015"},
    {1e-6, "1e-6"},
    {1.25e-7, "1.25e-7"},
    {5e-324, "5e-324"},
    {1.7976931348623157e308, "1.7976931348623157e308"},
};

TEST(AppendDouble, LaysOutShortestDigits) {
  for (const auto& c : DOUBLE_CASES) {
    SCOPED_TRACE(c.text);
    std::string out;
    mcp::append_double(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(AppendDouble, ReadsBackToTheSameDouble) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    // Random bits can form infinities and NaNs, which JSON numbers cannot express.
    if (!std::isfinite(d)) continue;
    std::string out;
    mcp::append_double(out, d);
    double back = 0;
    auto r = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(r.ptr, out.data() + out.size()) << out;
    // Comparing bits tells -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << out;
  }
}

struct StringCase {
  std::string value;
  std::string text;
};

TEST(AppendJson, EscapesStringsByTheProtocolRules) {
  // The explicit length 4 keeps the leading NUL in the string. Each invalid byte becomes U+FFFD,
  // written as ef bf bd.
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 (from an error message naming a raw path).
      {"a\xff" "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mcp::to_json_text(nlohmann::json(c.value)), c.text);
  }
}

TEST(AppendJson, WritesCompactSortedObjects) {
  nlohmann::json v = {{"z", 1}, {"a", {{"y", nullptr}, {"b", true}}}, {"\xc3\xa9", false}, {"B", nlohmann::json::array({3, "x", -1})}};
  // Both limits need exact integer output, since a double would round the first to
  // 18446744073709551616.
  v["m"] = std::numeric_limits<std::uint64_t>::max();
  v["n"] = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(mcp::to_json_text(v),
            "{\"B\":[3,\"x\",-1],\"a\":{\"b\":true,\"y\":null},\"m\":18446744073709551615,"
            "\"n\":-9223372036854775808,\"z\":1,\"\xc3\xa9\":false}");
}

}  // namespace
