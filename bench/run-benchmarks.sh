#!/usr/bin/env bash
# Benchmarks of the station, on demand (not part of the test command). Prints
# one markdown table: each figure beside its floor measured in the same run.
#   bench/run-benchmarks.sh [--rounds N] [--raw FILE] [--keep] ...
#     (options go to bench/station_bench.py; --help lists them)
# Builds the station and the bench programs in build/, makes the clips once
# into build/bench-media/ (a 10 s 1920x1080 30 fps show, a 1920x1080 and a
# 4000x3000 still), starts its own virtual station screen (Xvfb 1920x1080,
# openbox, xcompmgr) and runs the real executable there. Takes about 3 minutes
# a round on two cores; progress goes to stderr, the table to stdout.
# Needs gdb (paints at rest) and ptrace rights over the station (the GUI thread
# is stopped alone for the memory figure): run as root or with
# kernel.yama.ptrace_scope=0.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target velmora bench_first_picture bench_frame_handover >&2

session=$(mktemp -d /tmp/velmora-bench-x.XXXXXX)
cleanup() {
  "$root/scripts/xsession.sh" stop "$session" || true
  rm -rf "$session"
}
trap cleanup EXIT
"$root/scripts/xsession.sh" start "$session" >&2

python3 "$root/bench/station_bench.py" --build "$build" --cache "$build/bench-media" \
  --xsession "$session" "$@"
