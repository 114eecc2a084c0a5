// Inputs whose per-account totals or single amounts pass 2^32: every tier
// must write the cpu tier's reports for them, or end with its error.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct WideCase {
  const char* name;
  std::string transactions;  // data rows, after the header
};

// Four account slots, with opening balances that keep the ending balances
// apart from the totals.
inline const std::string WIDE_BALANCES = "id,bal\n0,0\n1,5\n2,-3\n3,100\n";

inline std::vector<WideCase> wide_cases() {
  std::string near_2_63;
  for (int i = 0; i < 3; ++i) near_2_63 += "3,9223372036854775807,D\n";
  return {
      {"one account past 2^32 in deposits", "0,3000000000,D\n1,7,W\n0,3000000000,D\n"},
      {"one account past 2^32 in withdrawals", "1,4294967295,W\n0,1,D\n1,1,W\n1,2500000000,W\n"},
      {"one row of 5,000,000,000", "2,5000000000,D\n3,5000000000,W\n2,1,W\n"},
      {"an amount of exactly 2^32 and one of 2^32 - 1", "1,4294967296,D\n1,4294967295,D\n"},
      // Strict runs refuse the total past 2^63; the default mode wraps in 64 bits.
      {"amounts whose sum passes 2^64", near_2_63 + "0,1,W\n"},
  };
}

}  // namespace testing_support
