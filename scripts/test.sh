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

echo "== fuzz targets, each run briefly under address and undefined-behaviour checks"
# clang 16 accepts libstdc++'s <expected> only when it is told its concepts support is complete.
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIRVEK_BUILD_SHELL=OFF -DMIRVEK_BUILD_BENCH=OFF -DMIRVEK_BUILD_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-Wno-macro-redefined -D__cpp_concepts=202002L"
cmake --build build-fuzz --target fuzz_amount fuzz_datetime fuzz_split_csv fuzz_text_line -j"$jobs"
for t in amount datetime split_csv text_line; do
  corpus=$(mktemp -d)
  cp fuzz/corpus/$t/* "$corpus"/
  build-fuzz/fuzz/fuzz_$t -max_total_time=15 -max_len=256 "$corpus" 2>"build-fuzz/fuzz_$t.log" \
    || { tail -50 "build-fuzz/fuzz_$t.log"; exit 1; }
  tail -1 "build-fuzz/fuzz_$t.log"
  rm -rf "$corpus"
done

echo "== web UI: replies from the real command harness, unit and browser tests"
(cd ui && { [[ -d node_modules ]] && npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund; } \
  && MIRVEK_HARNESS="$root/build/tests/commands/command_harness" npm run gen-replies \
  && npm test)

echo "all test stages passed"
