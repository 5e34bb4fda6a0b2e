#!/usr/bin/env bash
# The checks of form that CI runs (npm run lint): the layout of the C++
# (scripts/format.sh --check, clang-format from Debian's packages) and the
# JavaScript under eslint.config.js (eslint, a dev dependency from npm, which
# this installs with npm install when node_modules lacks it). Runs both and
# exits with 1 if either finds something.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

status=0

echo "lint: C++ layout"
bash scripts/format.sh --check || status=1

echo "lint: JavaScript"
command -v node >/dev/null 2>&1 || { echo "lint: node is not on PATH" >&2; exit 1; }
if [ ! -f node_modules/eslint/package.json ] || [ ! -f node_modules/@eslint/js/package.json ] ||
   [ ! -f node_modules/globals/package.json ]; then
  echo "lint: installing npm dependencies"
  # --ignore-scripts: the add-on is scripts/setup.sh's to build.
  npm install --ignore-scripts --no-audit --no-fund
fi
if node node_modules/eslint/bin/eslint.js --max-warnings 0 .; then
  echo "lint: JavaScript clean"
else
  status=1
fi

[ "$status" = 0 ] && echo "lint: passed"
exit "$status"
