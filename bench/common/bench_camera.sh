# Sourced by the streaming benchmarks: a work folder with a fresh camera root,
# clean-up of every process they start, and the camera under the monitor.
# Needs SRC and BUILD set.

# bench_root NAME: $WORK (removed at exit), $ORVA_ROOT laid out in it, and
# $PIDS, the processes killed and waited for at exit.
bench_root() {
    WORK="$(mktemp -d "/tmp/orva-$1-bench-XXXXXX")"
    PIDS=()
    trap bench_cleanup EXIT
    "$SRC/scripts/mkroot.sh" "$SRC/rootfs" "$WORK/root"
    export ORVA_ROOT="$WORK/root"
}

bench_cleanup() {
    for p in "${PIDS[@]:-}"; do [[ -n "$p" ]] && kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]:-}"; do [[ -n "$p" ]] && wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}

# bench_started_pid LOG NAME: waits (up to 20 s) for the end of the start
# that orva-monitor logs in LOG and prints the camera's pid; ends the script
# when there is none.
bench_started_pid() {
    local i pid
    for ((i = 0; i < 200; i++)); do
        grep -q '^STATE ORVA_START_DONE' "$1" && break
        sleep 0.1
    done
    pid=$(grep -m1 -oE '^STATE ORVA_START [0-9]+' "$1" | awk '{print $3}')
    [[ -n "$pid" ]] || { echo "the $2 did not start" >&2; tail "$1" >&2; exit 1; }
    echo "$pid"
}

# bench_start_camera BINARY: runs it under orva-monitor and waits (up to 20 s)
# for the end of its start; $CAM_PID is the camera process.
bench_start_camera() {
    "$BUILD/tools/orva-monitor" -- "$1" >"$WORK/monitor.log" 2>&1 &
    PIDS+=($!)
    CAM_PID=$(bench_started_pid "$WORK/monitor.log" camera) || exit 1
}

# bench_wait_rss_stable PID: waits (at most 120 s) until the process's
# resident size grows by less than 64 KiB in 6 s. The stream buffers' pools
# are touched for the first time as they fill; that growth would otherwise
# count as the clients' memory.
bench_wait_rss_stable() {
    local prev now i
    prev=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
    for ((i = 0; i < 20; i++)); do
        sleep 6
        now=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
        ((now - prev < 64)) && return 0
        prev=$now
    done
    echo "resident size of $1 still growing: $now KiB" >&2
}
