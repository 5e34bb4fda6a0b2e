#!/usr/bin/env bash
# Sets up a checkout so that the demo and the tests run: the system packages,
# the npm dependencies, the Node add-on (build/Release/addon.node) and the
# C++ tree (build-cpp/: the core library, render-job and the unit tests).
# Safe to run again: each step does only what is out of date.
#
#   scripts/setup.sh               everything
#   scripts/setup.sh --addon-only  only the add-on (what `npm install` runs);
#                                  installs no system packages
#
# Nothing here downloads Node headers: the add-on is built against the
# headers of the node that runs this script.
#
# LASER_PREVIEW_WERROR=1 (set by .ci/run) builds the project's own code with
# warnings as errors; a change of it reconfigures both builds.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

addon_only=0
case "${1:-}" in
  "") ;;
  --addon-only) addon_only=1 ;;
  *) echo "usage: scripts/setup.sh [--addon-only]" >&2; exit 2 ;;
esac

say() { echo "setup: $*"; }
die() { echo "setup: error: $*" >&2; exit 1; }

# --- system packages ---------------------------------------------------------

# Debian package -> a file that shows it is installed.
packages=(nlohmann-json3-dev liblodepng-dev libdeflate-dev)
probes=(/usr/include/nlohmann/json.hpp /usr/include/lodepng.h /usr/include/libdeflate.h)
if [ "$addon_only" = 0 ]; then
  packages+=(libgtest-dev cmake)
  probes+=(/usr/include/gtest/gtest.h cmake)
fi
# node-gyp runs on python3 and make.
packages+=(g++ make python3)
probes+=(g++ make python3)

missing=()
for i in "${!packages[@]}"; do
  probe=${probes[$i]}
  if [[ $probe == /* ]]; then
    [ -e "$probe" ] || missing+=("${packages[$i]}")
  else
    command -v "$probe" >/dev/null 2>&1 || missing+=("${packages[$i]}")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && [ "$addon_only" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
  else
    {
      echo "setup: missing system packages: ${missing[*]}"
      echo "setup: install them with:"
      echo
      echo "    sudo apt-get install -y ${missing[*]}"
      echo
      echo "setup: then run this command again."
    } >&2
    exit 1
  fi
fi

# --- npm dependencies --------------------------------------------------------

command -v node >/dev/null 2>&1 || die "node is not on PATH (Node.js 20 or later is needed)"

if [ "$addon_only" = 0 ]; then
  if [ ! -d node_modules/nan ] || [ ! -d node_modules/typescript ] || [ package.json -nt node_modules ] ||
     { [ -f package-lock.json ] && [ package-lock.json -nt node_modules ]; }; then
    say "installing npm dependencies"
    # --ignore-scripts: the add-on is built below, against the local headers.
    npm install --ignore-scripts --no-audit --no-fund
    touch node_modules
  fi
fi
[ -d node_modules/nan ] || die "node_modules/nan is missing; run 'npm install' first"

# --- the Node add-on ---------------------------------------------------------

# The prefix of the running node holds include/node with its headers.
nodedir=$(node -p 'require("path").dirname(require("path").dirname(process.execPath))')
[ -f "$nodedir/include/node/node.h" ] ||
  die "no Node headers at $nodedir/include/node (install the headers of node $(node -v))"

# npm's own node-gyp: npm names it when it runs this script, else it sits in
# npm's folder.
gyp=${npm_config_node_gyp:-}
if [ -z "$gyp" ] || [ ! -f "$gyp" ]; then
  gyp="$(npm root -g)/npm/node_modules/node-gyp/bin/node-gyp.js"
fi
if [ ! -f "$gyp" ]; then
  npm_js=$(node -p 'try { require.resolve("npm/package.json", { paths: [require("path").dirname(process.execPath) + "/../lib/node_modules"] }) } catch (e) { "" }')
  [ -n "$npm_js" ] && gyp="$(dirname "$npm_js")/node_modules/node-gyp/bin/node-gyp.js"
fi
[ -f "$gyp" ] || die "node-gyp not found (it comes with npm)"

werror=0
[ "${LASER_PREVIEW_WERROR:-0}" = 1 ] && werror=1
# Whether the add-on's Makefile was made with warnings as errors.
addon_werror() { grep -q -- '-Werror' build/addon.target.mk 2>/dev/null && echo 1 || echo 0; }

gyp_flags=(--nodedir="$nodedir" --jobs="$(nproc)")
if [ ! -f build/Makefile ] || [ ! -f build/config.gypi ] || [ binding.gyp -nt build/Makefile ] || [ sources.txt -nt build/Makefile ] ||
   ! grep -qF "\"nodedir\": \"$nodedir\"," build/config.gypi || [ "$(addon_werror)" != "$werror" ]; then
  say "configuring the add-on (node $(node -v), headers in $nodedir/include/node)"
  node "$gyp" configure "${gyp_flags[@]}" --loglevel=warn
fi
say "building the add-on"
node "$gyp" build "${gyp_flags[@]}" --loglevel=warn
[ -f build/Release/addon.node ] || die "the add-on build left no build/Release/addon.node"

[ "$addon_only" = 1 ] && exit 0

# --- the C++ tree ------------------------------------------------------------

cmake_werror=$([ "$werror" = 1 ] && echo ON || echo OFF)
if [ ! -f build-cpp/CMakeCache.txt ] ||
   ! grep -qx "LASER_PREVIEW_WERROR:BOOL=$cmake_werror" build-cpp/CMakeCache.txt; then
  say "configuring build-cpp"
  cmake -S . -B build-cpp -DCMAKE_BUILD_TYPE=Release -DLASER_PREVIEW_WERROR="$cmake_werror" >/dev/null
fi
say "building build-cpp"
cmake --build build-cpp -j"$(nproc)"
