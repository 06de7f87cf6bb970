#!/usr/bin/env bash
# Checks that the core's includes point down its layers, installs what is needed,
# builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test;
# then runs the threading tests once more under ThreadSanitizer, and each fuzzing
# harness for a short fixed number of inputs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/check-layers.sh"
jobs=$(nproc)

dir="$top/build-tests"
bash "$top/scripts/build.sh" "$dir" -DRYX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp"
(cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 300)

# The tests whose point is concurrency (label "threads", given where each
# test is added), in a build of their own that builds only them.
tsan="$top/build-tsan"
cmake -S "$top" -B "$tsan" -G Ninja -DRYX_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$tsan" --parallel "$jobs" --target ryx_tests_threads
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
# Forks come from QProcess (openssl, peers); suppressions cover the uninstrumented Qt.
export TSAN_OPTIONS="suppressions=$top/tests/tsan.supp:die_after_fork=0:halt_on_error=1"
(cd "$tsan" && ctest --output-on-failure --parallel "$jobs" --timeout 300 --no-tests=error -L '^threads$')

unset TSAN_OPTIONS
bash "$top/scripts/run-fuzz.sh"

# The benchmark's smoke run: every figure from a few iterations, from the
# test build, which has it built already (a Release build would cost a minute).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp"
RYX_BENCH_BUILD_DIR="$dir" bash "$top/bench/run" --short
