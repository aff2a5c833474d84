#!/usr/bin/env bash
# Start-up, state reports, signals and change notices of the camera process,
# driven through the process monitor and the bus tools.
source "$(dirname "$0")/../lib.sh"
CAM="$BUILD/core/orva"

case "$1" in
states)
    new_root
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE [0-9]+' 15
    # The reports come in order: start, start done, then alive every 10 s.
    order=$(grep -oE '^STATE ORVA_[A-Z_]+' "$E2E_ROOT/monitor.log" | head -2 | tr '\n' ' ')
    [[ "$order" == "STATE ORVA_START STATE ORVA_START_DONE " ]] || fail "order: $order"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_MAIN_ALIVE [0-9]+' 13
    pid=$(camera_pid "$E2E_ROOT/monitor.log")
    grep -q "^STATE ORVA_MAIN_ALIVE $pid\$" "$E2E_ROOT/monitor.log" || fail "alive report names another pid"
    # final_stage flushed the page cache of the simulated device, not the host's.
    [[ "$(cat "$ORVA_ROOT/proc/sys/vm/drop_caches")" == "3" ]] || fail "drop_caches not written in the root"
    grep -q "Main progress start done" "$E2E_ROOT/monitor.log" || fail "start-done log line missing"
    ;;
signals)
    new_root
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 15
    pid=$(camera_pid "$E2E_ROOT/monitor.log")
    kill -PIPE "$pid"
    wait_for "$E2E_ROOT/monitor.log" '^signal SIGPIPE caught$' 5
    sleep 0.3
    kill -0 "$pid" || fail "camera died on SIGPIPE"
    kill -TERM "$MONITOR_PID"
    status=0
    wait "$MONITOR_PID" || status=$?
    PIDS=()
    [[ $status -eq 0 ]] || fail "exit status $status"
    for l in '^signal SIGTERM caught$' '^Main exit \.\.\.$' "^STATE ORVA_MAIN_FINISH $pid\$" '^Main finish over without recycling resources$'; do
        grep -qE -- "$l" "$E2E_ROOT/monitor.log" || fail "missing: $l"
    done
    # A crash is reported as a crash: the monitor sees the signal, and restarts.
    new_root
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 15
    pid=$(camera_pid "$E2E_ROOT/monitor.log")
    kill -SEGV "$pid"
    wait_for "$E2E_ROOT/monitor.log" "^EXIT $pid signal 11\$" 5
    grep -q '^signal SIGSEGV caught$' "$E2E_ROOT/monitor.log" || fail "no SIGSEGV line"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 15
    [[ -e "$ORVA_ROOT/tmp/main_restart" ]] || fail "no restart marker"
    wait_for "$E2E_ROOT/monitor.log" 'Main progress restart done' 15
    ;;
no_monitor)
    new_root
    "$TOOLS/orva-msg" listen 38 >"$E2E_ROOT/reports.log" 2>&1 &
    PIDS+=($!)
    ORVA_DEBUG_LEVEL=1 "$CAM" >"$E2E_ROOT/cam.log" 2>&1 &
    cam=$!
    PIDS+=($cam)
    wait_for "$E2E_ROOT/cam.log" 'Monitor is not ready' 14
    n=$(grep -c 'Wait monitor ready' "$E2E_ROOT/cam.log")
    [[ $n -eq 9 ]] || fail "waited $n times, expected 9"
    sleep 0.5
    kill -0 "$cam" || fail "the process must keep running its loop"
    [[ ! -s "$E2E_ROOT/reports.log" ]] || fail "reports sent without an init thread"
    ;;
change_notice)
    new_root
    start_monitor "$E2E_ROOT/monitor.log" -- "$E2E_CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 15
    "$TOOLS/orva-msg" listen 4096 >"$E2E_ROOT/notices.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
    "$TOOLS/orva-cli" call e2e write | grep -q '^wrote 4$' || fail "write command"
    id=$(printf %s /e2e_writer/section | md5sum | cut -d' ' -f1)
    wait_for "$E2E_ROOT/notices.log" "^4096 20 01000000$id\$" 5
    sleep 0.2
    out=$("$TOOLS/orva-cli" call e2e reloads)
    [[ "$out" == "reloads 1" ]] || fail "watcher saw: $out"
    # The module list of the data store names the data model.
    "$TOOLS/orva-cli" call ds module.list | grep -q 'module\[0\]:e2e_writer' || fail "module.list"
    ;;
long_root)
    # Roots longer than a Unix socket path still reach the bus.
    new_root "/$(printf 'deep%.0s' {1..20})/$(printf 'x%.0s' {1..60})"
    (( ${#ORVA_ROOT} > 108 )) || fail "root is only ${#ORVA_ROOT} bytes"
    start_monitor "$E2E_ROOT/monitor.log" -- "$E2E_CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 15
    "$TOOLS/orva-cli" call e2e write | grep -q '^wrote 4$' || fail "console over a long root"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
echo "PASS $1"
