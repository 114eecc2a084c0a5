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

// A transactions.csv of four fields per row, with `row` in the middle of the
// file: `row`'s first line is long enough that, with 2 chunks, the second
// chunk begins just past its first line break.
inline std::string quoted_break_transactions(const std::string& row) {
  std::string t = "a,b,c,d\n";
  for (int i = 0; i < 20; ++i) t += "1,5,D,x\n";
  t += row + "\n";
  for (int i = 0; i < 13; ++i) t += "2,5,W,y\n";
  return t;
}

// Whole inputs that strict runs refuse, with the same message for any chunk
// count; `transactions_only`: the fault lies in transactions.csv alone and
// needs no account tables to be found.
struct StrictFileCase {
  const char* name;
  std::string balances;
  std::string transactions;
  std::string message;
  bool transactions_only;
};

inline std::vector<StrictFileCase> strict_file_cases() {
  const std::string bal = "id,bal\n0,0\n1,0\n2,0\n3,0\n";
  const std::string txn = "acct,amt,kind\n1,5,D\n";
  const std::string max = "9223372036854775807";
  const std::string long_text(60, 'a');
  return {
      {"balances without a header", "1,500\n2,300\n", txn,
       "balances.csv line 1: \"1,500\" looks like an opening balance, but the first line is skipped as the header",
       false},
      {"balances without a header, negative balance", "0,-5\n1,5\n", txn,
       "balances.csv line 1: \"0,-5\" looks like an opening balance, but the first line is skipped as the header",
       false},
      {"balances without a header behind a byte order mark", "\xEF\xBB\xBF" "1,500\n2,300\n", txn,
       "balances.csv line 1: \"\\xef\\xbb\\xbf1,500\" looks like an opening balance, but the first line is "
       "skipped as the header",
       false},
      {"transactions without a header behind a byte order mark", bal, "\xEF\xBB\xBF" "1,5,D\n1,6,D\n",
       "transactions.csv line 1: \"\\xef\\xbb\\xbf1,5,D\" looks like a transaction, but the first line is "
       "skipped as the header",
       true},
      {"a header ending inside quotes", bal, "\"h\n1\",5,D\n1,5,D\n",
       "transactions.csv line 1: the first line ends inside a quoted field, but it is skipped as the header up to "
       "its first line feed",
       true},
      {"a line feed inside a quoted amount", bal, txn + "1,\"5\n\",D\n2,5,W\n",
       "transactions.csv line 3: field 2 holds a line break inside quotes: \"1,\\\"5\"", true},
      {"a carriage return inside a quoted kind", bal, txn + "1,5,\"D\r\"\n",
       "transactions.csv line 3: field 3 holds a line break inside quotes: \"1,5,\\\"D\"", true},
      {"a quoted line feed where the chunks meet", bal, quoted_break_transactions("1,5,D,\"" + long_text + "\nb\""),
       "transactions.csv line 22: field 4 holds a line break inside quotes: \"1,5,D,\\\"" +
           long_text.substr(0, 33) + "\"...",
       true},
      {"a quoted line feed that never closes", bal, txn + "1,5,D\n2,\"7\n3,5,D\n",
       "transactions.csv line 4: field 2 holds a line break inside quotes: \"2,\\\"7\"", true},
      {"deposits past 2^63 - 1", bal, txn + "1," + max + ",D\n1,1,D\n",
       "account slot 1: deposits pass 2^63 cents", false},
      {"withdrawals past 2^63 - 1", bal, txn + "2," + max + ",W\n3,1,D\n2,1,W\n",
       "account slot 2: withdrawals pass 2^63 cents", false},
      {"deposits that wrap back to 0", bal, txn + "3," + max + ",D\n3," + max + ",D\n3,2,D\n",
       "account slot 3: deposits pass 2^63 cents", false},
      {"ending balance past 2^63 - 1", "id,bal\n0," + max + "\n", "h\n0,1,D\n",
       "account slot 0: ending balance does not fit in 64 bits", false},
      {"ending balance below -2^63", "id,bal\n0,0\n1,-" + max + "\n", "h\n1,2,W\n",
       "account slot 1: ending balance does not fit in 64 bits", false},
      {"deposits of the totals row", bal, txn + "1,4611686018427387904,D\n2,4611686018427387903,D\n",
       "totals row: deposits pass 2^63 cents", false},
      {"amounts that reach 2^64 with every account fitting", bal,
       "h\n1," + max + ",D\n2," + max + ",W\n3,2,D\n",
       "totals row: deposits pass 2^63 cents", false},
      {"ending balance of the totals row", "id,bal\n0," + max + "\n1,1\n", "h\n1,0,W\n",
       "totals row: ending balance does not fit in 64 bits", false},
  };
}

}  // namespace testing_support
