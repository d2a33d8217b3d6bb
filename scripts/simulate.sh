#!/usr/bin/env bash
# Runs the shop simulation (tests/agent/sim_test.cpp) over many seeds and prints a table: seeds,
# simulated days, movements, faults injected by kind, invariants broken (by kind, with the seeds
# that broke each and the first such seed's report).
#
#   scripts/simulate.sh [seeds] [days]
#     seeds  a count (1000: seeds 1 to 1000), or a list or range as MIRVEK_SIM_SEEDS takes it
#            ("7", "1,5,9", "200-300"); default 100
#     days   simulated days per seed; default 7
#
# Builds build/tests/agent/test_agent_sim (configure with `cmake --preset normal` first) and runs
# `nproc` copies at once, each on its share of the seeds. The rows of every seed are kept in
# build/simulate/rows.txt.
set -euo pipefail

cd "$(dirname "$0")/.."
seeds="${1:-100}"
days="${2:-7}"
if [[ "$seeds" =~ ^[0-9]+$ ]]; then seeds="1-$seeds"; fi

cmake --build build --target test_agent_sim -j "$(nproc)" >/dev/null
binary=build/tests/agent/test_agent_sim
out=build/simulate
rm -rf "$out"
mkdir -p "$out"

# Every seed, one a line.
all=()
IFS=',' read -ra parts <<<"$seeds"
for part in "${parts[@]}"; do
  if [[ "$part" == *-* ]]; then
    for ((s = ${part%-*}; s <= ${part#*-}; s++)); do all+=("$s"); done
  else
    all+=("$part")
  fi
done

jobs=$(nproc)
start=$(date +%s)
for ((j = 0; j < jobs; j++)); do
  mine=()
  for ((i = j; i < ${#all[@]}; i += jobs)); do mine+=("${all[$i]}"); done
  [[ ${#mine[@]} -eq 0 ]] && continue
  list=$(IFS=','; echo "${mine[*]}")
  MIRVEK_SIM_SEEDS="$list" MIRVEK_SIM_DAYS="$days" MIRVEK_SIM_TABLE=1 \
    "$binary" --gtest_brief=1 >"$out/part-$j.txt" 2>&1 &
done
wait
cat "$out"/part-*.txt | grep -a -E '^(SIMROW|SIMBREAK)' >"$out/rows.txt" || true
elapsed=$(($(date +%s) - start))

awk -v elapsed="$elapsed" '
  $1 == "SIMROW" {
    seeds++; days += $3; movements += $4; steps += $5
    if ($6 != "-") {
      failed++
      n = split($6, kinds, ",")
      for (i = 1; i <= n; i++) {
        k = kinds[i]; sub(/\/.*/, "", k)
        if (!((k, $2) in seen)) { seen[k, $2] = 1; broken[k]++; if (!(k in first)) first[k] = $2 }
      }
    }
    for (i = 7; i <= NF; i++) { split($i, kv, "="); faults[kv[1]] += kv[2]; order[kv[1]] = i }
  }
  $1 == "SIMBREAK" {
    k = $3; sub(/\/.*/, "", k)
    if (!(k in report)) { line = $0; sub(/^SIMBREAK [0-9]+ [^ ]+ /, "", line); report[k] = line }
  }
  END {
    printf "seeds %d, simulated days %d, movements %d, steps %d, %d s\n", seeds, days, movements, steps, elapsed
    printf "\nfaults injected, by kind:\n"
    n = 0
    for (f in order) names[++n] = f
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (order[names[j]] < order[names[i]]) { t = names[i]; names[i] = names[j]; names[j] = t }
    for (i = 1; i <= n; i++) printf "  %-14s %8d\n", names[i], faults[names[i]]
    printf "\ninvariants broken: %d of %d seeds\n", failed, seeds
    for (k in broken) printf "  %-10s %5d seeds (first: seed %s)\n    %s\n", k, broken[k], first[k], substr(report[k], 1, 400)
  }
' "$out/rows.txt"
