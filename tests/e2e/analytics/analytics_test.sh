#!/usr/bin/env bash
# The analytics of a probe camera on the simulated sensor, in a network
# namespace of its own (the caller wraps each case in `unshare -n`). The scene
# script of the test root says what the sensor sees; the probe module counts
# the records of the channels and dumps the masks.
source "$(dirname "$0")/../lib.sh"
PY=/usr/bin/python3
CLI="$TOOLS/orva-cli"
MSG="$TOOLS/orva-msg"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

# start_cam SCENE [RESET_DELAY [MASKED]]: a fresh root whose sensor plays
# SCENE; MASKED starts the camera with the lens mask on.
start_cam() {
    new_root
    mkdir -p "$ORVA_ROOT/tmp/mi_sim"
    printf '%s\n' "$1" >"$ORVA_ROOT/tmp/mi_sim/scene"
    if [[ -n "${2:-}" ]]; then
        sed -i -E 's/("reset_delay_time": *")[0-9]+"/\1'"$2"'"/' "$ORVA_ROOT/etc/default/ams_vdr/ams_vdr.json"
    fi
    [[ -n "${3:-}" ]] && sed -i 's/"off"/"on"/' "$ORVA_ROOT/etc/default/lens_mask/lens_mask.json"
    start_monitor "$E2E_ROOT/monitor.log" -- "$E2E_CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
    [[ -n "${3:-}" ]] || wait_for_count 1 10 10
}

stats() { "$CLI" call probe stats 2>/dev/null; }
# field CH NAME: one value of the probe's stats.
field() { stats | sed -nE "s/^ch=$1 (.* )?$2=([0-9]+).*/\2/p"; }
wait_for_count() {   # CH N SECONDS
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        (($(field "$1" count) >= $2)) && return 0
        sleep 0.1
    done
    fail "channel $1 did not reach $2 records"
}
growth() {   # CH SECONDS: records of a channel during that time
    local a b
    a=$(field "$1" count)
    sleep "$2"
    b=$(field "$1" count)
    echo $((b - a))
}
expect() { [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"; }
expect_range() { (($2 >= $3 && $2 <= $4)) || fail "$1: $2 not in $3..$4"; }

# mask_check PGM ROW0 ROW1 COL0 COL1: every set pixel lies in the rows and
# columns given, and some are set; prints the number set.
mask_check() {
    $PY - "$@" <<'PYEOF'
import sys
path, r0, r1, c0, c1 = sys.argv[1], *map(int, sys.argv[2:])
data = open(path, "rb").read()
magic, size, maxv, px = data.split(b"\n", 3)
w, h = map(int, size.split())
assert magic == b"P5" and len(px) == w * h, "not a PGM of its size"
on = [(x, y) for y in range(h) for x in range(w) if px[y * w + x]]
bad = [(x, y) for (x, y) in on if not (r0 <= y <= r1 and c0 <= x <= c1)]
if bad or not on:
    sys.exit("%s: %d set, %d outside rows %d..%d cols %d..%d, e.g. %s" % (path, len(on), len(bad), r0, r1, c0, c1, bad[:5]))
print(len(on))
PYEOF
}

case "$1" in
console)
    start_cam ""
    expect "vdr gmm start" "$("$CLI" call ams vdr '{"func_name":"gmm","value":1}' 2>/dev/null)" \
        "Start failed. Please check the config switch or it is in reset status."
    expect "adr awf" "$("$CLI" call ams adr '{"func_name":"awf","value":1}' 2>/dev/null)" "awf not found in adr"
    usage="$("$CLI" call ams vdr 2>/dev/null || true)"
    expect "usage" "$usage" "Wrong usage. The format is a json, for example, '{\"func_name\":string_value,\"value\":int_value}'
string_value is : \"vdr_md\" or \"vdr_od\",etc, int_value is a number: 0 for stop, 1 for start, 2 for reset, 3 for get_status"
    ;;
still)
    # No objects, no clock: after the warm-up nothing is foreground.
    start_cam "# a still street"
    sleep 4
    "$CLI" call probe clear >/dev/null
    sleep 3
    n1=$(field 1 count)
    expect_range "frames in 3 s" "$n1" 40 47
    expect "frame-difference foreground" "$(field 2 fg_max)" 0
    fg3=$(field 3 fg_max)
    expect_range "background-model foreground (of 14400)" "$fg3" 0 143
    echo "still: $n1 frames in 3 s, largest fg_count channel 2: 0, channel 3: $fg3"
    ;;
