#!/usr/bin/env bash
# Motion detection of a probe camera on the simulated sensor, in a network
# namespace of its own (the caller wraps each case in `unshare -n`): the
# scene script says what the sensor sees, `orva-msg listen` records the
# motion start and end messages.
source "$(dirname "$0")/../lib.sh"
PY=/usr/bin/python3
MSG="$TOOLS/orva-msg"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

# start_cam [REGION_X REGION_W]: a fresh root with a still scene; with a
# region, the only motion region is that band of the frame (0..10000).
start_cam() {
    new_root
    mkdir -p "$ORVA_ROOT/tmp/mi_sim"
    echo "# still" >"$ORVA_ROOT/tmp/mi_sim/scene"
    if [[ -n "${1:-}" ]]; then
        sed -i -E '/"region_info_1"/,/\}/{s/("x_coor": *")[0-9]+"/\1'"$1"'"/;s/("width": *")[0-9]+"/\1'"$2"'"/}' \
            "$ORVA_ROOT/etc/default/motion_detection/motion_detection.json"
    fi
    start_monitor "$E2E_ROOT/monitor.log" -- "$E2E_CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
    "$MSG" listen 0x8000 0x8001 >"$E2E_ROOT/md.log" 2>&1 &
    LISTENER=$!
    PIDS+=("$LISTENER")
    sleep 0.5
}
scene() { printf '%s\n' "$@" >"$ORVA_ROOT/tmp/mi_sim/scene"; date +%s.%N; }
starts() { grep -c '0x8000' "$E2E_ROOT/md.log" || true; }
ends() { grep -c '0x8001' "$E2E_ROOT/md.log" || true; }
expect() { [[ "$2" == "$3" ]] || { cat "$E2E_ROOT/md.log"; fail "$1: got '$2', expected '$3'"; }; }

case "$1" in
probe)
    start_cam
    sleep 6
    scene "object box 1500 hold 0 1000 5000 6 9000 5000"
    sleep 9
    cat "$E2E_ROOT/md.log"
    grep -a "MD \|md \|vdr_md\|DS\]" "$E2E_ROOT/monitor.log" | head -30
    ;;
esac
