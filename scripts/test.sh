#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

# Each part's time in seconds, printed as it ends and again in a summary at the end, so that a slow
# part is seen without reading the log's clock.
timings=()
mark() { part_start=$SECONDS; }
took() {
  local seconds=$((SECONDS - part_start))
  echo "-- $1: ${seconds} s"
  timings+=("$(printf '%-44s %6d s' "$1" "$seconds")")
}
run_start=$SECONDS

mark
scripts/setup-deps.sh

echo "== npm packages of the end-to-end tests (before configuring: CMake registers them only when present)"
(cd tests/e2e && { [[ -d node_modules ]] && npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund; })

took "setup (packages, npm ci)"

mark
echo "== formatting (.clang-format)"
unformatted=$(git ls-files '*.cpp' '*.h' | while read -r f; do
  clang-format-14 --style=file "$f" | cmp -s - "$f" || echo "$f"
done)
if [[ -n "$unformatted" ]]; then
  echo "these files differ from .clang-format (run clang-format-14 -i on them):"
  echo "$unformatted"
  exit 1
fi
took "formatting"

mark
echo "== build (tests, benchmarks, application with the web UI; warnings are errors)"
# build/ is shared with scripts/run.sh: the preset sets every option, so that nothing the other
# command left in the cache (run.sh turns the benchmarks off) changes what is built and tested.
cmake --preset normal -UMIRVEK_UI_DIST
cmake --build build -j"$jobs"
took "normal: build"

mark
echo "== every batched source of src/ compiled alone (front end only): none builds only thanks to its batch"
# The presets compile a folder's sources a few at a time, so a source missing an include that a
# neighbour earlier in its batch brings still builds there; here each is checked alone.
python3 tools/single_source_check.py build --jobs "$jobs" --under src
took "sources alone: syntax check"

mark
echo "== unit and integration tests"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)
took "normal: tests"

mark
echo "== sanitizer build of the core tests (address + undefined), with the scalar byte scans only"
# One build serves both: the scalar twins run under the sanitizers here, and the SSE2 scans run in
# the normal build's tests and, under the same sanitizers, in the fuzz targets, which check every
# SSE2 operation and the scans built on them against the scalar twins on any bytes and run the
# parsers that use them. Both paths read the same bytes of the same views, so a caller's bad bounds
# show in either.
cmake --preset sanitizer
cmake --build build-asan -j"$jobs"
took "sanitizer + scalar scans: build"
mark
# The crash tests restart a sanitized agent some thirty times: on a loaded machine that alone can
# take ten minutes. The limit is for a run that hangs.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" --timeout 1500)
took "sanitizer + scalar scans: tests"

echo "== fuzz targets (every fuzz/<name>_fuzz.cpp), run side by side under address and undefined-behaviour checks"
# clang 16 accepts libstdc++'s <expected> only when it is told its concepts support is complete
# (the preset says so).
mark
cmake --preset fuzz
cmake --build build-fuzz --target fuzz_all -j"$jobs"
took "fuzz: build"
mark
pids=()
names=()
for src in fuzz/*_fuzz.cpp; do
  t=$(basename "$src" _fuzz.cpp)
  corpus=$(mktemp -d)
  if [[ -d fuzz/corpus/$t ]]; then cp fuzz/corpus/$t/* "$corpus"/; fi
  # The folder goes however the run ends: set -e ends this subshell at a failing target, and the
  # trap keeps the target's exit status. A failing input is kept in build-fuzz/, out of the tree.
  (trap 'rm -rf "$corpus"' EXIT
   build-fuzz/fuzz/fuzz_$t -max_total_time=15 -max_len=256 -artifact_prefix="build-fuzz/fuzz_$t-" "$corpus" \
     2>"build-fuzz/fuzz_$t.log") &
  pids+=($!)
  names+=("$t")
done
failed=0
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(tail -1 "build-fuzz/fuzz_$t.log")"
  else
    echo "fuzz_$t failed:"; tail -50 "build-fuzz/fuzz_$t.log"; failed=1
  fi
done
((failed == 0)) || exit 1
took "fuzz: runs"

mark
echo "== web UI: replies from the real command harness (into build/), unit and browser tests"
export MIRVEK_REPLIES="$root/build/ui/replies.json"
(cd ui && { [[ -d node_modules ]] && npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund; } \
  && MIRVEK_HARNESS="$root/build/tests/commands/command_harness" npm run gen-replies \
  && npm test)
took "web UI: tests"

echo "== times"
printf '%s\n' "${timings[@]}"
printf '%-44s %6d s (on %d cores)\n' "whole run" $((SECONDS - run_start)) "$jobs"
echo "all test stages passed"
