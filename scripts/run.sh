#!/usr/bin/env bash
# Builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
# build/ is shared with scripts/test.sh: the preset sets every option, so that nothing the other
# command left in the cache changes what this one builds.
cmake --preset normal -DMIRVEK_BUILD_BENCH=OFF -UMIRVEK_UI_DIST
cmake --build build -j"$(nproc)"
app=build/src/shell/mirvek-cashlogy-agent
if [[ ! -x "$app" ]]; then
  echo "run: the desktop application is not built yet (no $app); the core library and its tests are."
  exit 1
fi
exec "$app"
