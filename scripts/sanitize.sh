#!/usr/bin/env bash
# The C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the threaded tests under ThreadSanitizer, each in a build folder of its
# own (build-asan/, build-tsan/) made with clang. Installs clang and its
# sanitizer run-times from Debian's packages when they are missing and this
# runs as root.
#
#   scripts/sanitize.sh          both
#   scripts/sanitize.sh asan     only the ASan+UBSan run
#   scripts/sanitize.sh tsan     only the TSan run
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/clang-tools.sh

which=${1:-all}
case "$which" in
  all|asan|tsan) ;;
  *) echo "usage: scripts/sanitize.sh [asan|tsan]" >&2; exit 2 ;;
esac

need_clang sanitize
need_core_packages sanitize

jobs=$(nproc)
# Warnings as errors when CI asks for them (LASER_PREVIEW_WERROR=1).
werror=$([ "${LASER_PREVIEW_WERROR:-0}" = 1 ] && echo ON || echo OFF)

configure() {  # build-dir flags
  local dir=$1 flags=$2
  if [ ! -f "$dir/CMakeCache.txt" ] || ! grep -qF -- "$flags" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" -DLASER_PREVIEW_WERROR="$werror" >/dev/null
  else
    # Picks up test files added since.
    cmake -S . -B "$dir" -DLASER_PREVIEW_WERROR="$werror" >/dev/null
  fi
}

if [ "$which" != tsan ]; then
  echo "sanitize: C++ tests under ASan+UBSan (build-asan)"
  configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  # Test discovery runs the test programs too, under the same options.
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cmake --build build-asan -j"$jobs"
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
fi

if [ "$which" != asan ]; then
  echo "sanitize: threaded renders under TSan (build-tsan)"
  configure build-tsan "-fsanitize=thread -fno-omit-frame-pointer"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  cmake --build build-tsan -j"$jobs" --target concurrency_test render_worker_test parallel_reader_test png_deflate_test \
    thread_crew_test
  ctest --test-dir build-tsan --output-on-failure \
    -R '^(Concurrency|RenderWorker|ParallelReader|ThreadCrew)\.|^RowsStream\.SameBytesOnAnyNumberOfThreads$'
fi
echo "sanitize: passed"
