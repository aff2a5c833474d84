#!/usr/bin/env bash
# Line crossing, intrusion and the detection regions on the live camera:
# the scene script walks a box across the frame; the lines, the intrusion
# region and the detection regions go through the local API (client.py, as
# root);
# `orva-msg listen` records the detector messages (0x8003 line crossing,
# 0x8002 intrusion) and the alarm modules' ONVIF state (0x7009 {code,
# state}), each line with the time it arrived.
source "$(dirname "$0")/../lib.sh"
PY=/usr/bin/python3
MSG="$TOOLS/orva-msg"
CAM="$BUILD/core/orva"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

# start_cam MODULE [plain]: a fresh root with detection of MODULE on, the
# scene still.
start_cam() {
    new_root
    mkdir -p "$ORVA_ROOT/tmp/mi_sim"
    echo "# still" >"$ORVA_ROOT/tmp/mi_sim/scene"
    local d="$ORVA_ROOT/etc/default/$1"
    sed -i '0,/"enabled": *"off"/s//"enabled": "on"/' "$d/$1.json"
    # PLAIN: the intrusion node without its global-change suppression (the
    # visits and the threshold of the plain rules; the shipped suppression
    # is the scripted day's to check).
    [[ "${2:-}" != plain ]] ||
        sed -i 's/"id_suppress_enable": *"1"/"id_suppress_enable": "0"/' "$ORVA_ROOT/etc/default/ams_vdr/ams_vdr.json"
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    wait_streaming_ready "$E2E_ROOT/monitor.log" 30
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact)
    wait_http || fail "no local API"
    "${C[@]}" login >/dev/null || fail "login"
    "$MSG" listen 0x8002 0x8003 0x7009 0x80cc 0x80cd | $PY "$SRC/tests/e2e/alarm/outputs.py" stamp >"$E2E_ROOT/out.log" 2>&1 &
    PIDS+=("$!")
}
# scene LINE...: the scene script; prints when it was written.
scene() { printf '%s\n' "$@" >"$ORVA_ROOT/tmp/mi_sim/scene"; date +%s.%N; }
# lines ID: the logged lines "T ID LEN HEX" of message ID (decimal).
lines() { awk -v id="$(($1))" '$2 == id' "$E2E_ROOT/out.log"; }
count() { lines "$1" | wc -l; }
expect() { [[ "$2" == "$3" ]] || { cat "$E2E_ROOT/out.log"; fail "$1: got '$2', expected '$3'"; }; }
# code JSON: the request's error code.
code() {
    "${C[@]}" request "$1" | $PY -c 'import json,sys; a=json.load(sys.stdin); r=a.get("result",{}).get("responses",[a]); print(r[0].get("error_code", a.get("error_code")) if r else a.get("error_code"))'
}
# onvif_states CODE: the states of the 0x7009 messages about CODE, in order.
onvif_states() {
    lines 0x7009 | $PY -c '
import struct, sys
for l in sys.stdin:
    code, state = struct.unpack("<2I", bytes.fromhex(l.split()[3]))
    if code == int(sys.argv[1]):
        print(state)' "$1" | tr '\n' ' '
}
# A line entry of "add_regions": ID X1 Y1 X2 Y2 DIRECTION.
LINE='{"id":"%s","sensitivity":"50","pt1_x":"%s","pt1_y":"%s","pt2_x":"%s","pt2_y":"%s","direction":"%s"}'

