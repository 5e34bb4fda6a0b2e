#!/usr/bin/env bash
# The add-on on every maintained Node line. Each line's node comes with its
# headers from the npm registry (the node-<platform>-<arch> packages) into a
# cache outside the checkout; the add-on is built against that line's own
# include/node, never against headers fetched from elsewhere.
#
#   scripts/node-lines.sh prebuild  prebuilds/<platform>-<arch>/: one binary per line
#                                   (what `npm run prebuild` runs)
#   scripts/node-lines.sh test      prebuild, then the whole Node test suite on
#                                   each line, loading that line's prebuilt binary
#                                   (test-only: the tests without the prebuild)
#   scripts/node-lines.sh prefix V  the folder of node V (bin/node, include/node),
#                                   fetched when it is not in the cache
#   scripts/node-lines.sh lines     the releases, one a line
#
# LASER_PREVIEW_NODE_LINES overrides the releases below; LASER_PREVIEW_CACHE
# the cache folder (default ~/.cache/laser-preview).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# One release per line: 20 (the oldest still in use), 22 and 24 (long-term)
# and 26 (current). Pinned, so that a binary is built from known headers.
lines=(${LASER_PREVIEW_NODE_LINES:-20.20.2 22.24.0 24.24.0 26.15.1})
cache=${LASER_PREVIEW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/laser-preview}
platform=$(node -p 'process.platform')
arch=$(node -p 'process.arch')
# Builds share the machine: four compile jobs at most.
export JOBS=${JOBS:-4}

say() { echo "node-lines: $*"; }
die() { echo "node-lines: error: $*" >&2; exit 1; }

