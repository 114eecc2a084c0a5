#include "job/strict.h"

namespace job {

common::Error device_overflow_error(DeviceTotal which, std::uint64_t slot) {
  std::string what;
  switch (which) {
    case DeviceTotal::deposits:
      what = "deposits pass 2^32 cents";
      break;
    case DeviceTotal::withdrawals:
      what = "withdrawals pass 2^32 cents";
      break;
    case DeviceTotal::counts:
      what = "transaction count passes 2^32";
      break;
  }
  std::string message = "account slot ";
  message += std::to_string(slot);
  message += ": ";
  message += what;
  message += " on the device";
  return {message, {}};
}

std::string quoted_field(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const bool cut = text.size() > FIELD_TEXT_BYTES;
  if (cut) text = text.substr(0, FIELD_TEXT_BYTES);
  std::string out = "\"";
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b >= 0x7F) {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    } else {
      out += ch;
    }
  }
  out += cut ? "\"..." : "\"";
  return out;
}

}  // namespace job
