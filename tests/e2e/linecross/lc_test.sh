#!/usr/bin/env bash
# Line crossing and intrusion on the probe camera's live analytics: the
# scene script walks a box across the frame; the line or region comes from
# the module's default files of a fresh root; `orva-msg listen` records the
# detector messages (0x8003 line crossing, 0x8002 intrusion).
source "$(dirname "$0")/../lib.sh"
PY=/usr/bin/python3
MSG="$TOOLS/orva-msg"
ip link set lo up

# start_cam MODULE REGION_JSON: detection on, one region section.
start_cam() {
    new_root
    mkdir -p "$ORVA_ROOT/tmp/mi_sim"
    echo "# still" >"$ORVA_ROOT/tmp/mi_sim/scene"
    local d="$ORVA_ROOT/etc/default/$1"
    sed -i '0,/"enabled": *"off"/s//"enabled": "on"/' "$d/$1.json"
    printf '[{"region_info_1": %s}]\n' "$2" >"$d/region_info.json"
    start_monitor "$E2E_ROOT/monitor.log" -- "$E2E_CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
    "$MSG" listen 0x8002 0x8003 >"$E2E_ROOT/out.log" 2>&1 &
    PIDS+=("$!")
    sleep 6
}
scene() { printf '%s\n' "$@" >"$ORVA_ROOT/tmp/mi_sim/scene"; date +%s.%N; }
count() { grep -c "^$1 " "$E2E_ROOT/out.log" || true; }
expect() { [[ "$2" == "$3" ]] || { cat "$E2E_ROOT/out.log"; fail "$1: got '$2', expected '$3'"; }; }
LINE='{"id": "5", "sensitivity": "50", "pt1_x": "5000", "pt1_y": "0", "pt2_x": "5000", "pt2_y": "10000", "direction": "%s"}'

case "$1" in
line_both | line_atob | line_btoa)
    dir=${1#line_}
    [[ $dir == both ]] || dir=$([[ $dir == atob ]] && echo AtoB || echo BtoA)
    start_cam linecrossing_detection "$(printf "$LINE" "$dir")"
    scene "object box 1500 hold 0 1000 5000 8 9000 5000" >/dev/null
    sleep 9
    n=$(count 32771)
    echo "line $dir: $n messages"
    if [[ $1 == line_both ]]; then
        expect "crossings" "$n" 1
        $PY - "$(grep -m1 '^32771 ' "$E2E_ROOT/out.log")" <<'PYEOF' || fail "message"
import sys
mid, n, h = sys.argv[1].split()
b = bytes.fromhex(h)
assert int(n) == 1744 == len(b), n
assert b[8] >= 1, b[8]
assert b[1736] == 5, b[1736]
PYEOF
    else
        # The box walks left to right: "AtoB" fires once, "BtoA" never.
        expect "crossings $dir" "$n" "$([[ $dir == AtoB ]] && echo 1 || echo 0)"
    fi
    ;;
esac
