#!/usr/bin/env bash
# Lays out the project's C++ (src/, tools/, tests/cpp/, bench/*.cc,
# fuzz/*.{cc,h}) as .clang-format says. Installs clang-format from Debian's
# packages when it is missing and this runs as root; otherwise prints the
# command to run and stops.
#
#   scripts/format.sh           reformat every file in place
#   scripts/format.sh --check   change nothing; name every line that differs
#                               and exit with 1 if any does (npm run lint)
#   scripts/format.sh FILE...   reformat only these files
#
# The layout is the one clang-format 14 gives (Debian 12's); another version
# may place a few lines differently.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/clang-tools.sh

check=0
files=()
case "${1:-}" in
  --check) check=1; shift ;;
  -*) echo "usage: scripts/format.sh [--check | FILE...]" >&2; exit 2 ;;
esac
files=("$@")

clang_format=
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1; then clang_format=$candidate; break; fi
done
if [ -z "$clang_format" ]; then
  install_or_explain format clang-format
  clang_format=clang-format
fi
version=$("$clang_format" --version | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')
if [ "$version" != 14 ]; then
  echo "format: note: $clang_format is version ${version:-unknown}; the layout is that of version 14" >&2
fi

if [ "${#files[@]}" -eq 0 ]; then
  # bench/ and fuzz/ hold generated jobs and corpus inputs below their top level.
  mapfile -t files < <({
    find src tools tests/cpp -type f \( -name '*.cc' -o -name '*.h' \)
    find bench fuzz -maxdepth 1 -type f \( -name '*.cc' -o -name '*.h' \)
  } | LC_ALL=C sort)
fi

if [ "$check" = 1 ]; then
  if ! "$clang_format" --style=file --dry-run --Werror "${files[@]}"; then
    echo "format: the files above are not laid out as .clang-format says; scripts/format.sh fixes them" >&2
    exit 1
  fi
  echo "format: ${#files[@]} C++ files laid out as .clang-format says"
else
  "$clang_format" --style=file -i "${files[@]}"
fi
