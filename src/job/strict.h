// Strict input: the checks that refuse malformed rows instead of reading them
// by the lenient rules, and the messages that name the file, the line and the
// offending text. Everything here runs on the error path or once per file,
// never per row: the per-row work is the fault flag of the digit rule
// (csv_reader.h) and a test of the kind byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace job {

// The per-account totals the device tiers keep in 32-bit counters.
enum class DeviceTotal { deposits, withdrawals, counts };

// The error of a device run in which `which` of account slot `slot` passed
// 2^32 (its counter wrapped), e.g. "account slot 7: deposits pass 2^32 cents
// on the device".
[[nodiscard]] common::Error device_overflow_error(DeviceTotal which, std::uint64_t slot);

// `text` as it appears inside an error message: in double quotes, cut to
// FIELD_TEXT_BYTES bytes with "..." after a cut, and every byte outside
// printable ASCII (and the quote and backslash) written as \xHH, \" or \\,
// so a message never carries control bytes or invalid UTF-8 to a terminal.
inline constexpr std::size_t FIELD_TEXT_BYTES = 40;
[[nodiscard]] std::string quoted_field(std::string_view text);

}  // namespace job
