#!/usr/bin/env bash
# Runs tallyvex-stages as bench/bench.sh does, on tiny inputs: it must
# print one line per kernel level the processor has, report the rows after
# the header line, and fail clearly on a directory without the file or on
# bad arguments.
#
#   stages_test.sh STAGES GEN WORK_DIR
set -euo pipefail
stages="$1" gen="$2" work="$3"
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The levels this processor runs, from the flags the kernel reports (it
# hides the wide registers' flags when it does not save them).
flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
has() { case " ${flags#*:} " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
expected="portable"
if has avx2 && has bmi2; then
  expected="$expected avx2"
  has avx512bw && expected="$expected avx512bw"
fi

# A generated set, and a hand-written one whose lines take every path of
# the loop: short lines, ids and amounts past 8 digits, a quoted field,
# CRLF, a kind of several bytes, too few fields, an account past the
# others and a last line without its LF.
"$gen" "$work/gen" --accounts 40 --rows 700 --seed 5 > /dev/null
mkdir -p "$work/mixed"
{
  printf 'account_id,amount_cents,type\n'
  for i in $(seq 30); do printf '%d,%d,D\n' "$((i % 7))" "$((i * 37))"; done
  printf '000000004,5,W\n1,123456789,D\n"2",17,W\n3,18,W\r\n4,19,Deposit\n5,20\n9,1,D\n'
  for i in $(seq 30); do printf '%d,%d,W\r\n' "$((i % 5))" "$i"; done
  printf '6,7,D'
} > "$work/mixed/transactions.csv"

for set in gen mixed; do
  file="$work/$set/transactions.csv"
  status=0
  "$stages" "$work/$set" --rounds 1 > "$work/$set.out" 2> "$work/$set.err" || status=$?
  if [ "$status" != 0 ]; then
    fail "$set: exit $status ($(cat "$work/$set.err"))"
    continue
  fi
  levels=$(awk '$NF == "ns/row" {print $1}' "$work/$set.out" | tr '\n' ' ')
  [ "${levels% }" = "$expected" ] || fail "$set: levels '${levels% }', expected '$expected'"
  # Every line after the header is a row; the mixed set's last has no LF.
  lines=$(($(wc -l < "$file") - 1))
  [ "$(tail -c1 "$file")" = "" ] || lines=$((lines + 1))
  rows=$(sed -n 's/^.*, \([0-9]*\) rows,.*$/\1/p' "$work/$set.out")
  [ "$rows" = "$lines" ] || fail "$set: $rows rows reported, the file has $lines after its header"
  grep -q '^checksum [0-9a-f]\{16\}, rows added [0-9]*$' "$work/$set.out" || fail "$set: no checksum line"
done

# Refusals: a missing file names it; bad arguments print the usage.
status=0
"$stages" "$work/missing" > /dev/null 2> "$work/missing.err" || status=$?
[ "$status" = 1 ] || fail "missing directory: exit $status, expected 1"
grep -q "^Error: $work/missing/transactions.csv: No such file or directory" "$work/missing.err" ||
  fail "missing directory: '$(cat "$work/missing.err")'"
for args in "" "$work/gen --rounds 0" "$work/gen --rounds x" "$work/gen --rounds" "$work/gen --depth 1"; do
  status=0
  # shellcheck disable=SC2086
  "$stages" $args > /dev/null 2> "$work/usage.err" || status=$?
  [ "$status" = 2 ] && grep -q '^usage: tallyvex-stages DIR' "$work/usage.err" ||
    fail "arguments '$args': exit $status, '$(cat "$work/usage.err")'"
done

[ "$failures" = 0 ] || exit 1
echo "stages tool: all checks passed (levels: $expected)"
