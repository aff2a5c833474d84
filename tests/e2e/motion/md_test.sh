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
# Both default files of the module hold "region_info_1" and they load in
# directory order, so the band goes into both.
start_cam() {
    new_root
    mkdir -p "$ORVA_ROOT/tmp/mi_sim"
    echo "# still" >"$ORVA_ROOT/tmp/mi_sim/scene"
    if [[ -n "${1:-}" ]]; then
        local f
        for f in region_info.json motion_detection.json; do
            f="$ORVA_ROOT/etc/default/motion_detection/$f"
            grep -q '"width": *"10000"' "$f" || fail "no full-frame region in $f"
            sed -i -E 's/("x_coor": *")[0-9]+"/\1'"$1"'"/;s/("width": *")[0-9]+"/\1'"$2"'"/' "$f"
        done
    fi
    start_monitor "$E2E_ROOT/monitor.log" -- "$E2E_CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
    "$MSG" listen 0x8000 0x8001 >"$E2E_ROOT/md.log" 2>&1 &
    LISTENER=$!
    PIDS+=("$LISTENER")
    sleep 0.5
}
scene() { printf '%s\n' "$@" >"$ORVA_ROOT/tmp/mi_sim/scene"; date +%s.%N; }
starts() { grep -c '^32768 ' "$E2E_ROOT/md.log" || true; }
ends() { grep -c '^32769 ' "$E2E_ROOT/md.log" || true; }
wait_count() {   # PATTERN N SECONDS: until N lines of the listener match
    local i
    for ((i = 0; i < $3 * 20; i++)); do
        (($(grep -c -- "$1" "$E2E_ROOT/md.log" || true) >= $2)) && return 0
        sleep 0.05
    done
    cat "$E2E_ROOT/md.log"
    fail "not $2 lines '$1' within $3 s"
}
expect() { [[ "$2" == "$3" ]] || { cat "$E2E_ROOT/md.log"; fail "$1: got '$2', expected '$3'"; }; }

# check_start LINE X0 X1: a start line of orva-msg ("32768 544 HEX") whose
# record says 0x8000 at 520, at least one box, and a box overlapping the
# columns X0..X1 (0..10000).
check_start() {
    $PY - "$@" <<'PYEOF'
import struct, sys
line, x0, x1 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
mid, n, hexs = line.split()
b = bytes.fromhex(hexs)
assert int(n) == 544 == len(b), "length %s" % n
state, = struct.unpack_from("<I", b, 520)
count, = struct.unpack_from("<H", b, 516)
assert state == 0x8000 and 1 <= count <= 64, (state, count)
boxes = [struct.unpack_from("<4h", b, 4 + 8 * k) for k in range(count)]
assert any(l <= x1 and r >= x0 and t <= 6000 and bt >= 4000 for l, t, r, bt in boxes), boxes
print(count, boxes)
PYEOF
}

case "$1" in
moving)
    start_cam
    sleep 20
    expect "messages of a still scene" "$(wc -l <"$E2E_ROOT/md.log")" 0
    t0=$(scene "object box 1500 hold 0 1000 5000 8 9000 5000")
    wait_for "$E2E_ROOT/md.log" '^32768 ' 4
    t1=$(date +%s.%N)
    $PY -c "import sys; d = $t1 - $t0; print('start after %.2f s' % d); sys.exit(0 if d <= 2.0 else 1)" || fail "late start"
    # Where the box was: it moves 1000 a second from 1000, 1000 wide.
    check_start "$(grep -m1 '^32768 ' "$E2E_ROOT/md.log")" 1000 4500 || fail "start record"
    expect "ends while the box moves" "$(ends)" 0
    # The path ends 8 s after the write; end_frames (5) still processed
    # frames at 5 a second, after the trajectory has stood for 3 of them.
    sleep "$($PY -c "import time; print(max(0.0, $t0 + 8.3 - time.time()))")"
    expect "ends while the box moves" "$(ends)" 0
    t2=$(date +%s.%N)
    wait_count '^32769 ' 1 4
    t3=$(date +%s.%N)
    $PY -c "d = $t3 - $t2; print('end %.2f s after the box stopped' % d); import sys; sys.exit(0 if 0.6 <= d <= 3.0 else 1)" ||
        fail "end too early or late"
    sleep 1
    expect "starts" "$(starts)" 1
    expect "ends" "$(ends)" 1
    grep -q '^32769 0$' "$E2E_ROOT/md.log" || fail "end with a payload"
    ;;
lighting)
    start_cam
    sleep 6
    for lux in 4000 400 4000 400; do
        echo "$lux" >"$ORVA_ROOT/tmp/mi_sim/lux"
        sleep 3
    done
    expect "starts on light steps" "$(starts)" 0
    ;;
left_region)
    start_cam 0 3333
    sleep 6
    scene "object box 1500 hold 0 7000 5000 2.5 9700 5000" >/dev/null
    sleep 6
    expect "starts for the right third" "$(starts)" 0
    scene "object box 1500 hold 0 300 5000 2.5 3000 5000" >/dev/null
    sleep 6
    expect "starts for the left third" "$(starts)" 1
    ;;
alarm_end)
    # A box that keeps moving; the lens mask and the motion switch end the
    # alarm at once.
    start_cam
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact)
    wait_http
    "${C[@]}" login >/dev/null || fail "login"
    sleep 4
    scene "object box 1500 loop 0 1000 5000 3 9000 5000 6 1000 5000" >/dev/null
    wait_count '^32768 ' 1 5
    "${C[@]}" request '{"method":"set","lens_mask":{"lens_mask_info":{"enabled":"on"}}}' >/dev/null || fail "mask on"
    "$MSG" send 0x7000 01000000 >/dev/null
    wait_count '^32769 ' 1 1
    "${C[@]}" request '{"method":"set","lens_mask":{"lens_mask_info":{"enabled":"off"}}}' >/dev/null || fail "mask off"
    "$MSG" send 0x7000 00000000 >/dev/null
    wait_count '^32768 ' 2 8
    "${C[@]}" request '{"method":"set","motion_detection":{"motion_det":{"enabled":"off"}}}' >/dev/null ||
        fail "motion off"
    "$MSG" send 0x80c8 01000000 >/dev/null
    wait_count '^32769 ' 2 1
    sleep 4
    expect "starts while motion detection is off" "$(starts)" 2
    expect "ends" "$(ends)" 2
    ;;
probe)
    start_cam
    sleep 6
    scene "object box 1500 hold 0 1000 5000 6 9000 5000"
    sleep 9
    cat "$E2E_ROOT/md.log"
    ;;
esac
