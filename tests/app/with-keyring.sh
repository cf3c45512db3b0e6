#!/usr/bin/env bash
# Runs a command against a real, unlocked OS keyring of its own: a private session bus, a throw-away home
# folder and gnome-keyring-daemon unlocked with a test password. The command starts only once the keyring
# owns its name on the bus; when the command ends, the keyring and the bus are ended and waited for before
# the folder is removed. Both daemons are children of this script and write to files only, so neither can
# keep a caller's pipe open or outlive the run.
set -euo pipefail
work=$(mktemp -d)
bus_pid='' keyring_pid='' command_pid='' stopping=''
# A signal is noted and passed on to the command once it runs; the script leaves at the points that check
# the note (stopped), so it never leaves between starting a child and noting the child's PID.
on_signal() {
    stopping=$1
    [ -z "$command_pid" ] || kill -TERM "$command_pid" 2>/dev/null || true
}
trap 'on_signal 143' TERM
trap 'on_signal 130' INT
trap 'on_signal 129' HUP

# True while the process runs (an ended child stays a zombie until it is waited for).
running() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    [ "${stat:0:1}" != Z ]
}

# Asks a child to end, and kills it when it has not ended within five seconds.
stop() {
    local pid=$1 i
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
        running "$pid" || break
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# The daemons' messages, shown when something went wrong. The bus's note that it may not raise its file
# limit (seen when run as root) says nothing about the run.
daemon_logs() {
    grep -hv 'Failed to set fd limit' "$work/bus.log" "$work/keyring.log" >&2 2>/dev/null || true
}

finish() {
    local status=$?
    # The cleanup is bounded (see stop) and is not cut short by a further signal.
    trap - EXIT
    trap '' TERM INT HUP
    stop "$command_pid"
    stop "$keyring_pid"
    stop "$bus_pid"
    [ "$status" -eq 0 ] || daemon_logs
    rm -rf "$work"
    exit "$status"
}
trap finish EXIT

# Ends the script when a signal came.
stopped() {
    [ -z "$stopping" ] || exit "$stopping"
}
stopped

# Waits up to twenty seconds (a loaded machine) for a name to be owned on the bus.
wait_for_name() {
    local deadline=$((${EPOCHREALTIME//[!0-9]/} + 20000000))
    while [ "${EPOCHREALTIME//[!0-9]/}" -lt "$deadline" ]; do
        if dbus-send --session --reply-timeout=1000 --print-reply=literal --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true; then
            return 0
        fi
        [ -z "${2:-}" ] || running "$2" || break
        stopped
        sleep 0.05
    done
    echo "with-keyring.sh: $1 did not appear on the private session bus" >&2
    return 1
}

home="$work/home"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_RUNTIME_DIR="$home/run" TESMURA_KEYRING_SESSION=1
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# A bus that starts no services on demand: every process on it is one started here.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile </dev/null >/dev/null 2>"$work/bus.log" &
bus_pid=$!
wait_for_name org.freedesktop.DBus "$bus_pid"

printf 'test-keyring-password' |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
keyring_pid=$!
wait_for_name org.freedesktop.secrets "$keyring_pid"

# In the background so that a signal to this script is handled at once; the command keeps this stdin.
"$@" <&0 &
command_pid=$!
stopped
status=0
wait "$command_pid" || status=$?
stopped
command_pid=''
exit "$status"