case "$1" in
line_both | line_atob | line_btoa)
    # The vertical line down the middle (id 5) through "add_regions"; with
    # "both" also a line whose two ends are one point (id 6). The box walks
    # left to right (crossing at about 4 s), waits, and walks back (crossing
    # at about 15 s).
    dir=${1#line_}
    [[ $dir == both ]] || dir=$([[ $dir == atob ]] && echo AtoB || echo BtoA)
    start_cam linecrossing_detection
    L=$(printf "$LINE" 5 5000 0 5000 10000 "$dir")
    [[ $dir != both ]] || L="$L,$(printf "$LINE" 6 5000 5000 5000 5000 both)"
    expect "add_regions" "$(code '{"method":"do","linecrossing_detection":{"add_regions":{"region_info":['"$L"']}}}')" 0
    wait_for "$E2E_ROOT/out.log" ' 32973 4 02000000$' 3
    sleep 4
    t0=$(scene "object box 1500 hold 0 1000 5000 8 9000 5000 11 9000 5000 19 1000 5000")
    if [[ $dir == both ]]; then
        # Until the alarm of the way back has ended.
        for ((i = 0; i < 600; i++)); do
            (($(grep -c ' 28681 8 0400000000000000$' "$E2E_ROOT/out.log") >= 2)) && break
            sleep 0.05
        done
    else
        sleep 18
    fi
    echo "line $dir: $(count 0x8003) messages"
    $PY - "$E2E_ROOT/out.log" "$t0" "$dir" <<'PYEOF' || { cat "$E2E_ROOT/out.log"; fail "line $dir"; }
import struct, sys
rows = [l.split() for l in open(sys.argv[1])]
t0, d = float(sys.argv[2]), sys.argv[3]
ev = [(float(r[0]) - t0, bytes.fromhex(r[3])) for r in rows if r[1] == "32771"]
st = [(float(r[0]) - t0, struct.unpack("<2I", bytes.fromhex(r[3]))) for r in rows if r[1] == "28681"]
st = [(t, s[1]) for t, s in st if s[0] == 4]
print("events at", [round(t, 2) for t, _ in ev], "hits", [b[8] for _, b in ev], "ids", [b[1736] for _, b in ev],
      "states", [(round(t, 2), s) for t, s in st])
for t, b in ev:
    assert len(b) == 1744, len(b)
    assert b[8] >= 1 and b[1736] == 5, (b[8], b[1736])   # block 0: the line's hits and id
    assert b[8 + 432] == 0, b[8 + 432]                   # the one-point line: never a hit
# Left to right before the turn at 8..11 s, right to left after it.
want = {"both": [True, False], "AtoB": [True], "BtoA": [False]}[d]
assert [t < 9.5 for t, _ in ev] == want, ev
if d == "both":
    assert ev[0][1][1737] == 6, ev[0][1][1737]
    # The line alarm: 1 with each crossing's message, 0 some 5 s after it.
    assert [s for _, s in st] == [1, 0, 1, 0], st
    for k in (0, 1):
        assert st[2 * k][0] - ev[k][0] < 1.0 and 4.0 <= st[2 * k + 1][0] - ev[k][0] <= 7.0, (ev, st)
else:
    assert [s for _, s in st][:1] == [1], st
PYEOF
    ;;
intrusion)
    # A quadrangle on the right half, threshold 3 s, percentage 1, through
    # "add_regions". The box enters it at about 1.3 s, keeps moving inside
    # until 8 s, leaves, and comes back at about 17 s.
    start_cam intrusion_detection plain
    R='"id":"2","sensitivity":"50","threshold":"3","percentage":"1"'
    R="$R"',"pt1_x":"5000","pt1_y":"0","pt2_x":"10000","pt2_y":"0","pt3_x":"10000","pt3_y":"10000","pt4_x":"5000","pt4_y":"10000"'
    expect "add_regions" "$(code '{"method":"do","intrusion_detection":{"add_regions":{"region_info":[{'"$R"'}]}}}')" 0
    wait_for "$E2E_ROOT/out.log" ' 32972 4 02000000$' 3
    sleep 4
    t0=$(scene "object box 1500 hold 0 1000 5000 2 7000 5000 4 9000 4000 6 7000 6000 8 8500 5000 10 1000 5000 15 1000 5000 17 7000 5000 19 9000 5000 21 7000 5000")
    sleep 12
    expect "intrusions of the first visit" "$(count 0x8002)" 1
    # Until the second visit's alarm has ended (at about 25 s).
    for ((i = 0; i < 300; i++)); do
        (($(grep -c ' 28681 8 0500000000000000$' "$E2E_ROOT/out.log") >= 2)) && break
        sleep 0.05
    done
    $PY - "$E2E_ROOT/out.log" "$t0" <<'PYEOF' || fail "intrusion"
import struct, sys
rows = [l.split() for l in open(sys.argv[1])]
t0 = float(sys.argv[2])
ev = [(float(r[0]) - t0, bytes.fromhex(r[3])) for r in rows if r[1] == "32770"]
# The intrusion alarm's states (code 5; the motion alarm's, code 2, aside).
st = [(float(r[0]) - t0, struct.unpack("<2I", bytes.fromhex(r[3]))) for r in rows if r[1] == "28681"]
st = [(t, s) for t, s in st if s[0] == 5]
print("events at", [round(t, 2) for t, _ in ev], "states", [(round(t, 2), s) for t, s in st])
assert len(ev) == 2, ev                         # one a visit
for t, b in ev:
    assert len(b) == 3472, len(b)
    assert b[8] >= 1, b[8]                      # block 0 fired
    assert b[8 + 432 * 8] == 2, b[8 + 432 * 8]  # the region's id
# Entered at about 1.3 s: the first fires some 3 s later, not at once.
assert 3.8 <= ev[0][0] <= 6.5, ev[0][0]
assert ev[1][0] >= 17.0, ev[1][0]
# The intrusion alarm: 1 with each visit's event, 0 some 5 s after it.
assert [s[1] for _, s in st] == [1, 0, 1, 0], st
assert st[0][0] - ev[0][0] < 1.0 and 4.0 <= st[1][0] - ev[0][0] <= 7.0, st
PYEOF
    ;;
