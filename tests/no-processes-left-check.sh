#!/usr/bin/env bash
# Runs after every other test of the build (a ctest fixture's clean-up): fails when a process that a test
# started, or that the program under test started (a bus, a keyring, an accessibility helper...), is still
# running, names it, and ends it so that the run leaves nothing behind either way.
# Each test carries TESMURA_TEST_BUILD=<build folder> in its environment and hands it on to what it starts.
# A process of a test that still runs belongs to a ctest run (another one may be running on the same build
# folder); one that outlived its test has lost that parent.
# Usage: no-processes-left-check.sh <build folder>
set -uo pipefail
marker="TESMURA_TEST_BUILD=$1"

# True when one of the process's ancestors is a ctest.
under_ctest() {
    local pid=$1 stat comm
    while [ "$pid" -gt 1 ]; do
        read -r stat 2>/dev/null <"/proc/$pid/stat" || return 1
        comm=${stat#*(}
        comm=${comm%)*}
        [ "$comm" != ctest ] || return 0
        stat=${stat##*) }
        read -r _ pid _ <<<"$stat"
    done
    return 1
}

# "<pid> <command line>" for each process that carries the marker and no longer runs under a ctest.
strays() {
    local file pid
    for file in $(grep -lzxF "$marker" /proc/[0-9]*/environ 2>/dev/null || true); do
        pid=${file#/proc/}
        pid=${pid%/environ}
        [ "$pid" != $$ ] || continue
        under_ctest "$pid" && continue
        echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
    done
}

# A process that is ending may need a moment: wait up to five seconds before naming it.
deadline=$((SECONDS + 5))
while left=$(strays) && [ -n "$left" ] && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.2
done
if [ -z "$left" ]; then
    echo "no process started by a test is left"
    exit 0
fi
echo "FAIL: processes started by tests are still running:" >&2
echo "$left" >&2
for pid in $(cut -d' ' -f1 <<<"$left"); do
    kill -TERM "$pid" 2>/dev/null || true
done
sleep 1
for pid in $(strays | cut -d' ' -f1); do
    kill -KILL "$pid" 2>/dev/null || true
done
exit 1
