#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/setup-deps.sh

echo "== npm packages of the end-to-end tests (before configuring: CMake registers them only when present)"
(cd tests/e2e && { [[ -d node_modules ]] && npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund; })

echo "== build (tests, benchmarks, application with the web UI)"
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

echo "== web UI: replies from the real command harness, unit and browser tests"
(cd ui && { [[ -d node_modules ]] && npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund; } \
  && MIRVEK_HARNESS="$root/build/tests/commands/command_harness" npm run gen-replies \
  && npm test)

echo "all test stages passed"
