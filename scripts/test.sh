#!/usr/bin/env bash
# What `npm test` runs: the setup, the type checks of the declarations, the
# C++ tests (ctest) and the Node tests (node --test).
#
#   npm test                                     everything
#   npm test -- --test-name-pattern=crop         node:test options, given to the
#                                                Node tests ahead of their files
#   npm test -- tests/node/cli.test.js           those Node test files instead of all
#   LASER_PREVIEW_CTEST_ARGS='-R Tokenizer' npm test
#                                                ctest options, for the C++ tests
#
# A filter that selects no test in one of the two suites leaves the other as
# it is: ctest and node --test both pass when they select nothing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

node_args=() files=()
for arg in "$@"; do
  # A test file is named by its path; everything else is an option (or an
  # option's value) for node --test.
  case $arg in
    -*) node_args+=("$arg") ;;
    *.js | *.mjs | *.cjs) if [ -f "$arg" ]; then files+=("$arg"); else node_args+=("$arg"); fi ;;
    *) node_args+=("$arg") ;;
  esac
done
[ "${#files[@]}" -gt 0 ] || files=(tests/node/*.test.js)

# Word-split on purpose: LASER_PREVIEW_CTEST_ARGS holds several options.
# shellcheck disable=SC2206
ctest_args=(${LASER_PREVIEW_CTEST_ARGS:-})

bash scripts/setup.sh
tsc -p tests/types
ctest --test-dir build-cpp -j"$(getconf _NPROCESSORS_ONLN)" --output-on-failure ${ctest_args[@]+"${ctest_args[@]}"}
node --test --test-timeout=180000 ${node_args[@]+"${node_args[@]}"} "${files[@]}"
