// The one writer of the two reports, used by every tier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace job {

inline constexpr std::string_view FINAL_BALANCES_CSV = "final_balances.csv";
inline constexpr std::string_view SUMMARY_REPORT_CSV = "summary_report.csv";

// The per-account totals a tier hands to the writer; all spans have length N.
struct AccountTables {
  std::span<const std::int64_t> opening_balances;
  std::span<const std::int64_t> deposits;
  std::span<const std::int64_t> withdrawals;
  std::span<const std::int64_t> counts;
};

// Writes final_balances.csv and summary_report.csv into `output_dir` (which
// must exist), replacing both. `before_close` runs once every row and the
// totals row are in the write buffers, before the final flush and close, so a
// tier can print its timing line there. Returns the first error, including a
// failed final flush or close.
[[nodiscard]] common::Result<void> write_outputs(const std::filesystem::path& output_dir,
                                                 const AccountTables& tables,
                                                 const std::function<void()>& before_close = {});

}  // namespace job
