#!/usr/bin/env bash
# scripts/run.sh without a desktop session: one line that says a desktop session is needed, a failing
# status, and nothing installed or built before it.
# The script runs from a copy of the scripts folder whose install and build steps, like the package and
# build tools on PATH, only note that they were called: should the desktop check ever regress, this test
# fails instead of installing packages or building under ctest.
# Usage: run-without-display-check.sh <source folder>
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$1/scripts" "$work/scripts"
calls="$work/calls"
: >"$calls"
stub() {
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 97\n' "$2" "$calls" >"$1"
    chmod +x "$1"
}
stub "$work/scripts/install-deps.sh" "scripts/install-deps.sh"
stub "$work/scripts/build.sh" "scripts/build.sh"
mkdir -p "$work/build/app" "$work/bin"
stub "$work/build/app/tesmura" "build/app/tesmura"
for tool in apt-get apt dpkg sudo cmake ninja make; do
    stub "$work/bin/$tool" "$tool"
done

out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PATH="$work/bin:$PATH" \
    timeout 60 bash "$work/scripts/run.sh" 2>&1)
status=$?
if [ -s "$calls" ]; then
    echo "FAIL: run.sh went on to install, build or start: $(cat "$calls"); output: $out" >&2
    exit 1
fi
if [ "$status" -eq 0 ] || [ "$status" -ge 124 ]; then
    echo "FAIL: status $status, expected a plain failure; output: $out" >&2
    exit 1
fi
if [ "$(printf '%s\n' "$out" | wc -l)" -ne 1 ] || [[ "$out" != *"needs a desktop session"* ]]; then
    echo "FAIL: expected one line saying a desktop session is needed; output: $out" >&2
    exit 1
fi
echo "$out"
