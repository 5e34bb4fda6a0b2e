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
# The add-on is built against the headers of the node that runs this script
# (fetched from the npm registry when its prefix lacks them), unless npm's
# settings name another runtime (see "the Node add-on" below).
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
     [ package.json -nt node_modules ] || { [ -f package-lock.json ] && [ package-lock.json -nt node_modules ]; }; then
    say "installing npm dependencies"
    # --ignore-scripts: the add-on is built below, against the local headers.
    npm install --ignore-scripts --no-audit --no-fund
    touch node_modules
  fi
fi
# nan sits in the package's own node_modules in a checkout, and beside the
# package when it is installed as a dependency.
node -e 'require.resolve("nan")' 2>/dev/null || die "the npm package nan is missing; run 'npm install' first"

# LodePNG's two source files, from the lodepng package's tarball in the cache
# (fetched once; a packed tarball carries them in deps/lodepng instead).
node scripts/native-deps.js lodepng >/dev/null || die "LodePNG's source is missing"

# --- the Node add-on ---------------------------------------------------------

# The headers the add-on is built against: those of the node that runs this
# script, so that the build loads in it. Its own prefix when that holds
# include/node, else npm_config_nodedir when it holds the headers of this very
# release, else that release's headers from the npm registry (into the cache
# of scripts/node-lines.sh). npm's nodedir setting for another release is not
# taken: a build for another runtime is asked for by naming it, with
# npm_config_runtime (e.g. electron) or an npm_config_target other than this
# node's version, and then npm's settings are handed to node-gyp as they are.
running=$(node -p 'process.versions.node')
# The release whose headers are in the prefix $1, or nothing.
headers_release() {
  local file=$1/include/node/node_version.h
  [ -f "$file" ] || return 0
  awk '/^#define NODE_(MAJOR|MINOR|PATCH)_VERSION /{ v = v (v == "" ? "" : ".") $3 } END { print v }' "$file"
}
runtime=${npm_config_runtime:-node}
target=${npm_config_target:-}
nodedir=
gyp_target=() gyp_env=(env)
if [ "$runtime" != node ] || { [ -n "$target" ] && [ "${target#v}" != "$running" ]; }; then
  built_for="$runtime ${target:-(node-gyp default target)}"
  say "building for $built_for, as npm_config_runtime and npm_config_target name it${npm_config_nodedir:+ (headers: $npm_config_nodedir)}"
else
  own=$(node -p 'require("path").dirname(require("path").dirname(process.execPath))')
  if [ -f "$own/include/node/node.h" ]; then
    nodedir=$own
  elif [ -n "${npm_config_nodedir:-}" ] && [ "$(headers_release "$npm_config_nodedir")" = "$running" ]; then
    nodedir=$npm_config_nodedir
  else
    nodedir=$(bash scripts/node-lines.sh prefix "$running") ||
      die "no headers of node $running: $own has no include/node and the npm registry's node-$(node -p 'process.platform + "-" + process.arch')@$running could not be fetched"
  fi
  if [ -n "${npm_config_nodedir:-}" ] && [ "$npm_config_nodedir" != "$nodedir" ]; then
    say "npm's nodedir $npm_config_nodedir (node $(headers_release "$npm_config_nodedir")) is not the running node's, and is not used: the add-on is built for node $running (to build for another runtime, name it with npm_config_runtime and npm_config_target)"
  fi
  gyp_target=(--nodedir="$nodedir" --target="$running" --runtime=node)
  # node-gyp takes npm's settings from the environment over its command line.
  for name in nodedir target runtime disturl dist_url; do
    upper=$(echo "$name" | tr '[:lower:]' '[:upper:]')
    gyp_env+=(-u "npm_config_$name" -u "NPM_CONFIG_$upper")
  done
  built_for="node $running"
fi
[ -z "$nodedir" ] || [ -f "$nodedir/include/node/node.h" ] || die "no Node headers at $nodedir/include/node"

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

gyp_flags=("${gyp_target[@]}" --jobs="$(nproc)")
# What the add-on is built for, kept beside the build: a change of it
# reconfigures, and the install names it when the build does not load.
stamp="$built_for ${nodedir:-${npm_config_nodedir:-}} ${npm_config_disturl:-}"
if [ ! -f build/Makefile ] || [ ! -f build/config.gypi ] || [ binding.gyp -nt build/Makefile ] || [ sources.txt -nt build/Makefile ] ||
   [ scripts/native-deps.js -nt build/Makefile ] ||
   [ "$(cat build/built-for.txt 2>/dev/null)" != "$stamp" ] || [ "$(addon_werror)" != "$werror" ]; then
  say "configuring the add-on for $built_for${nodedir:+ (headers in $nodedir/include/node)}"
  rm -f build/built-for.txt
  "${gyp_env[@]}" node "$gyp" configure "${gyp_flags[@]}" --loglevel=warn
  echo "$stamp" >build/built-for.txt
fi
say "building the add-on"
"${gyp_env[@]}" node "$gyp" build "${gyp_flags[@]}" --loglevel=warn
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
