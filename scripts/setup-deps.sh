#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: installs only what is missing.
#   scripts/setup-deps.sh         everything (scripts/test.sh)
#   scripts/setup-deps.sh --app   only what building and running the application needs (scripts/run.sh)
set -euo pipefail

APP_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  nlohmann-json3-dev libfmt-dev libhowardhinnant-date-dev tzdata libicu-dev libssl-dev
  libcurl4-openssl-dev libbrotli-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-declarative-dev libgl-dev qt6-translations-l10n
  libx11-dev libxcb1-dev lld
  nodejs npm
)
TEST_PACKAGES=(
  libcpp-httplib-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev clang-format-14
  xvfb xauth trayer chromium openbox x11-utils python3
)
case "${1:-}" in
  --app) PACKAGES=("${APP_PACKAGES[@]}") ;;
  "") PACKAGES=("${APP_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--app]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node and npm may come from outside Debian on some machines; accept any working pair.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "setup-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  # Another apt or dpkg (an unattended upgrade, a second terminal) may hold the package locks:
  # apt is told to wait for them, and the wait is announced so that it is not taken for a hang.
  lock_wait=600
  echo "setup-deps: when another package manager is running, apt waits up to ${lock_wait} s for its lock"
  apt_get=($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=${lock_wait}")
  locked_or_failed="failed (or the package lock was still held after ${lock_wait} s)"
  "${apt_get[@]}" update -qq || { echo "setup-deps: apt-get update ${locked_or_failed}" >&2; exit 1; }
  "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}" \
    || { echo "setup-deps: installing ${missing[*]} ${locked_or_failed}" >&2; exit 1; }
else
  echo "setup-deps: all packages present"
fi
