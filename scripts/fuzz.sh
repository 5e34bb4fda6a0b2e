#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang with libFuzzer, ASan and UBSan),
# replays every input of fuzz/regressions/, then fuzzes each target for
# SECONDS seconds, all of them side by side:
#
#   render    the whole rendering (fuzz/corpus/, fuzz/gcode.dict)
#   standard  the standard reading with all its options (fuzz/corpus-standard/,
#             fuzz/standard.dict)
#   planner   the firmware's planner fed settings and moves (fuzz/corpus-planner/)
#   parallel  the line reader on several threads against one
#             (fuzz/corpus-parallel/, fuzz/gcode.dict)
#
# New inputs go to build-fuzz/corpus*/, so the committed corpora stay as
# they are; --merge folds them into fuzz/corpus*/, keeping the hand-made
# seeds and a small set of the rest that reaches every edge they reach.
#
#   scripts/fuzz.sh [SECONDS] [-- LIBFUZZER-FLAGS...]   fuzz (default 60 s)
#   scripts/fuzz.sh --merge                              minimise into fuzz/corpus*
#   scripts/fuzz.sh --replay [TARGET] FILE...            run inputs once (default: render)
#
# FUZZ_TARGETS picks targets ("standard planner"; default all). FUZZ_JOBS sets
# the fuzzing processes of each target (default: the cores over the number of
# targets, at most 4). A crash, a leak, undefined behaviour, a failed check,
# an allocation beyond the memory limit or an input that runs longer than
# FUZZ_TIMEOUT seconds (default 5: the sanitizers slow a run three to five
# times, and an input is meant to take under one second without them) stops
# that target with its input saved under build-fuzz/artifacts-TARGET/, and the
# script fails once all have ended; once mended, copy the input to
# fuzz/regressions/ (render) or fuzz/regressions/TARGET/.
# FUZZ_KEEP_GOING=1 passes over findings instead, to explore past known ones:
# each target then runs its whole time and leaves every finding there.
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
all_targets=(render standard planner parallel)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

