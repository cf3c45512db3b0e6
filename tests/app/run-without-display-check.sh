#!/usr/bin/env bash
# scripts/run.sh without a desktop session: one line that says a desktop session is needed, a failing
# status, and nothing installed or built before it.
# Usage: run-without-display-check.sh <source folder>
set -uo pipefail
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 bash "$1/scripts/run.sh" 2>&1)
status=$?
if [ "$status" -eq 0 ] || [ "$status" -ge 124 ]; then
    echo "FAIL: status $status, expected a plain failure; output: $out" >&2
    exit 1
fi
if [ "$(printf '%s\n' "$out" | wc -l)" -ne 1 ] || [[ "$out" != *"needs a desktop session"* ]]; then
    echo "FAIL: expected one line saying a desktop session is needed; output: $out" >&2
    exit 1
fi
echo "$out"
