#!/usr/bin/env bash
# Installs the packages, builds, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
# The window needs a desktop; say so before installing and building rather than abort in Qt afterwards. An
# explicitly chosen Qt platform (QT_QPA_PLATFORM) is left to Qt.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
    echo "scripts/run.sh: Tesmura needs a desktop session (neither DISPLAY nor WAYLAND_DISPLAY is set); run it from a terminal on the desktop, or only build with bash scripts/build.sh" >&2
    exit 1
fi
bash scripts/install-deps.sh
bash scripts/build.sh build
exec ./build/app/tesmura
