#!/usr/bin/env bash
# The command flood of the endurance suite, long form: 100 000 mixed
# datagrams and a 20 000-datagram "trans" burst, each sent at full speed to a
# real station window; every one must be handled, in order. On demand only;
# tst_netclient runs a 20 000-datagram short form in the test command.
#
#   bench/endurance-flood.sh [build dir]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target bench_command_flood >/dev/null

status=0
"$build/bench/bench_command_flood" 100000 mixed || status=1
"$build/bench/bench_command_flood" 20000 trans || status=1
exit $status
