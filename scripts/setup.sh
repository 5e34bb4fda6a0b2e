#!/usr/bin/env bash
# Sets up a checkout so that the demo and the tests run: the system packages,
# the npm dependencies, the Node add-on (build/Release/addon.node) and the
# C++ tree (build-cpp/: the core library, render-job and the unit tests).
# Safe to run again: each step does only what is out of date.
#
#   scripts/setup.sh               everything
#   scripts/setup.sh --addon-only  only the add-on, built from source (what
#                                  `npm install` runs when no prebuilt binary
#                                  loads); installs no system packages
#
# Nothing here downloads Node headers: the add-on is built against the
# headers of the node that runs this script (or those npm_config_nodedir names).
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

# Whether a header is in one of the folders a compiler searches.
have_header() {
  local dir
  local IFS=:
  for dir in ${CPATH:-} ${CPLUS_INCLUDE_PATH:-} /usr/local/include /usr/include /opt/homebrew/include /opt/local/include; do
    [ -n "$dir" ] && [ -e "$dir/$1" ] && return 0
  done
  return 1
}

# What a build from source needs: Debian package, a header or a command that
# shows it is there, and the same need in words for other systems.
packages=() probes=() needs=()
need() { packages+=("$1"); probes+=("$2"); needs+=("$3"); }
need nlohmann-json3-dev header:nlohmann/json.hpp \
  "the nlohmann/json headers, 3.11 or later (Fedora: json-devel; Homebrew: nlohmann-json)"
# node-gyp runs on python3 and make.
cxx=${CXX:-g++}
need g++ "command:${cxx%% *}" \
  "a C++17 compiler: g++ 9 or later, or clang 10 or later (Fedora: gcc-c++; macOS: the Xcode command-line tools)"
need make command:make "make"
need python3 command:python3 "python3"
if [ "$addon_only" = 0 ]; then
  need libgtest-dev header:gtest/gtest.h "GoogleTest, for the C++ tests (Fedora: gtest-devel; Homebrew: googletest)"
  need cmake command:cmake "CMake 3.16 or later, for the C++ tree"
fi
# Optional: without it the add-on builds all the same and fastPng uses
# LodePNG's own deflate.
optional_package=libdeflate-dev

missing=() missing_needs=()
for i in "${!packages[@]}"; do
  probe=${probes[$i]}
  case $probe in
    header:*) have_header "${probe#header:}" && continue ;;
    command:*) command -v "${probe#command:}" >/dev/null 2>&1 && continue ;;
  esac
  missing+=("${packages[$i]}")
  missing_needs+=("${needs[$i]}")
done
have_header libdeflate.h || optional_missing=$optional_package

if [ "${#missing[@]}" -gt 0 ] || { [ "$addon_only" = 0 ] && [ -n "${optional_missing:-}" ]; }; then
  wanted=("${missing[@]}" ${optional_missing:+"$optional_missing"})
  if [ "$(id -u)" = 0 ] && [ "$addon_only" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing ${wanted[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${wanted[@]}"
  elif [ "${#missing[@]}" -gt 0 ] && command -v apt-get >/dev/null 2>&1; then
    {
      echo "setup: missing system packages: ${wanted[*]}"
      echo "setup: install them with:"
      echo
      echo "    sudo apt-get install -y ${wanted[*]}"
      echo
      echo "setup: then run this command again."
    } >&2
    exit 1
  elif [ "${#missing[@]}" -gt 0 ]; then
    {
      echo "setup: building laser-preview from source needs, and this system lacks:"
      for n in "${missing_needs[@]}"; do echo "  - $n"; done
      [ -n "${optional_missing:-}" ] &&
        echo "  - optional: libdeflate (Fedora: libdeflate-devel; Homebrew: libdeflate), for a faster fastPng"
      echo "setup: install them with your system's package manager, then run this command again."
    } >&2
    exit 1
  fi
fi
if [ -n "${optional_missing:-}" ] && ! have_header libdeflate.h; then
  say "libdeflate is not installed: fastPng will use LodePNG's own deflate (same pixels, slower)"
fi

# --- npm dependencies --------------------------------------------------------

command -v node >/dev/null 2>&1 || die "node is not on PATH (Node.js 20 or later is needed)"

if [ "$addon_only" = 0 ]; then
  if [ ! -d node_modules/nan ] || [ ! -d node_modules/typescript ] ||
     [ ! -d node_modules/lodepng ] ||
     [ package.json -nt node_modules ] || { [ -f package-lock.json ] && [ package-lock.json -nt node_modules ]; }; then
    say "installing npm dependencies"
    # --ignore-scripts: the add-on is built below, against the local headers;
    # and the lodepng package only brings LodePNG's source, its own binding
    # is never built.
    npm install --ignore-scripts --no-audit --no-fund
    touch node_modules
  fi
fi
# nan sits in the package's own node_modules in a checkout, and beside the
# package when it is installed as a dependency.
node -e 'require.resolve("nan")' 2>/dev/null || die "the npm package nan is missing; run 'npm install' first"

# --- the Node add-on ---------------------------------------------------------

# The prefix of the running node holds include/node with its headers.
nodedir=${npm_config_nodedir:-$(node -p 'require("path").dirname(require("path").dirname(process.execPath))')}
[ -f "$nodedir/include/node/node.h" ] ||
  die "no Node headers at $nodedir/include/node (install the headers of node $(node -v), or name their prefix in npm_config_nodedir)"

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
   [ scripts/native-deps.js -nt build/Makefile ] ||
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
