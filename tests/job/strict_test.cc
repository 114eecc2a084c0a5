#include "job/strict.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DeviceOverflowError, NamesTheTotalAndTheSlot) {
  struct Case {
    job::DeviceTotal which;
    std::uint64_t slot;
    const char* message;
  };
  const Case cases[] = {
      {job::DeviceTotal::deposits, 0, "account slot 0: deposits pass 2^32 cents on the device"},
      {job::DeviceTotal::withdrawals, 7, "account slot 7: withdrawals pass 2^32 cents on the device"},
      {job::DeviceTotal::counts, 4294967294, "account slot 4294967294: transaction count passes 2^32 on the device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(job::device_overflow_error(c.which, c.slot).message, c.message);
  }
}

TEST(QuotedField, EscapesAndShortens) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"12a", "\"12a\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"tab\there\r\n", "\"tab\\x09here\\x0d\\x0a\""},
      {"\xc3\xa9\xff", "\"\\xc3\\xa9\\xff\""},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {std::string(job::FIELD_TEXT_BYTES, '9'), "\"" + std::string(job::FIELD_TEXT_BYTES, '9') + "\""},
      {std::string(job::FIELD_TEXT_BYTES + 1, '9'), "\"" + std::string(job::FIELD_TEXT_BYTES, '9') + "\"..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(job::quoted_field(c.text), c.quoted);
  }
}

}  // namespace