# The prefix of node $1: the running node when it is that release and has its
# headers, else the registry's package, fetched once into the cache.
node_prefix() {
  local version=$1 own dir tmp
  own=$(node -p 'require("path").dirname(require("path").dirname(process.execPath))')
  if [ "$(node -p 'process.versions.node')" = "$version" ] && [ -f "$own/include/node/node.h" ]; then
    echo "$own"
    return
  fi
  dir=$cache/node-$version
  if [ ! -x "$dir/bin/node" ] || [ ! -f "$dir/include/node/node.h" ]; then
    say "fetching node $version (node-$platform-$arch@$version) into $dir" >&2
    mkdir -p "$cache"
    tmp=$(mktemp -d "$cache/fetch-XXXXXX")
    (cd "$tmp" && npm pack "node-$platform-$arch@$version" --silent >/dev/null) ||
      { rm -rf "$tmp"; die "npm could not fetch node-$platform-$arch@$version"; }
    tar -xzf "$tmp"/*.tgz -C "$tmp"
    [ -x "$tmp/package/bin/node" ] && [ -f "$tmp/package/include/node/node.h" ] ||
      { rm -rf "$tmp"; die "node-$platform-$arch@$version holds no bin/node with include/node"; }
    rm -rf "$dir"
    mv "$tmp/package" "$dir"
    rm -rf "$tmp"
  fi
  echo "$dir"
}

# npm's own node-gyp, as scripts/setup.sh finds it.
node_gyp() {
  local gyp=${npm_config_node_gyp:-} npm_js
  if [ -z "$gyp" ] || [ ! -f "$gyp" ]; then
    gyp="$(npm root -g)/npm/node_modules/node-gyp/bin/node-gyp.js"
  fi
  if [ ! -f "$gyp" ]; then
    npm_js=$(node -p 'try { require.resolve("npm/package.json", { paths: [require("path").dirname(process.execPath) + "/../lib/node_modules"] }) } catch (e) { "" }')
    [ -n "$npm_js" ] && gyp="$(dirname "$npm_js")/node_modules/node-gyp/bin/node-gyp.js"
  fi
  [ -f "$gyp" ] || die "node-gyp not found (it comes with npm)"
  echo "$gyp"
}

# One binary per line, built in build-prebuild/ from the files a packed
# tarball holds (LodePNG from deps/lodepng), so the checkout's own build/ stays.
# Each binary is also kept in the cache under a digest of everything it is
# built from (those files, the line, the compiler and the libraries found), and
# taken from there while none of that changes: `npm pack` (which runs this)
# right after `npm run prebuild` or in a fresh clone of the same commit
# compiles nothing.
prebuild() {
  local gyp stage version prefix start abi file key kept sources
  [ -d node_modules/prebuildify ] && [ -d node_modules/nan ] ||
    die "the npm development packages are missing; run 'npm install --ignore-scripts' first"
  gyp=$(node_gyp)
  stage=build-prebuild
  rm -rf "$stage"
  mkdir -p "$stage/scripts"
  cp -R package.json binding.gyp sources.txt src "$stage/"
  cp scripts/native-deps.js "$stage/scripts/"
  node scripts/pack-deps.js "$stage"
  sources=$(
    (cd "$stage" && find . -type f | LC_ALL=C sort | xargs sha256sum)
    echo "$platform-$arch $(${CXX:-g++} --version 2>&1 | head -n 1)"
    node scripts/native-deps.js libdeflate-lib
    node scripts/native-deps.js json-include
  )
  mkdir -p "prebuilds/$platform-$arch"
  for version in "${lines[@]}"; do
    prefix=$(node_prefix "$version")
    abi=$(PATH="$prefix/bin:$PATH" node -p 'process.versions.modules')
    file=laser-preview.abi$abi.node
    key=$(printf '%s\nnode %s\n' "$sources" "$version" | sha256sum | cut -c1-32)
    kept=$cache/prebuilds/$key/$file
    if [ -f "$kept" ]; then
      cp "$kept" "prebuilds/$platform-$arch/$file"
      say "node $version: $file from the cache (built from the same sources)"
      continue
    fi
    start=$SECONDS
    say "building for node $version against $prefix/include/node"
    # prebuildify runs node-gyp rebuild; npm_config_nodedir points node-gyp at
    # the line's own headers, and that line's node runs the build.
    PATH="$prefix/bin:$PATH" npm_config_nodedir="$prefix" PREBUILD_NODE_GYP="$gyp" \
      "$prefix/bin/node" node_modules/prebuildify/bin.js --cwd "$stage" --out . \
      --napi=false --strip --target "node@$version" >"$stage/build-$version.log" 2>&1 ||
      { tail -n 40 "$stage/build-$version.log" >&2; die "the build for node $version failed (log: $stage/build-$version.log)"; }
    [ -f "prebuilds/$platform-$arch/$file" ] || die "the build for node $version left no prebuilds/$platform-$arch/$file"
    mkdir -p "$(dirname "$kept")"
    cp "prebuilds/$platform-$arch/$file" "$kept.tmp" && mv "$kept.tmp" "$kept"
    say "node $version: $file in $((SECONDS - start)) s"
  done
}

# The Node test suite on each line, with the add-on loaded from prebuilds/
# (PREBUILDS_ONLY makes the loader pass over build/Release).
test_lines() {
  local version prefix failed=()
  for version in "${lines[@]}"; do
    prefix=$(node_prefix "$version")
    say "node tests on node $version"
    # TAP on every line (newer lines default to another report format); a
    # test that hangs fails under its own name after a minute and a half
    # (tests/node/helpers/limited-test.js), its file after three minutes.
    if ! PATH="$prefix/bin:$PATH" PREBUILDS_ONLY=1 "$prefix/bin/node" --test --test-reporter=tap \
        --test-timeout=180000 tests/node/*.test.js >"build-prebuild/test-$version.log" 2>&1; then
      grep -a -E '^ *not ok' "build-prebuild/test-$version.log" >&2 || true
      failed+=("$version")
    fi
    echo "node-lines: node $version: $(grep -a -E '^# (tests|pass|fail) ' "build-prebuild/test-$version.log" | paste -sd' ' || true)"
  done
  [ "${#failed[@]}" -eq 0 ] || die "the node tests failed on node ${failed[*]} (logs: build-prebuild/test-*.log)"
  say "the node tests passed on node ${lines[*]}"
}

case "${1:-}" in
  prebuild) prebuild ;;
  test) prebuild; test_lines ;;
  test-only) test_lines ;;
  lines) printf '%s\n' "${lines[@]}" ;;
  prefix) [ -n "${2:-}" ] || die "usage: scripts/node-lines.sh prefix VERSION"; node_prefix "$2" ;;
  *) echo "usage: scripts/node-lines.sh prebuild|test|test-only|lines|prefix VERSION" >&2; exit 2 ;;
esac
