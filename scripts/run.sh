#!/usr/bin/env bash
# Builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVEK_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)"
app=build/src/shell/mirvek-cashlogy-agent
if [[ ! -x "$app" ]]; then
  echo "run: the desktop application is not built yet (no $app); the core library and its tests are."
  exit 1
fi
exec "$app"
