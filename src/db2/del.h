// The pieces of a DEL record: field splitting and DECIMAL scaling. They
// allocate nothing per call once their reusable buffers have grown, and
// report failures as small codes so the caller, which knows the row and the
// column, builds the message only when one is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace db2 {

// The longest DEL record read, its line feed included (a carriage return
// before it counts too). A longer one fails the import with "row {n}: record
// longer than 1048576 bytes", so a file without line breaks costs bounded
// memory instead of all of it.
inline constexpr std::size_t MAX_RECORD_BYTES = std::size_t{1} << 20;

enum class SplitFault : std::uint8_t { none, unterminated_quote, text_after_quote };

struct SplitResult {
  SplitFault fault = SplitFault::none;
  std::size_t column = 0;  // 1-based field number of the fault
};

// Splits one DEL line (without its line feed; a carriage return before the
// line feed already removed) into `fields`, which is cleared first. Quoted
// fields come back unquoted and untrimmed, unquoted fields trimmed of
// White_Space. Views point into `line` or into `scratch`, which holds the
// text of quoted fields with doubled quotes; both must outlive the views and
// `scratch` must not be touched until the views are dropped.
[[nodiscard]] SplitResult split_line(std::string_view line, std::vector<std::string_view>& fields,
                                     std::string& scratch);

// "unterminated quoted field at column {}" and its sibling.
[[nodiscard]] std::string split_message(SplitResult r);

// A field that reads as NULL: empty or exactly "?".
[[nodiscard]] inline bool is_null_field(std::string_view field) {
  return field.empty() || (field.size() == 1 && field[0] == '?');
}

enum class DecimalFault : std::uint8_t { none, empty, invalid, too_many_fraction_digits, overflow };

struct Decimal {
  DecimalFault fault = DecimalFault::none;
  std::int64_t value = 0;
};

// Reads a DECIMAL field as an integer scaled by 10^scale, without rounding:
// White_Space around it, one optional sign, digits with at most one full
// stop, no more than `scale` fraction digits, magnitude at most 2^63-1.
[[nodiscard]] Decimal parse_decimal(std::string_view field, std::uint32_t scale);

// The message of a failed parse_decimal for `field` (as split, untrimmed).
[[nodiscard]] std::string decimal_message(DecimalFault fault, std::string_view field, std::uint32_t scale);

}  // namespace db2
