#!/usr/bin/env bash
# Builds the tests with AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan/) and with ThreadSanitizer (build-tsan/) and runs them. On
# demand only: the normal test command does not run it.
#
#   scripts/sanitize.sh [asan|tsan|all] [ctest -R regex]
#
# Exits non-zero when a build fails or a test reports an error; the TSan
# suppressions, each with its reason, are in tests/tsan.supp.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
filter=${2:-}

# UBSan only prints by default; a finding must fail the test.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run() {
  local name=$1 option=$2 build=$root/build-$1
  echo "== $name: $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -D"$option"=ON -DVELMORA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
  local args=(--test-dir "$build" --output-on-failure --timeout 900)
  [[ -n $filter ]] && args+=(-R "$filter")
  ctest "${args[@]}"
}

status=0
case $which in
  asan) run asan VELMORA_ASAN || status=$? ;;
  tsan) run tsan VELMORA_TSAN || status=$? ;;
  all)
    run asan VELMORA_ASAN || status=$?
    run tsan VELMORA_TSAN || status=$?
    ;;
  *) echo "usage: $0 [asan|tsan|all] [ctest -R regex]" >&2; exit 2 ;;
esac
exit $status
