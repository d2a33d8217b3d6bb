#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/setup-deps.sh

echo "== build (tests, benchmarks, application)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"

echo "== unit and integration tests"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

echo "== sanitizer build of the core tests (address + undefined)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIRVEK_SANITIZE=ON \
  -DMIRVEK_BUILD_SHELL=OFF -DMIRVEK_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" --timeout 900 -LE no_sanitizer)

echo "all test stages passed"
