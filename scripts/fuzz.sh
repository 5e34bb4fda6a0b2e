#!/usr/bin/env bash
# Builds the fuzz target (build-fuzz/, clang with libFuzzer, ASan and UBSan),
# replays every input of fuzz/regressions/, then fuzzes for SECONDS seconds
# starting from fuzz/corpus/. New inputs go to build-fuzz/corpus/, so the
# committed corpus stays as it is; --merge folds them into fuzz/corpus/,
# keeping the hand-made seeds and a small set of the rest that reaches every
# edge they reach.
#
#   scripts/fuzz.sh [SECONDS] [-- LIBFUZZER-FLAGS...]   fuzz (default 60 s)
#   scripts/fuzz.sh --merge                              minimise into fuzz/corpus
#   scripts/fuzz.sh --replay FILE...                     run inputs once
#
# FUZZ_JOBS sets the number of fuzzing processes (default: half the cores,
# at most 4). A crash, a leak, undefined behaviour, an allocation beyond the
# memory limit or an input that runs longer than FUZZ_TIMEOUT seconds
# (default 5: the sanitizers slow a run three to five times, and an input
# is meant to take under one second without them) stops the run with its
# input saved under build-fuzz/artifacts/; once mended, copy it to
# fuzz/regressions/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/clang-tools.sh

mode=fuzz
seconds=60
extra=()
case "${1:-}" in
  --merge) mode=merge; shift ;;
  --replay) mode=replay; shift ;;
  "" ) ;;
  -- ) ;;
  *[!0-9]* ) echo "usage: scripts/fuzz.sh [SECONDS] [-- FLAGS...] | --merge | --replay FILE..." >&2; exit 2 ;;
  * ) seconds=$1; shift ;;
esac
if [ "$mode" = fuzz ]; then
  [ "${1:-}" = -- ] && shift
  extra=("$@")
fi

need_clang fuzz
need_core_packages fuzz

build=build-fuzz
# Warnings as errors when CI asks for them (LASER_PREVIEW_WERROR=1).
werror=$([ "${LASER_PREVIEW_WERROR:-0}" = 1 ] && echo ON || echo OFF)
if [ ! -f "$build/CMakeCache.txt" ] ||
   ! grep -qx "LASER_PREVIEW_WERROR:BOOL=$werror" "$build/CMakeCache.txt"; then
  CXX=clang++ cmake -S fuzz -B "$build" -DLASER_PREVIEW_WERROR="$werror" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null
fuzzer=$build/render_fuzzer

# The target prints what a call prints; -close_fd_mask=3 keeps that out of the
# log, while libFuzzer and the sanitizers still report on their own stream.
common=(-close_fd_mask=3 -max_len=4096 -rss_limit_mb=2048)
timeout=${FUZZ_TIMEOUT:-5}

case "$mode" in
  replay)
    exec "$fuzzer" "${common[@]}" -timeout="$timeout" "$@"
    ;;
  merge)
    [ -d "$build/corpus" ] || { echo "fuzz: nothing to merge (no $build/corpus)" >&2; exit 1; }
    # The hand-made seeds (seed-*, real-*) stay as they are. Of all other
    # inputs, old and new, a small set that reaches every edge the whole lot
    # reaches is kept (greedy set cover over edges, hit counts left aside).
    rm -rf "$build/merged" "$build/pool"
    mkdir -p "$build/merged" "$build/pool"
    for f in fuzz/corpus/* "$build"/corpus/*; do
      case "$(basename "$f")" in
        seed-*|real-*) cp "$f" "$build/merged/" ;;
        *) cp "$f" "$build/pool/" ;;
      esac
    done
    # What the seeds in the output folder reach already counts as reached.
    "$fuzzer" "${common[@]}" -timeout="$timeout" -set_cover_merge=1 -use_counters=0 \
      "$build/merged" "$build/pool" 2>"$build/merge.log" ||
      { tail -n 20 "$build/merge.log" >&2; exit 1; }
    for f in fuzz/corpus/*; do
      case "$(basename "$f")" in seed-*|real-*) ;; *) rm "$f" ;; esac
    done
    # Files named by their content, so that a merge yields stable names.
    for f in "$build"/merged/*; do
      case "$(basename "$f")" in seed-*|real-*) continue ;; esac
      cp "$f" "fuzz/corpus/$(sha1sum "$f" | cut -c1-16)"
    done
    echo "fuzz: fuzz/corpus now holds $(ls fuzz/corpus | wc -l) inputs, $(du -sb fuzz/corpus | cut -f1) bytes"
    exit 0
    ;;
esac

# Inputs that once failed must all pass first.
shopt -s nullglob
regressions=()
for f in fuzz/regressions/*; do
  case "$f" in *README*) ;; *) regressions+=("$f") ;; esac
done
if [ "${#regressions[@]}" -gt 0 ]; then
  echo "fuzz: replaying ${#regressions[@]} regression inputs"
  "$fuzzer" "${common[@]}" -timeout="$timeout" "${regressions[@]}" 2>"$build/regressions.log" ||
    { cat "$build/regressions.log" >&2; echo "fuzz: a regression input failed" >&2; exit 1; }
fi

mkdir -p "$build/corpus" "$build/artifacts" "$build/real"
# Cut-downs of the real jobs beside the project (when that folder is there)
# are made afresh as seeds: four option bytes, a header line that sizes the
# picture, then the job's first 1.5 kB. They are not kept in the repository.
real=../shared/corpus/real
if [ -d "$real" ]; then
  for f in "$real"/*; do
    case "$f" in *.md|*.tsv) continue ;; esac
    { printf '\x02\x00\x00\x00# {"renderSize":{"x":0,"y":0,"w":100,"h":100},"powerFactor":1}\n'
      head -c 1536 "$f"; } >"$build/real/$(basename "$f")"
  done
fi
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -gt 4 ] && [ -z "${FUZZ_JOBS:-}" ] && jobs=4
[ "$jobs" -lt 1 ] && jobs=1
echo "fuzz: $seconds s on $jobs processes, corpus $build/corpus (seeds from fuzz/corpus)"
flags=("${common[@]}" -timeout="$timeout" -max_total_time="$seconds" -dict=fuzz/gcode.dict
       -artifact_prefix="$build/artifacts/" -print_final_stats=1)
# Fork mode would pass over timeouts and memory blow-ups unless told not to.
[ "$jobs" -gt 1 ] && flags+=(-fork="$jobs" -ignore_timeouts=0 -ignore_ooms=0 -ignore_crashes=0)
status=0
"$fuzzer" "${flags[@]}" ${extra[@]+"${extra[@]}"} "$build/corpus" fuzz/corpus "$build/real" 2>"$build/fuzz.log" || status=$?
grep -v "NEW_FUNC" "$build/fuzz.log" | tail -n 12
if [ "$status" != 0 ]; then
  echo "fuzz: the fuzzer stopped on a finding (exit $status); see $build/fuzz.log and $build/artifacts/" >&2
  exit "$status"
fi
echo "fuzz: no finding in $seconds s"
