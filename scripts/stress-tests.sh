#!/usr/bin/env bash
# Runs the chosen CTest tests many times in a row on a loaded machine, to tell whether a test is
# flaky: a CPU load of twice the cores (stress-ng, or busy shell loops when it is not installed)
# runs beside `ctest --repeat until-fail:N`, which stops at the first failure and shows its output.
#
# usage: scripts/stress-tests.sh [--build] <ctest -R regex> [times, default 20]
#   --build   builds the tree first (cmake --build, -j4); otherwise the build must be there
#   MIRVEK_BUILD_DIR  the build tree (default build/)
#   LOAD_WORKERS      how many busy workers (default twice the cores)
# example: scripts/stress-tests.sh 'CrashSafety|shell_tray_and_window' 20
set -euo pipefail
cd "$(dirname "$0")/.."

build_first=0
if [[ ${1:-} == --build ]]; then
  build_first=1
  shift
fi
if [[ $# -lt 1 || $# -gt 2 || -z $1 ]]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
regex=$1
times=${2:-20}
if ! [[ $times =~ ^[1-9][0-9]*$ ]]; then
  echo "stress-tests: the count of runs must be a positive number, not \"$times\"" >&2
  exit 2
fi
build=${MIRVEK_BUILD_DIR:-build}
workers=${LOAD_WORKERS:-$((2 * $(nproc)))}

if [[ $build_first == 1 ]]; then
  cmake --build "$build" -j4
fi
if [[ ! -f $build/CTestTestfile.cmake ]]; then
  echo "stress-tests: no CTest tree in $build (configure and build first, or pass --build)" >&2
  exit 2
fi

load_pids=()
stop_load() {
  if [[ ${#load_pids[@]} -gt 0 ]]; then
    kill "${load_pids[@]}" 2>/dev/null || true
    wait "${load_pids[@]}" 2>/dev/null || true
    load_pids=()
  fi
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if command -v stress-ng >/dev/null; then
  echo "== load: stress-ng --cpu $workers"
  stress-ng --cpu "$workers" --quiet &
  load_pids+=($!)
else
  echo "== load: $workers busy shell loops (stress-ng is not installed: apt-get install stress-ng)"
  for ((i = 0; i < workers; i++)); do
    (while :; do :; done) &
    load_pids+=($!)
  done
fi

echo "== ctest --repeat until-fail:$times -R '$regex' (in $build)"
status=0
(cd "$build" && ctest --repeat "until-fail:$times" -R "$regex" --no-tests=error --output-on-failure) || status=$?
echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
