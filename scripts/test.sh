#!/usr/bin/env bash
# Installs the packages, builds, and runs every test. Pass a build folder and cmake options to vary the
# build (.ci/run uses this for the sanitizer pass).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=${1:-build}
shift || true
bash scripts/build.sh "$dir" "$@"
# No session bus, so no test reaches the desktop's keyring; the keyring tests start a bus and a keyring of
# their own (tests/app/with-keyring.sh).
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tesmura-no-session-bus
exec ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
