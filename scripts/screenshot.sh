#!/usr/bin/env bash
# Pictures of the main window, taken headless:
#   docs/main-window.png  the window signed in (against a loopback token endpoint) with Thai captions and
#                         a small workbook, drawn on Qt's offscreen platform;
#   docs/xvfb-start.png   the screen of an Xvfb display a few seconds after the program itself started on it,
#                         which shows that the program opens its window on an X desktop.
# Pass a build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in xvfb-run xauth; do
    command -v "$tool" >/dev/null ||
        { echo "scripts/screenshot.sh: $tool is missing (packages xvfb, xauth: bash scripts/install-deps.sh)" >&2; exit 1; }
done
dir=${1:-build}
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" --target tesmura app_window_screenshot
mkdir -p docs
# No session bus: the keyring is left alone.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tesmura-no-session-bus
QT_QPA_PLATFORM=offscreen "$dir/tests/app/app_window_screenshot" window docs/main-window.png
xvfb-run -a -s "-screen 0 1400x860x24" bash -c '
    "$1/app/tesmura" &
    program=$!
    sleep 3
    "$1/tests/app/app_window_screenshot" screen "$2"
    kill "$program"
    wait "$program" 2>/dev/null || true
' _ "$dir" docs/xvfb-start.png
echo "docs/main-window.png docs/xvfb-start.png written"
