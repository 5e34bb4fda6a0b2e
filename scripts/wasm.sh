#!/usr/bin/env bash
# Builds the core as WebAssembly: build-wasm/laser-preview.js (a modular
# loader; `require(...)(moduleOptions)` gives a promise of the module) and
# build-wasm/laser-preview.wasm, from the sources of sources.txt, LodePNG and
# src/wasm_entry.cc. One thread, C++ exceptions, no file system: the job comes
# in as bytes and the PNG goes out as bytes. fastPng uses LodePNG's own
# deflate, as a native build without libdeflate does (the same pixels).
#
# Needs Debian's emscripten (installed here when missing and running as
# root). Safe to run again: only sources newer than their objects are
# compiled again.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

say() { echo "wasm: $*"; }
die() { echo "wasm: error: $*" >&2; exit 1; }

if ! command -v em++ >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing emscripten"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq emscripten
  else
    die "em++ is not on PATH: install emscripten 3.1 or later (Debian and Ubuntu: sudo apt-get install -y emscripten), then run this command again"
  fi
fi

# emcc's own JavaScript tools look for Debian's Node modules (acorn) through
# NODE_PATH when the node on PATH is not Debian's.
export NODE_PATH=${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs

lodepng=$(node scripts/native-deps.js lodepng-cache) || die "LodePNG's source is missing"
json=$(node scripts/native-deps.js json-include)
json=${json:-/usr/include}
[ -f "$json/nlohmann/json.hpp" ] || die "no nlohmann/json.hpp in $json (Debian: apt-get install -y nlohmann-json3-dev)"

out=build-wasm
obj=$out/obj
mkdir -p "$obj" "$out/include"
# Only nlohmann/ from the system's headers: the whole of /usr/include would
# bring glibc's headers in before emscripten's own.
ln -sfn "$(cd "$json" && pwd)/nlohmann" "$out/include/nlohmann"

cxxflags=(-std=c++17 -fexceptions -O2 -Wall -Wextra -Wshadow -Isrc -I"$lodepng" -I"$out/include")
[ "${LASER_PREVIEW_WERROR:-0}" = 1 ] && werror=(-Werror) || werror=()

sources=()
while IFS= read -r line; do
  [ -n "$line" ] && sources+=("$line")
done <sources.txt
sources+=(src/wasm_entry.cc)

# The newest header: an object older than it is compiled again.
newest_header=$(ls -t src/*.h "$lodepng/lodepng.h" | head -1)
stale=() objects=()
for src in "${sources[@]}" "$lodepng/lodepng.c"; do
  o=$obj/$(basename "${src%.*}").o
  objects+=("$o")
  if [ ! -f "$o" ] || [ "$src" -nt "$o" ] || [ "$newest_header" -nt "$o" ] || [ "$0" -nt "$o" ]; then
    stale+=("$src")
  fi
done

export obj lodepng
if [ "${#stale[@]}" -gt 0 ]; then
  say "compiling ${#stale[@]} sources"
  # Arrays do not cross into the children: the flags go as one exported word list.
  export CXXFLAGS_WASM="${cxxflags[*]} ${werror[*]:-}"
  printf '%s\n' "${stale[@]}" | xargs -P "$(nproc)" -I{} bash -c '
    src={}; o=$obj/$(basename "${src%.*}").o
    case $src in
      *lodepng.c) em++ -x c++ -std=c++17 -fexceptions -O2 -I"$lodepng" -c "$src" -o "$o" ;;
      *) em++ $CXXFLAGS_WASM -c "$src" -o "$o" ;;
    esac' || die "a source did not compile"
fi

target=$out/laser-preview.js
relink=0
[ -f "$target" ] && [ -f "$out/laser-preview.wasm" ] || relink=1
for o in "${objects[@]}"; do [ "$o" -nt "$target" ] && relink=1; done
if [ "$relink" = 1 ]; then
  say "linking $target"
  em++ -fexceptions -O2 "${objects[@]}" -o "$target" \
    -sMODULARIZE=1 -sEXPORT_NAME=createLaserPreview \
    -sENVIRONMENT=node,web,worker \
    -sALLOW_MEMORY_GROWTH=1 -sFILESYSTEM=0 \
    -sEXPORTED_FUNCTIONS=_malloc,_free \
    || die "the link failed"
fi
say "built $target and $out/laser-preview.wasm ($(stat -c %s "$out/laser-preview.wasm") bytes)"
