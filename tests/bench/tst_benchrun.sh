#!/usr/bin/env bash
# bench/run stops every process it started when the benchmark fails: asked
# for more devices than the driver stand-in takes, the run fails once the
# service is up, and no process that carries this run's mark is left.
#   tst_benchrun.sh <build folder with ryxbench>
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
mark="tst_benchrun-$$-$RANDOM"
output=$(mktemp)
trap 'rm -f "$output"' EXIT

# Every process started by the run inherits the mark.
marked() {
    local environ
    for environ in /proc/[0-9]*/environ; do
        # A process may end while it is looked at.
        if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qx "RYX_BENCH_RUN_MARK=$mark"; then
            echo "${environ//[^0-9]/}"
        fi
    done
}

passed=0
failed=0
check() {
    if eval "$2"; then
        echo "PASS: $1"
        passed=$((passed + 1))
    else
        echo "FAIL: $1"
        failed=$((failed + 1))
    fi
}

# 7 servers of 20 devices: the 129th plug-in is refused.
RYX_BENCH_RUN_MARK=$mark RYX_BENCH_BUILD_DIR=$build \
    bash "$top/bench/run" --short --servers 7 --per-server 20 >"$output" 2>&1
status=$?
check "the run fails" "[[ $status -ne 0 ]]"
check "it says why" "grep -q 'ryxbench: CmdPlugin of port' '$output'"
left=$(marked)
check "no process of the run is left" "[[ -z '$left' ]]"
[[ -z "$left" ]] || kill -TERM $left 2>/dev/null
[[ $failed -eq 0 ]] || cat "$output"
echo "benchrun: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