moving)
    # A box 72 pixels tall crossing the middle of the picture and back.
    start_cam "object box 2000 loop 0 2000 5000 3 8000 5000 6 2000 5000"
    expect "first processed frame publishes nothing" "$(stats | sed -nE 's/^ch2_first_at=//p')" 6
    sleep 3
    "$CLI" call probe clear >/dev/null
    sleep 4
    n1=$(field 1 count)
    n2=$(field 2 count)
    expect_range "frames in 4 s" "$n1" 56 63
    expect_range "frame-difference masks in 4 s (fg_rate 5)" "$n2" 18 22
    "$CLI" call probe dump >/dev/null || fail "dump"
    d="$ORVA_ROOT/tmp/ams_probe"
    # Mask rows of the box: 8-pixel blocks (channel 2), 4-pixel pixels
    # widened by the refinement (channel 3); one more of slack each side.
    s2=$(mask_check "$d/ch2_union.pgm" 17 27 9 70) || fail "channel 2 mask"
    s3=$(mask_check "$d/ch3_union.pgm" 33 57 18 142) || fail "channel 3 mask"
    mask_check "$d/ch3_last.pgm" 33 57 18 142 >/dev/null || fail "channel 3 last mask"
    # A reset: the first processed frame after it publishes nothing, so the
    # channel-2 records leave out one processed frame once.
    "$MSG" send 0x807b 00 >/dev/null
    sleep 1
    at=$(stats | sed -nE 's/^ch2_at=//p')
    $PY -c '
import sys
v = [int(x) for x in sys.argv[1].split(",")]
gaps = [b - a for a, b in zip(v, v[1:])]
sys.exit(0 if gaps.count(6) == 1 and all(g in (3, 6) for g in gaps) else "gaps %s" % gaps)' "$at" ||
        fail "no skipped frame after the reset: $at"
    # The square-root table's shared memory carries this root's suffix and
    # under a test root is unlinked as soon as it is mapped, so not even a
    # killed camera leaves it behind.
    shm=$(stats | sed -nE 's/^shm=//p')
    [[ "$shm" == sync_shm_ams_1_* ]] || fail "shared memory named '$shm'"
    pid=$(camera_pid "$E2E_ROOT/monitor.log")
    grep -q "/dev/shm/$shm (deleted)" "/proc/$pid/maps" || fail "the table is not mapped from $shm"
    [[ ! -e "/dev/shm/$shm" ]] || fail "/dev/shm/$shm left in /dev/shm"
    echo "moving: $n1 frames and $n2 masks in 4 s; set pixels in the unions: channel 2 $s2, channel 3 $s3; after the reset: $at; $shm mapped and already unlinked"
    ;;
lens_mask)
    start_cam ""
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact)
    wait_http
    "${C[@]}" login >/dev/null || fail "login"
    "${C[@]}" request '{"method":"set","lens_mask":{"lens_mask_info":{"enabled":"on"}}}' >/dev/null ||
        fail "set lens_mask_info"
    "$MSG" send 0x7000 01000000 >/dev/null
    sleep 0.15
    expect "records while masked" "$(growth 1 1.5)" 0
    "${C[@]}" request '{"method":"set","lens_mask":{"lens_mask_info":{"enabled":"off"}}}' >/dev/null ||
        fail "clear lens_mask_info"
    "$MSG" send 0x7000 00000000 >/dev/null
    n=$(field 1 count)
    wait_for_count 1 $((n + 10)) 5
    echo "lens mask: no frames while on, frames again after off"
    ;;
lens_mask_at_start)
    # Masked from the start: the frame source comes up without a stream and
    # opens it when the mask goes off.
    start_cam "" 0 masked
    sleep 2
    expect "records while masked" "$(field 1 count)" 0
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact)
    wait_http
    "${C[@]}" login >/dev/null || fail "login"
    "${C[@]}" request '{"method":"set","lens_mask":{"lens_mask_info":{"enabled":"off"}}}' >/dev/null ||
        fail "clear lens_mask_info"
    "$MSG" send 0x7000 00000000 >/dev/null
    wait_for_count 1 10 5
    echo "lens mask at start: no frames, then frames after 0x7000 with the mask off"
    ;;
movement)
    start_cam "object square 1500 loop 0 3000 3000 2 7000 7000 4 3000 3000"
    sleep 1
    zeros=$(printf '0%.0s' {1..64})
    "$MSG" send 0x700a "01000000$zeros" >/dev/null
    sleep 0.3
    expect "background records while moving" "$(growth 4 1.5)" 0
    expect "foreground records while moving" "$(growth 3 0.5)" 0
    (($(growth 1 0.5) > 4)) || fail "frames stopped while moving"
    "$MSG" send 0x700a "00000000$zeros" >/dev/null
    n=$(field 4 count)
    wait_for_count 4 $((n + 10)) 5
    echo "movement: channels 3 and 4 stopped until the camera stood still"
    ;;
reset_delay)
    start_cam "" 5
    for k in 1 2 3; do
        "$MSG" send 0x800c 00 >/dev/null
        [[ $k == 1 ]] && { sleep 0.3; a=$(field 1 count); }
        ((k < 3)) && sleep 0.8
    done
    last=$(date +%s.%N)
    sleep 0.2
    b=$(field 1 count)
    expect "frames after the first request" "$((b - a))" 0
    # Stopped until 5 s after the last request.
    for ((i = 0; i < 80; i++)); do
        (($(field 1 count) > b)) && break
        sleep 0.1
    done
    back=$(date +%s.%N)
    t=$($PY -c "print(round(float('$back') - float('$last'), 1))")
    $PY -c "import sys; sys.exit(0 if 4.7 <= $t <= 6.2 else 1)" || fail "frames again after $t s"
    echo "reset delay: stopped at once, frames again $t s after the last request"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