regions)
    # The detection regions of a fresh root and their actions and check
    # through the local API: every refusal answers -40209 and leaves the
    # table as it was; a good change reaches the six detectors; a mirror
    # change mirrors the points a region has and no others; a second start
    # converts nothing.
    start_cam intrusion_detection
    "$MSG" listen 0x80c8 0x80d8 0x80e0 0x80e8 0x80ed 0x80cc >"$E2E_ROOT/restart.log" 2>&1 &
    PIDS+=("$!")
    get_regions() { "${C[@]}" request '{"method":"get","detection_region":{"table":"region_info"}}'; }
    # summary: "map_status bitmap/point_num/pt2_x/pt5_x/pt6_x ..." of the
    # stored regions.
    summary() {
        { "${C[@]}" request '{"method":"get","detection_region":{"name":"map_flag"}}'; get_regions; } | $PY -c '
import json, sys, re
text = sys.stdin.read()
m = re.search(r"\"map_status\":\s*\"?(\d+)", text)
regs = {int(k.rsplit("_", 1)[1]): v for k, v in re.findall(r"\"(region_info_\d+)\":\s*(\{[^{}]*\})", text)}
out = [m.group(1) if m else "?"]
for n in sorted(regs):
    r = json.loads(regs[n])
    out.append("/".join(str(r.get(k)) for k in ("activeZone_bitmap", "point_num", "pt2_x", "pt5_x", "pt6_x")))
print(" ".join(out))'
    }
    # restart_cam N: the camera stopped and started again on the same root.
    restart_cam() {
        kill -TERM "$MONITOR_PID"
        wait "$MONITOR_PID" || true
        start_monitor "$E2E_ROOT/monitor$1.log" -- "$CAM"
        wait_streaming_ready "$E2E_ROOT/monitor$1.log" 30
        wait_http || fail "no local API after the restart"
        "${C[@]}" login >/dev/null || fail "login"
    }
    # The fresh device's defaults, converted at the start: the motion
    # region (bit 0) and the three full-frame detector regions.
    grep -q ORVA_START_DONE "$E2E_ROOT/monitor.log" || fail "no start-done report"
    expect "fresh root" "$(summary)" "4 1/4/10000/0/0 2/4/10000/0/0 4/4/10000/0/0 8/4/10000/0/0"
    # A second start converts nothing: a mark on region 2 stays.
    expect "mark region 2" "$(code '{"method":"set","detection_region":{"region_info_2":{"pt2_x":"9000"}}}')" 0
    restart_cam 2
    expect "after the second start" "$(summary)" "4 1/4/10000/0/0 2/4/9000/0/0 4/4/10000/0/0 8/4/10000/0/0"
    entry() {   # entry POINT_NUM BITMAP [EXTRA]
        echo '{"point_num":"'$1'","pt1_x":"1000","pt1_y":"1000","pt2_x":"6000","pt2_y":"1000","pt3_x":"6000","pt3_y":"6000","pt4_x":"1000","pt4_y":"6000","activeZone_bitmap":"'$2'"'"${3:-}"'}'
    }
    add_active() { code '{"method":"do","detection_region":{"add_active_regions":{"region_info":['"$1"']}}}'; }
    before=$(get_regions)
    P58=',"pt5_x":"1","pt5_y":"1","pt6_x":"1","pt6_y":"1","pt7_x":"1","pt7_y":"1","pt8_x":"1","pt8_y":"1"'
    expect "bitmap 32" "$(add_active "$(entry 4 32)")" -40209
    expect "point_num 9" "$(add_active "$(entry 9 1 "$P58")")" -40209
    expect "point_num 4 with pt6_x" "$(add_active "$(entry 4 1 ',"pt6_x":"5"')")" -40209
    expect "regions after refused actions" "$(get_regions)" "$before"
    expect "set point_num 12" "$(code '{"method":"set","detection_region":{"region_info_1":{"point_num":"12"}}}')" -40209
    expect "regions after the refused set" "$(get_regions)" "$before"
    # A good one replaces the table, and every detector hears of it.
    : >"$E2E_ROOT/restart.log"
    expect "two regions" "$(add_active "$(entry 4 1),$(entry 5 6 ',"pt5_x":"3000","pt5_y":"7000"')")" 0
    expect "after the add" "$(summary)" "8 1/4/6000/0/0 6/5/6000/3000/0"
    for id in 0x80c8 0x80d8 0x80e0 0x80e8 0x80ed 0x80cc; do
        wait_for "$E2E_ROOT/restart.log" "^$((id)) 4 02000000$" 3
    done
    # Mirrored left and right: x of pt1 .. ptN, the points beyond N as stored.
    expect "flip" "$(code '{"method":"set","image":{"switch":{"flip_type":"left_and_right"}}}')" 0
    for ((i = 0; i < 60; i++)); do
        [[ "$(summary)" == "8 1/4/6000/0/0 6/5/6000/3000/0" ]] || break
        sleep 0.05
    done
    expect "after the mirror change" "$(summary)" "8 1/4/4000/0/0 6/5/4000/7000/0"
    # A further start keeps the regions as they are.
    restart_cam 3
    expect "after the third start" "$(summary)" "8 1/4/4000/0/0 6/5/4000/7000/0"
    ;;
esac
