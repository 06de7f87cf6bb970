#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, RYX_FUZZ=ON) in build-fuzz and runs
# each over its seed corpus, all at once; fails on any finding.
#   scripts/run-fuzz.sh [--runs N | --seconds S]
# By default each harness runs 20000 inputs; --seconds runs each for S seconds.
# Findings land in build-fuzz/fuzz-findings, the inputs found in build-fuzz/fuzz-corpus.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
limit=(-runs=20000)
case "${1:-}" in
    "") ;;
    --runs) limit=(-runs="${2:?--runs needs a count}") ;;
    --seconds) limit=(-runs=-1 -max_total_time="${2:?--seconds needs a count}") ;;
    *) echo "usage: $0 [--runs N | --seconds S]" >&2; exit 2 ;;
esac

dir="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRYX_FUZZ=ON -DRYX_BUILD_TESTS=OFF
cmake --build "$dir" --parallel "$(nproc)" --target ryx_fuzzers

harnesses=()
for seeds in "$top"/tests/fuzz/corpus/*/; do
    harnesses+=("$(basename "$seeds")")
done
findings="$dir/fuzz-findings"
logs="$dir/fuzz-logs"
mkdir -p "$findings" "$logs"
# Leaks count as findings; a hang is one after 10 s on one input.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for name in "${harnesses[@]}"; do
    corpus="$dir/fuzz-corpus/$name"
    mkdir -p "$corpus"
    # New inputs go to the first folder: the checked-in seeds stay as they are.
    "$dir/tests/fuzz/fuzz_$name" "${limit[@]}" -timeout=10 -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$findings/$name-" "$corpus" "$top/tests/fuzz/corpus/$name" >"$logs/$name.log" 2>&1 &
    pids+=($!)
done
failed=()
for i in "${!harnesses[@]}"; do
    if ! wait "${pids[$i]}"; then
        failed+=("${harnesses[$i]}")
    fi
done
for name in "${harnesses[@]}"; do
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz_$name: $runs inputs"
done
if [ ${#failed[@]} -gt 0 ]; then
    for name in "${failed[@]}"; do
        echo "=== fuzz_$name found something (log: $logs/$name.log)" >&2
        tail -n 40 "$logs/$name.log" >&2
    done
    exit 1
fi
echo "fuzzing: no findings"
