#!/usr/bin/env bash
# Builds the application and starts it.
#   scripts/run.sh              build, then start
#   scripts/run.sh --no-build   start what is already built (in $MIRVEK_BUILD_DIR, default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${MIRVEK_BUILD_DIR:-build}
if [[ "${1:-}" != "--no-build" ]]; then
  scripts/setup-deps.sh --app
  # build/ is shared with scripts/test.sh: the preset sets every option, so that nothing the other
  # command left in the cache changes what this one builds. Here the tests and benchmarks are off
  # (no test package is needed or looked for) and only the application is built, with what it
  # links; scripts/test.sh turns them on again through the same preset.
  cmake --preset normal -DMIRVEK_BUILD_BENCH=OFF -DMIRVEK_BUILD_TESTS=OFF -UMIRVEK_UI_DIST
  cmake --build build -j"$(nproc)" --target mirvek-cashlogy-agent
fi
app=$build_dir/src/shell/mirvek-cashlogy-agent
if [[ ! -x "$app" ]]; then
  echo "run: the desktop application is not built yet (no $app): run scripts/run.sh without --no-build."
  exit 1
fi
# The page's browser engine refuses to run as root with its sandbox on (containers and build boxes
# often run as root), so for root it runs without it, and says so.
if [[ "$(id -u)" == 0 ]]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
  echo "run: avviato come root: la sandbox della pagina è disattivata (QTWEBENGINE_DISABLE_SANDBOX=1)." \
    "Per tenerla attiva, avvia l'applicazione da un utente normale." >&2
fi
exec "$app"
