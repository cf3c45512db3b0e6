#!/usr/bin/env bash
# Runs the keyring wrapper around short commands many times in a row, reading its output through a pipe as
# ctest does, and checks after every run that it returned promptly with the command's own status, that the
# keyring owned its name on the bus before the command started, and that no process it started and no
# temporary folder of it is left.
# Usage: with-keyring-check.sh <with-keyring.sh> [runs]
set -euo pipefail
wrapper=$1
runs=${2:-50}
limit=40 # seconds: far beyond a sound run, far below the time a stray holding the pipe keeps it open

check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
mkdir "$check/tmp"
# Every process the wrapper starts inherits this marker; none of the check's own processes carries it.
marker="$$-$RANDOM$RANDOM"
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Processes that carry this check's marker in their environment.
leftovers() {
    local file pid
    for file in $(grep -lzx "TESMURA_KEYRING_CHECK=$marker" /proc/[0-9]*/environ 2>/dev/null || true); do
        pid=${file#/proc/}
        pid=${pid%/environ}
        echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
    done
}

# run <name> <expected status> <text the output must hold> <command...>
run() {
    local name=$1 expected=$2 text=$3 status=0 start elapsed left
    shift 3
    start=$(date +%s%N)
    # The reading end gives up after the limit, so a stray that keeps the pipe open shows as a slow run.
    TESMURA_KEYRING_CHECK=$marker TMPDIR="$check/tmp" timeout -k 2 "$limit" "$wrapper" "$@" 2>&1 \
        | timeout "$limit" cat >"$check/out" || status=$?
    elapsed=$((($(date +%s%N) - start) / 1000000))
    [ "$elapsed" -lt $((limit * 1000)) ] || fail "$name: returned after $elapsed ms"
    [ "$status" -eq "$expected" ] || fail "$name: status $status, expected $expected; output: $(cat "$check/out")"
    [ -z "$text" ] || grep -q -- "$text" "$check/out" || fail "$name: output lacks '$text': $(cat "$check/out")"
    left=$(leftovers)
    [ -z "$left" ] || fail "$name: processes left after the run: $left"
    [ -z "$(ls -A "$check/tmp")" ] || fail "$name: temporary files left: $(ls -A "$check/tmp")"
}

# The name of the keyring is asked without starting anything: it must already be owned.
owner=(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets)
for ((i = 1; i <= runs; i++)); do
    run "run $i" 0 "boolean true" "${owner[@]}"
done
run "failing command" 3 "" sh -c 'exit 3'
run "command ended by a signal" 143 "" sh -c 'kill -TERM $$'
# A wrapper stopped from outside while its command runs ends what it started too.
TESMURA_KEYRING_CHECK=$marker TMPDIR="$check/tmp" "$wrapper" sleep 60 >"$check/out" 2>&1 &
wrapper_pid=$!
for ((i = 0; i < 200; i++)); do
    # The command itself (the wrapper's own command line holds the same words).
    leftovers | grep -q '^[0-9]* sleep 60' && break
    sleep 0.05
done
start=$(date +%s%N)
kill -TERM "$wrapper_pid"
status=0
wait "$wrapper_pid" || status=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
[ "$elapsed" -lt $((limit * 1000)) ] || fail "stopped wrapper: returned after $elapsed ms"
[ "$status" -eq 143 ] || fail "stopped wrapper: status $status, expected 143; output: $(cat "$check/out")"
left=$(leftovers)
[ -z "$left" ] || fail "stopped wrapper: processes left: $left"

# Nothing comes back a little later either (a stray daemon once recreated the removed home folder).
sleep 1
left=$(leftovers)
[ -z "$left" ] || fail "processes left at the end: $left"
[ -z "$(ls -A "$check/tmp")" ] || fail "temporary files at the end: $(ls -A "$check/tmp")"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "$runs runs of the keyring wrapper: each returned promptly and left nothing behind"
