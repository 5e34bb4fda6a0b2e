#!/usr/bin/env bash
# The checks of form that CI runs (npm run lint): the layout of the C++
# (scripts/format.sh --check, clang-format from Debian's packages), the
# include graph of src/ (scripts/include-graph.js: no circle of includes, so
# none runs back up) and the JavaScript under eslint.config.js (eslint, a dev
# dependency from npm, which this installs with npm install when
# node_modules lacks it). Runs all three and exits with 1 if one finds
# something.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

status=0

echo "lint: C++ layout"
bash scripts/format.sh --check || status=1

command -v node >/dev/null 2>&1 || { echo "lint: node is not on PATH" >&2; exit 1; }

echo "lint: include graph"
if node scripts/include-graph.js --quiet; then
  echo "lint: no circle of includes"
else
  status=1
fi

echo "lint: JavaScript"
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
