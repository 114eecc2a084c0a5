// Malformed transaction rows, shared by the suites that run strict input
// through the CPU tier and through the device tiers' batch stream.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Twelve account slots, 0 to 11.
inline const std::string STRICT_BALANCES = "id,bal\n0,0\n1,500\n2,300\n3,0\n4,7\n5,5\n6,0\n7,0\n8,0\n9,0\n10,1\n11,0\n";

struct StrictCase {
  const char* name;
  std::string row;           // the malformed row, without its line feed
  std::string fault;         // the strict error after "transactions.csv line {n}: "
  std::string lenient_row;   // what the lenient rules read it as; empty: the row is skipped
  std::string lenient_fault; // or the lenient run's error after "transactions.csv line {n}: "
};

inline std::vector<StrictCase> strict_cases() {
  return {
      {"extra column", "1,5,D,x", "expected 3 fields like the first data row, found 4: \"1,5,D,x\"", "", ""},
      {"missing column", "1,5", "expected 3 fields like the first data row, found 2: \"1,5\"", "", ""},
      {"invalid utf-8", "1,5,D\xff", "field 3 is not valid UTF-8: \"D\\xff\"", "", ""},
      {"empty account id", ",5,D", "account id is empty", "0,5,D", ""},
      {"account id with a non-digit", ":,5,D", "account id \":\" is not a string of digits 0-9", "10,5,D", ""},
      {"account id past 63 bits", "9223372036854775808,5,D",
       "account id \"9223372036854775808\" does not fit in 63 bits", "",
       "account 9223372036854775808 is out of range (balances.csv has 12 account slots)"},
      {"empty amount", "1,,D", "amount is empty", "1,0,D", ""},
      {"amount with a point", "1,12.50,D", "amount \"12.50\" is not a string of digits 0-9", "1,37450,D", ""},
      {"negative amount", "2,-5,W", "amount \"-5\" is not a string of digits 0-9", "2,2535,W", ""},
      {"amount past 64 bits", "1,18446744073709551621,D", "amount \"18446744073709551621\" does not fit in 63 bits",
       "1,5,D", ""},
      {"quoted amount with a letter", "\"1\",\"5x\",D", "amount \"5x\" is not a string of digits 0-9", "1,122,D", ""},
      {"long kind", "1,5,X" + std::string(50, 'x'),
       "kind \"X" + std::string(39, 'x') + "\"... does not start with D or W", "1,5,W", ""},
      {"kind X", "1,5,X", "kind \"X\" does not start with D or W", "1,5,W", ""},
      {"lower-case kind", "1,5,deposit", "kind \"deposit\" does not start with D or W", "1,5,W", ""},
      {"kind with a control byte, crlf", "1,5,\x01\r", "kind \"\\x01\" does not start with D or W", "1,5,W", ""},
      {"empty kind", "1,5,", "empty transaction type", "", "empty transaction type"},
      {"account without a slot", "12,5,D", "account 12 is out of range (balances.csv has 12 account slots)", "",
       "account 12 is out of range (balances.csv has 12 account slots)"},
  };
}

// Where a case's row goes: in the first chunk (line 3) or near the end of
// the file, past every chunk boundary but the last of 4 chunks (line 34).
inline int strict_case_line(bool late) { return late ? 34 : 3; }

// A transactions.csv of good rows with `row` on strict_case_line(late).
inline std::string strict_transactions(const std::string& row, bool late) {
  std::string t = "acct,amt,kind\n1,100,D\n";
  if (!late) t += row + "\n";
  for (int i = 0; i < 31; ++i) t += std::to_string(i % 12) + "," + std::to_string(i * 7) + (i % 3 ? ",W\n" : ",D\n");
  if (late) t += row + "\n";
  t += "3,9,W\n4,1,D\n";
  return t;
}

}  // namespace testing_support
