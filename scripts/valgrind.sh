#!/usr/bin/env bash
# Valgrind's memcheck over the add-on: a leaked block or an invalid read or
# write whose stack passes through addon.node fails the run. Node and V8 keep
# blocks of their own until exit; only records that name the add-on count.
#
#   scripts/valgrind.sh               the calls of scripts/valgrind-calls.js
#                                     (each path of a call; about a minute)
#   scripts/valgrind.sh --node-tests  every node test under valgrind, child
#                                     processes included (slow: an hour or more;
#                                     not run by CI)
#
# Installs valgrind from Debian's packages when it is missing and this runs as
# root. Logs go to build-valgrind/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/clang-tools.sh

mode=calls
case "${1:-}" in
  "") ;;
  --node-tests) mode=node-tests ;;
  *) echo "usage: scripts/valgrind.sh [--node-tests]" >&2; exit 2 ;;
esac

command -v valgrind >/dev/null 2>&1 || install_or_explain valgrind valgrind
[ -f build/Release/addon.node ] || bash scripts/setup.sh --addon-only

logs=build-valgrind
rm -rf "$logs"
mkdir -p "$logs"
flags=(--leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=none
       --num-callers=40 --log-file="$logs/memcheck.%p.log")

echo "valgrind: $mode under memcheck (logs in $logs/)"
start=$SECONDS
if [ "$mode" = calls ]; then
  valgrind "${flags[@]}" node scripts/valgrind-calls.js >"$logs/stdout.txt" 2>"$logs/stderr.txt"
else
  # Under memcheck a test runs tens of times slower: half an hour for each
  # test, an hour for each file.
  LASER_PREVIEW_TEST_TIMEOUT=1800000 valgrind "${flags[@]}" --trace-children=yes node --test --test-timeout=3600000 tests/node/*.test.js >"$logs/stdout.txt" 2>"$logs/stderr.txt" ||
    { tail -n 30 "$logs/stdout.txt"; echo "valgrind: the node tests failed under valgrind" >&2; exit 1; }
fi

# A frame of ours: the add-on file, or one of our source files when it was
# built with debug information.
files=$(cd src && ls *.cc | sed 's/\./\\./' | paste -sd'|')
ours="addon\\.node|[(](${files}):[0-9]+[)]"
# One record is a block of lines from "==PID== <kind>" to the next blank one.
found=0
for log in "$logs"/memcheck.*.log; do
  if OURS="$ours" awk '
    /^==[0-9]+== [^ ]/ { rec = $0 "\n"; inrec = 1; next }
    inrec && /^==[0-9]+== *$/ { if (rec ~ ENVIRON["OURS"] && rec ~ /(lost in|Invalid|uninitialised|Mismatched|overlap|free)/) { printf "%s\n", rec; bad = 1 } inrec = 0; next }
    inrec { rec = rec $0 "\n" }
    END { exit bad ? 0 : 1 }' "$log"; then
    found=1
    echo "valgrind: ^ in $log" >&2
  fi
done
echo "valgrind: $(ls "$logs"/memcheck.*.log | wc -l) processes checked in $((SECONDS - start)) s"
if [ "$found" = 1 ]; then
  echo "valgrind: memory errors or leaks in the add-on" >&2
  exit 1
fi
echo "valgrind: no leak or memory error in the add-on"
