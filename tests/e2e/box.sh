#!/usr/bin/env bash
# box.sh NAME COMMAND [ARGS...]: runs one end-to-end test's COMMAND in a box
# of its own, so that nothing it starts outlives it, however it ends.
#
# The box is a new PID, mount and System V IPC namespace with private /proc,
# /tmp, /dev/shm and /run/netns (tmpfs). This script is the box's first
# process (pid 1 inside). When it ends - after the command, or killed with
# the test by ctest's time-out (ctest kills the process tree with SIGKILL,
# `--kill-child` covers a kill of unshare alone) - the kernel kills every
# process still in the box and frees what only the box held: the namespaces
# made with `ip netns add`, mounts, camera roots and other files under /tmp,
# shared memory and semaphores. Nothing can leave the box: processes started
# in subshells, through `ip netns exec` or `unshare -n`, or detached with
# setsid stay in its PID namespace.
#
# A process still running when COMMAND has ended is the test's own leak: it
# is printed, appended to $ORVA_BUILD_DIR/Testing/orva-run/left/NAME for the
# run's last check (tests/leftovers.py), and then ended. Source and build
# folders under /tmp stay visible inside the box.
set -uo pipefail

if [[ "${1:-}" != --init ]]; then
    if (($# < 2)); then
        echo "usage: box.sh NAME COMMAND [ARGS...]" >&2
        exit 64
    fi
    # Not root: the same namespaces under a user namespace of our own.
    userns=()
    ((EUID == 0)) || userns=(--user --map-root-user)
    exec unshare "${userns[@]}" --pid --fork --kill-child --mount-proc --ipc -- bash "${BASH_SOURCE[0]}" --init "$@"
fi
shift
NAME="$1"
shift

die() {
    echo "box.sh: $*" >&2
    exit 70
}

# Private file systems over the shared places a test writes to. The host's
# /tmp stays reachable through a descriptor until the folders the test runs
# from are bound back.
exec {host_tmp}</tmp || die "cannot open /tmp"
mkdir -p /run/netns || die "cannot make /run/netns"
mount -t tmpfs -o mode=1777 orva-box /tmp || die "cannot mount a private /tmp"
mount -t tmpfs -o mode=1777 orva-box /dev/shm || die "cannot mount a private /dev/shm"
mount -t tmpfs -o mode=755 orva-box /run/netns || die "cannot mount a private /run/netns"
for d in "${ORVA_SOURCE_DIR:-}" "${ORVA_BUILD_DIR:-}"; do
    [[ "$d" == /tmp/* ]] || continue
    mkdir -p "$d"
    mount --no-canonicalize --bind "/proc/self/fd/$host_tmp/${d#/tmp/}" "$d" || die "cannot bind $d"
done
exec {host_tmp}<&-

RUN_DIR=""
if [[ -n "${ORVA_BUILD_DIR:-}" ]]; then
    RUN_DIR="$ORVA_BUILD_DIR/Testing/orva-run"
    mkdir -p "$RUN_DIR/left"
    echo "$NAME" >>"$RUN_DIR/boxes"
fi

# Scripts that source tests/e2e/lib.sh check that they run in this box.
ORVA_E2E_BOX="$(readlink /proc/self/ns/pid)"
export ORVA_E2E_BOX

# live: every process of the box but this one, zombies aside.
live() {
    local d p st
    LIVE=()
    for d in /proc/[0-9]*; do
        p="${d#/proc/}"
        [[ "$p" == 1 ]] && continue
        { read -r st <"$d/stat"; } 2>/dev/null || continue
        st="${st##*) }"
        [[ "${st:0:1}" == Z ]] && continue
        LIVE+=("$p")
    done
}

on_signal() {
    trap '' TERM INT HUP
    [[ -n "${CHILD:-}" ]] && kill -TERM "$CHILD" 2>/dev/null
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -n "${CHILD:-}" ]] && kill -0 "$CHILD" 2>/dev/null || break
        sleep 0.05
    done
    exit "$1"
}
trap 'on_signal 143' TERM
trap 'on_signal 130' INT
trap 'on_signal 129' HUP

# An asynchronous command would start with SIGINT and SIGQUIT ignored.
(
    trap - INT QUIT
    exec "$@"
) &
CHILD=$!
wait "$CHILD"
RC=$?

# A process still running now was left by the test: it is named and ended.
report=()
live
for p in "${LIVE[@]}"; do
    args=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) || continue
    report+=("process $p: ${args% }")
done
if ((${#report[@]})); then
    {
        echo "box.sh: $NAME left running when it ended (ended now):"
        printf '  %s\n' "${report[@]}"
    } >&2
    [[ -n "$RUN_DIR" ]] && printf '%s\n' "${report[@]}" >>"$RUN_DIR/left/$NAME"
    live
    ((${#LIVE[@]})) && kill -TERM "${LIVE[@]}" 2>/dev/null
    for ((i = 0; i < 40; i++)); do
        live
        ((${#LIVE[@]})) || break
        sleep 0.05
    done
fi
# Named network namespaces the test left go with the box anyway, as do its
# mounts; deleting them here frees their interfaces before the box's last
# process has gone.
for n in /run/netns/*; do
    [[ -e "$n" ]] && ip netns del "${n##*/}" 2>/dev/null
done
# Whatever is left dies with this process.
exit "$RC"