# The target's committed corpus, dictionary and regression inputs.
corpus_of() { [ "$1" = render ] && echo fuzz/corpus || echo "fuzz/corpus-$1"; }
dict_of() {
  case "$1" in
    render | parallel) echo fuzz/gcode.dict ;;
    standard) echo fuzz/standard.dict ;;
  esac
}
regressions_of() {
  local dir=fuzz/regressions f
  [ "$1" = render ] || dir=fuzz/regressions/$1
  for f in "$dir"/*; do
    [ -f "$f" ] && case "$f" in *README*) ;; *) echo "$f" ;; esac
  done
}
# The target prints what a call prints; -close_fd_mask=3 keeps that out of the
# log, while libFuzzer, the sanitizers and the target's own checks still
# report on their own stream.
common=(-close_fd_mask=3 -max_len=4096 -rss_limit_mb=2048)
timeout=${FUZZ_TIMEOUT:-5}

case "$mode" in
  replay)
    target=render
    case "${1:-}" in render | standard | planner | parallel) target=$1; shift ;; esac
    exec "$build/${target}_fuzzer" "${common[@]}" -timeout="$timeout" "$@"
    ;;
  merge)
    status=0
    for t in "${targets[@]}"; do
      fuzzer=$build/${t}_fuzzer
      kept=$(corpus_of "$t")
      new=$build/$(basename "$kept")
      [ -d "$new" ] || { echo "fuzz: nothing to merge for $t (no $new)"; continue; }
      # The hand-made seeds (seed-*, real-*) stay as they are. Of all other
      # inputs, old and new, a small set that reaches every edge the whole
      # lot reaches is kept (greedy set cover over edges, hit counts left aside).
      rm -rf "$build/merged" "$build/pool"
      mkdir -p "$build/merged" "$build/pool"
      for f in "$kept"/* "$new"/*; do
        [ -f "$f" ] || continue
        case "$(basename "$f")" in
          seed-*|real-*) cp "$f" "$build/merged/" ;;
          *) cp "$f" "$build/pool/" ;;
        esac
      done
      # What the seeds in the output folder reach already counts as reached.
      if ! "$fuzzer" "${common[@]}" -timeout="$timeout" -set_cover_merge=1 -use_counters=0 \
        "$build/merged" "$build/pool" 2>"$build/merge-$t.log"; then
        tail -n 20 "$build/merge-$t.log" >&2
        status=1
        continue
      fi
      for f in "$kept"/*; do
        case "$(basename "$f")" in seed-*|real-*) ;; *) rm "$f" ;; esac
      done
      # Files named by their content, so that a merge yields stable names.
      for f in "$build"/merged/*; do
        case "$(basename "$f")" in seed-*|real-*) continue ;; esac
        cp "$f" "$kept/$(sha1sum "$f" | cut -c1-16)"
      done
      echo "fuzz: $kept now holds $(ls "$kept" | wc -l) inputs, $(du -sb "$kept" | cut -f1) bytes"
    done
    exit "$status"
    ;;
esac

# Inputs that once failed must all pass first.
for t in "${targets[@]}"; do
  mapfile -t regressions < <(regressions_of "$t")
  [ "${#regressions[@]}" -gt 0 ] || continue
  echo "fuzz: replaying ${#regressions[@]} regression inputs of $t"
  "$build/${t}_fuzzer" "${common[@]}" -timeout="$timeout" "${regressions[@]}" \
    2>"$build/regressions-$t.log" ||
    { cat "$build/regressions-$t.log" >&2; echo "fuzz: a regression input of $t failed" >&2; exit 1; }
done

# Cut-downs of the real jobs beside the project (when that folder is there)
# are made afresh as seeds of the whole rendering and of the standard
# reading: option bytes, for the first a header line that sizes the picture,
# then the job's first 1.5 kB. They are not kept in the repository.
real=../shared/corpus/real
mkdir -p "$build/real" "$build/real-standard"
if [ -d "$real" ]; then
  for f in "$real"/*; do
    case "$f" in *.md|*.tsv) continue ;; esac
    { printf '\x02\x00\x00\x00# {"renderSize":{"x":0,"y":0,"w":100,"h":100},"powerFactor":1}\n'
      head -c 1536 "$f"; } >"$build/real/$(basename "$f")"
    { printf '\x02\x00\x00\x00\x0c\x00\x00'; head -c 1536 "$f"; } >"$build/real-standard/$(basename "$f")"
  done
fi

cores=$(nproc)
jobs=${FUZZ_JOBS:-$(( cores / ${#targets[@]} ))}
[ -z "${FUZZ_JOBS:-}" ] && [ "$jobs" -gt 4 ] && jobs=4
[ "$jobs" -lt 1 ] && jobs=1
keep_going=${FUZZ_KEEP_GOING:-0}
echo "fuzz: $seconds s for each of ${targets[*]}, side by side, $jobs processes each"
pids=()
for t in "${targets[@]}"; do
  kept=$(corpus_of "$t")
  new=$build/$(basename "$kept")
  # The findings of this run only.
  rm -rf "$build/artifacts-$t"
  mkdir -p "$new" "$build/artifacts-$t"
  flags=("${common[@]}" -timeout="$timeout" -max_total_time="$seconds"
         -artifact_prefix="$build/artifacts-$t/" -print_final_stats=1)
  dict=$(dict_of "$t")
  [ -n "$dict" ] && flags+=(-dict="$dict")
  if [ "$keep_going" = 1 ]; then
    # Every finding is saved and the run goes on (fork mode, one process at least).
    flags+=(-fork="$jobs" -ignore_timeouts=1 -ignore_ooms=1 -ignore_crashes=1)
  elif [ "$jobs" -gt 1 ]; then
    # Fork mode would pass over timeouts and memory blow-ups unless told not to.
    flags+=(-fork="$jobs" -ignore_timeouts=0 -ignore_ooms=0 -ignore_crashes=0)
  fi
  seeds=("$kept")
  [ "$t" = render ] && seeds+=("$build/real")
  [ "$t" = standard ] && seeds+=("$build/real-standard")
  "$build/${t}_fuzzer" "${flags[@]}" ${extra[@]+"${extra[@]}"} "$new" "${seeds[@]}" \
    2>"$build/fuzz-$t.log" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  echo "fuzz: $t:"
  grep -v "NEW_FUNC" "$build/fuzz-$t.log" | grep -E "cov:|fuzz finding|ERROR|SUMMARY|stat::" | tail -n 8
  found=$(find "$build/artifacts-$t" -type f | wc -l)
  if [ "$rc" != 0 ] || { [ "$keep_going" = 1 ] && [ "$found" -gt 0 ]; }; then
    echo "fuzz: $t stopped on a finding (exit $rc, $found inputs in $build/artifacts-$t/); see $build/fuzz-$t.log" >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "fuzz: no finding in $seconds s"
exit "$status"
