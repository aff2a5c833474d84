#!/usr/bin/env bash
# The detection alarms of the real camera, in a network namespace of its own
# (the caller wraps each case in `unshare -n`): `orva-msg listen` records the
# outputs the alarm modules send; detector results are fed in with
# `orva-msg send`, motion comes from a box moving in the simulated scene.
source "$(dirname "$0")/../lib.sh"
PY=/usr/bin/python3
MSG="$TOOLS/orva-msg"
CAM="$BUILD/core/orva"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up
OUTS=(0x7009 0x34 0x7007 0x7006 0x7012 0x7022 0x5003 0x5004 0x5027 0x703d)

# set_default MODULE SECTION KEY VALUE: edits the root's default file before
# the camera starts.
set_default() {
    $PY - "$ORVA_ROOT/etc/default/$1/$1.json" "$2" "$3" "$4" <<'PYEOF'
import json, sys, collections
p, sec, key, val = sys.argv[1:]
o = json.load(open(p), object_pairs_hook=collections.OrderedDict)
o.setdefault(sec, collections.OrderedDict())[key] = val
open(p, "w").write(json.dumps(o, indent=4) + "\n")
PYEOF
}

start_cam() {
    [[ -f "$ORVA_ROOT/tmp/mi_sim/scene" ]] || scene "# still"
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    wait_streaming_ready "$E2E_ROOT/monitor.log" 30
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact)
    wait_http || fail "no local API"
    "${C[@]}" login >/dev/null || fail "login"
}

# stamp ID...: the messages ID from the bus with a time stamp per line, into
# out.log, in the background.
stamp() {
    "$MSG" listen "$@" | $PY "$SRC/tests/e2e/alarm/outputs.py" stamp >"$E2E_ROOT/out.log" 2>&1 &
    PIDS+=($!)
}
# listen: the outputs (and the detector's region messages and the motion
# node's start and end), stamped into out.log.
listen() {
    stamp "${OUTS[@]}" 0x80cc 0x701f 0x8000 0x8001
    sleep 0.5
}
# tamper_cam OD_FREQ ID...: the tamper node on (eval_time 2, delay_times 15,
# od_freq OD_FREQ or "" for the default), the camera started on the still
# street, and the messages ID stamped into out.log.
tamper_cam() {
    set_default tamper_detection tamper_det enabled on
    [[ -z "$1" ]] || set_default ams_vdr od_sys_config od_freq "$1"
    set_default ams_vdr od_sys_config eval_time 2
    set_default ams_vdr od_sys_config delay_times 15
    scene "# still"
    start_cam
    shift
    stamp "$@"
}
check() { $PY "$SRC/tests/e2e/alarm/outputs.py" check "$1" "$E2E_ROOT/out.log" || { tail -n 60 "$E2E_ROOT/out.log"; fail "$1 outputs"; }; }
# lines ID: the logged lines of message ID (decimal), without the stamp.
lines() { awk -v id="$(($1))" '$2 == id {$1 = ""; print substr($0, 2)}' "$E2E_ROOT/out.log"; }
# state_of ID WORD: the last line's u32 word WORD of message ID.
words_of() { lines "$1" | while read -r _ _ hex; do $PY -c "import struct,sys; b=bytes.fromhex(sys.argv[1]); print(*struct.unpack('<%dI' % (len(b)//4), b))" "$hex"; done; }

# An intrusion result of 3472 bytes (or LEN) in which block 0 fired for the
# region id 1.
event_file() {
    $PY - "$1" "${2:-3472}" <<'PYEOF'
import struct, sys
n = int(sys.argv[2])
b = bytearray(3472)
b[0] = 1
b[8] = 1                                   # block 0: one hit
struct.pack_into("<I", b, 8 + 36, 3)
struct.pack_into("<4h", b, 8 + 164, 10, 10, 40, 40)
b[8 + 432 * 8] = 1                         # region id of block 0
open(sys.argv[1], "wb").write(bytes(b[:n]) if n <= 3472 else bytes(b) + bytes(n - 3472))
PYEOF
}
# send_events N: N intrusion events, one a second.
send_events() {
    local i next
    next=$(date +%s.%N)
    for ((i = 0; i < $1; i++)); do
        "$MSG" send 0x8002 @"$E2E_ROOT/event.bin" >/dev/null
        next=$($PY -c "print($next + 1)")
        sleep "$($PY -c "import time; print(max(0.0, $next - time.time()))")"
    done
}
# code JSON: the request's error code.
code() {
    "${C[@]}" request "$1" | $PY -c 'import json,sys; a=json.load(sys.stdin); r=a.get("result",{}).get("responses",[a]); print(r[0].get("error_code", a.get("error_code")) if r else a.get("error_code"))'
}
expect() { [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"; }
REGION='{"id":"1","pt1_x":"1000","pt1_y":"1000","pt2_x":"5000","pt2_y":"1000","pt3_x":"5000","pt3_y":"5000","pt4_x":"1000","pt4_y":"5000","sensitivity":"50","threshold":"3","percentage":"20"'
add_region() {   # add_region [EXTRA]: the one intrusion region, id 1
    expect "add_regions" "$(code '{"method":"do","intrusion_detection":{"add_regions":{"region_info":['"$REGION${1:-}"'}]}}}')" 0
}
all_switches() {   # all_switches MODULE SECTION [SKIP]
    local k
    for k in sound_alarm_enabled light_alarm_enabled msg_push_enabled AO1_enabled record_enabled capture_enabled; do
        [[ "$k" == "${3:-}" ]] || set_default "$1" "$2" "$k" on
    done
}
scene() { mkdir -p "$ORVA_ROOT/tmp/mi_sim"; printf '%s\n' "$@" >"$ORVA_ROOT/tmp/mi_sim/scene"; }

case "$1" in
motion)
    # Every motion switch on; a box moves for about 70 s and stops.
    new_root
    all_switches motion_detection motion_notif_list
    scene "# still"
    start_cam
    listen
    sleep 4
    path="0 1000 5000"
    for t in 8 16 24 32 40 48 56 64 72; do
        (( (t / 8) % 2 )) && x=9000 || x=1000
        path="$path $t $x 5000"
    done
    scene "object box 1500 hold $path"
    sleep 72
    scene "object box 1500 hold 0 9000 5000"
    wait_for "$E2E_ROOT/out.log" ' 28733 8 0200000000000000$' 45   # 0x703d {2, 0}
    sleep 0.5
    expect "motion starts" "$(lines 0x8000 | wc -l)" 1
    check motion
    ;;
motion_clip)
    # The clip service on before the motion: pushes on 0x5004, about one a second.
    new_root
    all_switches motion_detection motion_notif_list
    scene "# still"
    start_cam
    listen
    "$MSG" send 0x5018 01 >/dev/null
    sleep 4
    scene "object box 1500 loop 0 1000 5000 3 9000 5000 6 1000 5000"
    wait_for "$E2E_ROOT/out.log" ' 32768 ' 6
    sleep 9
    check motion_clip
    ;;
intrusion)
    # One region (id 1), no target types, recording off; events every second
    # for 61 s; then the region with people_enabled.
    new_root
    set_default intrusion_detection detection enabled on
    all_switches intrusion_detection notify_list record_enabled
    set_default intrusion_detection notify_list record_enabled off
    start_cam
    add_region
    event_file "$E2E_ROOT/event.bin"
    listen
    send_events 61
    sleep 6
    add_region ',"people_enabled":"on"'
    send_events 3
    sleep 0.5
    check intrusion
    ;;
zone_schedule)
    # The camera in UTC+05:30: an intrusion arming schedule that opens at the
    # next local minute raises no alarm before that minute and one at it
    # (the same minute of UTC is five and a half hours away).
    new_root
    set_default intrusion_detection detection enabled on
    all_switches intrusion_detection notify_list record_enabled
    set_default intrusion_detection notify_list record_enabled off
    set_camera_zone UTC+05:30
    start_cam
    add_region
    event_file "$E2E_ROOT/event.bin"
    listen
    # The camera's clock is the host's (a fresh root); its local time +5:30.
    now=$(date +%s)
    lt=$("${C[@]}" request '{"method":"get","system":{"name":["clock_status"]}}' |
        $PY -c 'import re, sys; print(re.search(r"\"local_time\":\"([^\"]*)\"", sys.stdin.read()).group(1))')
    [[ "$lt" == "$(date -u -d "@$((now + 19800))" '+%Y-%m-%d %H:%M:%S')" ||
        "$lt" == "$(date -u -d "@$((now + 19801))" '+%Y-%m-%d %H:%M:%S')" ]] || fail "local_time $lt at $now"
    # The span opens at the next local minute with 15 s or more to go.
    open=$(( (now + 19800 + 15 + 59) / 60 * 60 ))
    open_utc=$((open - 19800))
    hhmm=$(date -u -d "@$open" +%H%M)
    end=$(date -u -d "@$((open + 600))" +%H%M)
    [[ "$end" > "$hhmm" ]] || end=2400
    wday=$(date -u -d "@$open" +%A | tr 'A-Z' 'a-z')
    days=""
    for d in monday tuesday wednesday thursday friday saturday sunday; do
        [[ "$d" == "$wday" ]] && v='[\"'"$hhmm-$end"'\"]' || v="[]"
        days="$days${days:+,}\"$d\":\"$v\""
    done
    expect "schedule from $hhmm local ($wday)" \
        "$(code '{"method":"set","intrusion_detection":{"arming_schedule":{'"$days"'}}}')" 0
    echo "arming from $hhmm local time ($(date -u -d "@$open_utc" +%H:%M) UTC), $((open_utc - $(date +%s))) s ahead"
    # Events every half second until 10 s past the opening.
    while (( $(date +%s) < open_utc + 10 )); do
        "$MSG" send 0x8002 @"$E2E_ROOT/event.bin" >/dev/null
        grep -q ' 28681 8 0500000001000000$' "$E2E_ROOT/out.log" && break
        sleep 0.5
    done
    first=$(grep -m1 ' 28681 8 0500000001000000$' "$E2E_ROOT/out.log" | cut -d' ' -f1)
    [[ -n "$first" ]] || fail "no alarm within 10 s of the local opening"
    echo "first alarm at $(date -u -d "@${first%.*}" +%H:%M:%S) UTC, $($PY -c "print('%.1f' % ($first - $open_utc))") s after the opening"
    $PY -c "import sys; sys.exit(not ($open_utc <= $first <= $open_utc + 5))" ||
        fail "the alarm came at $first, the local opening is $open_utc"
    ;;
intrusion_stop)
    # A wrong length is refused; the lens mask ends an alarm at once; out of
    # schedule an event only ends the alarm.
    new_root
    set_default intrusion_detection detection enabled on
    all_switches intrusion_detection notify_list
    start_cam
    add_region
    event_file "$E2E_ROOT/event.bin"
    event_file "$E2E_ROOT/short.bin" 3471
    listen
    "$MSG" send 0x8002 @"$E2E_ROOT/short.bin" >/dev/null
    sleep 0.5
    expect "outputs of a 3471-byte event" "$(lines 0x7009 | wc -l)" 0
    "$MSG" send 0x8002 @"$E2E_ROOT/event.bin" >/dev/null
    wait_for "$E2E_ROOT/out.log" ' 28681 8 0500000001000000$' 2
    "$MSG" send 0x7000 01000000 >/dev/null
    wait_for "$E2E_ROOT/out.log" ' 28681 8 0500000000000000$' 1
    expect "end under the lens mask" "$(words_of 0x34 | grep '^0 5 ' | tail -n 1 | cut -d' ' -f1-3)" "0 5 0"
    "$MSG" send 0x7000 00000000 >/dev/null
    days=""
    for d in monday tuesday wednesday thursday friday saturday sunday; do days="$days${days:+,}\"$d\":\"[]\""; done
    expect "schedule off" "$(code '{"method":"set","intrusion_detection":{"arming_schedule":{'"$days"'}}}')" 0
    sleep 0.3
    n=$(lines 0x7009 | wc -l)
    "$MSG" send 0x8002 @"$E2E_ROOT/event.bin" >/dev/null
    sleep 1
    expect "outputs out of schedule" "$(lines 0x7009 | wc -l)" "$n"
    expect "pushes" "$(lines 0x5003 | wc -l)" 1
    ;;
api)
    new_root
    start_cam
    A='"sensitivity":"50","threshold":"3","percentage":"20"'
    pts() { echo '"pt1_x":"'$1'","pt1_y":"'$2'","pt2_x":"'$3'","pt2_y":"'$4'","pt3_x":"'$5'","pt3_y":"'$6'","pt4_x":"'$7'","pt4_y":"'$8'"'; }
    SQ=$(pts 1000 1000 5000 1000 5000 5000 1000 5000)
    id_add() { code '{"method":"do","intrusion_detection":{"add_regions":{"region_info":['"$1"']}}}'; }
    rep() { local s="" i; for ((i = 0; i < $2; i++)); do s="$s${s:+,}$1"; done; echo "$s"; }
    get_regions() { "${C[@]}" request '{"method":"get","intrusion_detection":{"table":"region_info"}}'; }
    md_before=$("${C[@]}" request '{"method":"get","motion_detection":{"table":"region_info"}}')
    expect "add_md_regions 9000+2000" "$(code '{"method":"do","motion_detection":{"add_md_regions":{"region_info":[{"x_coor":"9000","y_coor":"0","width":"2000","height":"1000"}]}}}')" -60302
    expect "motion regions unchanged" "$("${C[@]}" request '{"method":"get","motion_detection":{"table":"region_info"}}')" "$md_before"
    expect "two regions" "$(id_add "$(rep "{\"id\":\"1\",$SQ,$A}" 2)")" 0
    before=$(get_regions)
    expect "nine regions" "$(id_add "$(rep "{\"id\":\"1\",$SQ,$A}" 9)")" -64905
    expect "bow-tie" "$(id_add "{\"id\":\"1\",$(pts 1000 1000 5000 5000 1000 5000 5000 1000),$A}")" -64906
    expect "threshold 11" "$(id_add "{\"id\":\"1\",$SQ,\"sensitivity\":\"50\",\"threshold\":\"11\",\"percentage\":\"20\"}")" -64903
    expect "regions after refusals" "$(get_regions)" "$before"
    # Five valid regions: the action takes 8, the table holds 4.
    expect "five regions" "$(id_add "$(rep "{\"id\":\"3\",$SQ,$A}" 5)")" -40207
    expect "regions after the refused add" "$(get_regions)" "$before"
    LINE='"id":"1","pt1_x":"1000","pt1_y":"1000","pt2_x":"9000","pt2_y":"9000","sensitivity":"50"'
    expect "direction both" "$(code '{"method":"do","linecrossing_detection":{"add_regions":{"region_info":[{'"$LINE"',"direction":"both"}]}}}')" 0
    expect "direction left" "$(code '{"method":"do","linecrossing_detection":{"add_regions":{"region_info":[{'"$LINE"',"direction":"left"}]}}}')" -64915
    expect "motion sensitivity" "$(code '{"method":"set","motion_detection":{"motion_det":{"digital_sensitivity":"101"}}}')" -61303
    expect "tamper sensitivity" "$(code '{"method":"set","tamper_detection":{"tamper_det":{"digital_sensitivity":"101"}}}')" -61503
    expect "sensitivity from the name" "$(code '{"method":"set","motion_detection":{"motion_det":{"sensitivity":"low"}}}')" 0
    "${C[@]}" request '{"method":"get","motion_detection":{"name":"motion_det"}}' | grep -q '"sensitivity":"low","digital_sensitivity":"25"' ||
        fail "digital sensitivity of low"
    "${C[@]}" request '{"method":"get","parking_detection":{"name":["detection","notify_list","arming_schedule"]}}' |
        grep -q '"monday":"\[\\"0000-2400\\"\]"' || fail "parking model"
    ;;
flip_sound)
    # Mirror type 1 -> 3 mirrors the stored intrusion points; the sound
    # alarm's switch off turns the detectors' off and ends a running alarm.
    new_root
    set_default intrusion_detection detection enabled on
    all_switches intrusion_detection notify_list
    all_switches motion_detection motion_notif_list
    start_cam
    add_region
    listen
    expect "flip 1" "$(code '{"method":"set","image":{"switch":{"flip_type":"left_and_right"}}}')" 0
    wait_for "$E2E_ROOT/out.log" ' 32972 4 02000000$' 3
    expect "flip 3" "$(code '{"method":"set","image":{"switch":{"flip_type":"center"}}}')" 0
    sleep 1
    # Each flip: one from the intrusion module, one from the detection regions.
    expect "region restarts" "$(lines 0x80cc | grep -c ' 02000000$')" 4
    "${C[@]}" request '{"method":"get","intrusion_detection":{"name":"region_info_1"}}' |
        grep -q '"pt1_x":"9000","pt1_y":"9000","pt2_x":"5000","pt2_y":"9000","pt3_x":"5000","pt3_y":"5000","pt4_x":"9000","pt4_y":"5000"' ||
        fail "mirrored points: $("${C[@]}" request '{"method":"get","intrusion_detection":{"name":"region_info_1"}}')"
    event_file "$E2E_ROOT/event.bin"
    "$MSG" send 0x8002 @"$E2E_ROOT/event.bin" >/dev/null
    wait_for "$E2E_ROOT/out.log" ' 28679 8 0500000001000000$' 2
    "$MSG" send 0x701e 0001 >/dev/null
    wait_for "$E2E_ROOT/out.log" ' 28679 8 0500000000000000$' 2
    for m in intrusion_detection:notify_list motion_detection:motion_notif_list; do
        "${C[@]}" request '{"method":"get","'"${m%%:*}"'":{"name":"'"${m##*:}"'"}}' | grep -q '"sound_alarm_enabled":"off"' ||
            fail "$m sound switch"
        "${C[@]}" request '{"method":"get","'"${m%%:*}"'":{"name":"'"${m##*:}"'"}}' | grep -q '"light_alarm_enabled":"on"' ||
            fail "$m light switch"
    done
    # Saved: the camera started again keeps both switches off.
    sleep 2
    "$MSG" send 154 "" >/dev/null
    for ((i = 0; i < 400; i++)); do
        (($(grep -c '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log") >= 2)) && break
        sleep 0.05
    done
    (($(grep -c '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log") >= 2)) || fail "no second start"
    for p in /intrusion_detection/notify_list /motion_detection/motion_notif_list; do
        "$TOOLS/orva-cli" call ds config.print "$p" | tr -d ' \n\t' | grep -q '"sound_alarm_enabled":"off"' ||
            fail "$p after the restart: $("$TOOLS/orva-cli" call ds config.print "$p")"
    done
    ;;
people)
    # The people alarm without a detector: the console's "start" sends the
    # person start on the bus and the outputs follow, "stop" ends them.
    new_root
    set_default people_detection detection enabled on
    all_switches people_detection notify_list
    start_cam
    stamp "${OUTS[@]}" 0x8024 0x8025
    sleep 0.5
    "$TOOLS/orva-cli" call hsr start >/dev/null || fail "hsr start"
    wait_for "$E2E_ROOT/out.log" ' 28681 8 1a00000001000000$' 3 || fail "no 0x7009 {26, 1}"
    wait_for "$E2E_ROOT/out.log" ' 20483 ' 2 || fail "no push"
    push="$(lines 0x5003 | head -n 1 | cut -d' ' -f3 | $PY -c 'import sys; print(bytes.fromhex(sys.stdin.read().strip()).decode())')"
    [[ "$push" == *'"msgSubType":21,'* && "$push" == *'"pushable":1}' ]] || fail "push text: $push"
    expect "person start on the bus" "$(lines 0x8024 | wc -l)" 1
    expect "record start" "$(words_of 0x34 | head -n 1 | cut -d' ' -f1-3)" "0 26 1"
    for id in 0x7007 0x7006 0x7012 0x7022; do
        expect "$id start" "$(words_of $id | head -n 1)" "26 1"
    done
    "$TOOLS/orva-cli" call hsr stop >/dev/null || fail "hsr stop"
    wait_for "$E2E_ROOT/out.log" ' 28681 8 1a00000000000000$' 3 || fail "no 0x7009 {26, 0}"
    sleep 0.3
    expect "person end on the bus" "$(lines 0x8025 | wc -l)" 1
    expect "record end" "$(words_of 0x34 | tail -n 1 | cut -d' ' -f1-3)" "0 26 0"
    for id in 0x7007 0x7006 0x7012 0x7022; do
        expect "$id end" "$(words_of $id | tail -n 1)" "26 0"
    done
    ;;
tamper)
    # The tamper alarm on the tamper node's start and end (sent here on the
    # bus): {3, 1} on the ONVIF state, sound and alarm output, a push with
    # sub-type 3; the end sends state 0 on all three.
    new_root
    set_default tamper_detection tamper_det enabled on
    set_default tamper_detection tamper_notif_list sound_alarm_enabled on
    set_default tamper_detection tamper_notif_list AO1_enabled on
    start_cam
    listen
    "$MSG" send 0x8004 "" >/dev/null
    wait_for "$E2E_ROOT/out.log" ' 28681 8 0300000001000000$' 3 || fail "no 0x7009 {3, 1}"
    wait_for "$E2E_ROOT/out.log" ' 20483 ' 2 || fail "no push"
    push="$(lines 0x5003 | head -n 1 | cut -d' ' -f3 | $PY -c 'import sys; print(bytes.fromhex(sys.stdin.read().strip()).decode())')"
    [[ "$push" == *'"msgSubType":3,'* ]] || fail "push text: $push"
    expect "sound start" "$(words_of 0x7007 | head -n 1)" "3 1"
    expect "AO1 start" "$(words_of 0x7012 | head -n 1)" "3 1"
    expect "no record" "$(lines 0x34 | wc -l)" 0
    "$MSG" send 0x8005 "" >/dev/null
    wait_for "$E2E_ROOT/out.log" ' 28681 8 0300000000000000$' 3 || fail "no 0x7009 {3, 0}"
    sleep 0.3
    expect "sound end" "$(words_of 0x7007 | tail -n 1)" "3 0"
    expect "AO1 end" "$(words_of 0x7012 | tail -n 1)" "3 0"
    ;;
person)
    # The person node on the simulated scene: a figure walking across the
    # frame raises the people alarm; once it has left the picture the node
    # ends it after five evaluations without a person.
    new_root
    set_default people_detection detection enabled on
    set_default people_detection notify_list msg_push_enabled on
    scene "# still"
    start_cam
    stamp 0x8024 0x8025 0x7009 0x5003
    sleep 2
    t0=$(date +%s.%N)
    scene "object figure 3000 hold 0 1000 6800 7 9400 6800"
    wait_for "$E2E_ROOT/out.log" ' 32804 0' 5 || fail "no 0x8024"
    t1=$(awk '$2 == 32804 { print $1; exit }' "$E2E_ROOT/out.log")
    $PY -c "import sys; d = float(sys.argv[2]) - float(sys.argv[1]); print('0x8024 after %.1f s' % d); sys.exit(d > 3.5)" "$t0" "$t1" ||
        fail "0x8024 too late"
    wait_for "$E2E_ROOT/out.log" ' 28681 8 1a00000001000000$' 2 || fail "no 0x7009 {26, 1}"
    wait_for "$E2E_ROOT/out.log" ' 20483 ' 2 || fail "no push"
    push="$(lines 0x5003 | head -n 1 | cut -d' ' -f3 | $PY -c 'import sys; print(bytes.fromhex(sys.stdin.read().strip()).decode())')"
    [[ "$push" == *'"msgSubType":21,'* ]] || fail "push text: $push"
    expect "no end while the figure walks" "$(lines 0x8025 | wc -l)" 0
    scene "# still"
    wait_for "$E2E_ROOT/out.log" ' 32805 0' 8 || fail "no 0x8025 after the figure left"
    wait_for "$E2E_ROOT/out.log" ' 28681 8 1a00000000000000$' 2 || fail "no 0x7009 {26, 0}"
    expect "one person start" "$(lines 0x8024 | wc -l)" 1
    ;;
person_move)
    # The lens mask and a motor movement end a running person alarm at once,
    # while the figure still walks; it is seen again after each.
    new_root
    set_default people_detection detection enabled on
    scene "# still"
    start_cam
    stamp 0x8024 0x8025
    sleep 2
    scene "object figure 3000 hold 0 1000 6800 14 9400 6800"
    count_of() { lines "$1" | wc -l; }
    until_count() {   # until_count ID N SECS
        local i
        for ((i = 0; i < $3 * 20; i++)); do
            (($(count_of "$1") >= $2)) && return 0
            sleep 0.05
        done
        fail "$(count_of "$1") of $1, expected $2 within $3 s"
    }
    until_count 0x8024 1 5
    expect "no end while the figure walks" "$(count_of 0x8025)" 0
    "$MSG" send 0x7000 00000000 >/dev/null
    sleep 0.5
    expect "lens mask off: no end" "$(count_of 0x8025)" 0
    "$MSG" send 0x7000 01000000 >/dev/null
    until_count 0x8025 1 1
    until_count 0x8024 2 4
    # The motor moving (the analytics pause while it moves), then stopped.
    "$MSG" send 0x7004 0100000000000000 >/dev/null
    until_count 0x8025 2 1
    "$MSG" send 0x7004 0000000000000000 >/dev/null
    until_count 0x8024 3 4
    ;;
person_night)
    # On an infrared-only board the lamp switched on by hand: the person node
    # takes its infrared models at the reset the lamp change makes, and a
    # figure walking at night raises the people alarm within a few seconds.
    new_root
    cp -r "$SRC/tests/boards/ir_only/." "$ORVA_ROOT/"
    export ORVA_DEBUG_LEVEL=1
    set_default people_detection detection enabled on
    scene "# still"
    start_cam
    stamp 0x8024 0x8025
    # The command answers 1 whatever it did; the lamp's line says.
    "$TOOLS/orva-cli" call image set_ir_status '{"status":"on"}' >/dev/null || true
    wait_for "$ORVA_ROOT/sys/class/gpio/gpio71/value" '^1$' 3 || fail "the infrared lamp's line stays off"
    wait_for "$E2E_ROOT/monitor.log" 'pd light mode 1: models 5, 11' 5
    t0=$(date +%s.%N)
    scene "object figure 3000 hold 0 1000 6800 10 9400 6800"
    wait_for "$E2E_ROOT/out.log" ' 32804 0' 6 || fail "no 0x8024 at night"
    t1=$(awk '$2 == 32804 { print $1; exit }' "$E2E_ROOT/out.log")
    $PY -c "import sys; d = float(sys.argv[2]) - float(sys.argv[1]); print('0x8024 at night after %.1f s' % d); sys.exit(d > 4.0)" "$t0" "$t1" ||
        fail "0x8024 too late at night"
    ;;
person_mask)
    # The lens mask set through the local API, as the phone application sets
    # it, ends a running people alarm within a second, although the frame
    # source stops with the mask.
    new_root
    set_default people_detection detection enabled on
    scene "# still"
    start_cam
    stamp 0x8024 0x8025 0x7000
    sleep 2
    scene "object figure 3000 hold 0 1000 6800 14 9400 6800"
    wait_for "$E2E_ROOT/out.log" ' 32804 0' 6 || fail "no 0x8024"
    t0=$(date +%s.%N)
    expect "lens mask on" "$(code '{"method":"set","lens_mask":{"lens_mask_info":{"enabled":"on"}}}')" 0
    wait_for "$E2E_ROOT/out.log" ' 32805 0' 4 || fail "no 0x8025 with the lens mask"
    # From the request, and from the mask's announcement on the bus (the
    # store's save and the image module's work come before it).
    t1=$(awk '$2 == 28672 && $4 == "01000000" { print $1; exit }' "$E2E_ROOT/out.log")
    t2=$(awk '$2 == 32805 { print $1; exit }' "$E2E_ROOT/out.log")
    $PY -c "import sys; a, b, c = map(float, sys.argv[1:]); print('0x8025 %.2f s after the request, %.2f s after 0x7000' % (c - a, c - b)); sys.exit(c - b > 1.0)" "$t0" "$t1" "$t2" ||
        fail "0x8025 too late"
    ;;
person_shapes)
    # A box and a disc of the figure's size on the figure's path: no person.
    new_root
    set_default people_detection detection enabled on
    scene "# still"
    start_cam
    stamp 0x8024 0x8025
    sleep 2
    scene "object box 3000 hold 0 1000 6800 7 9400 6800" "object disc 3000 hold 0 9400 3000 7 1000 3000"
    sleep 8
    expect "person starts for a box and a disc" "$(lines 0x8024 | wc -l)" 0
    ;;
cover)
    # The tamper node on the simulated scene: the grey card over the lens
    # raises the tamper alarm (once more than half of the two-second window
    # is positive), taking it off ends it; a change of light does not.
    new_root
    tamper_cam "" 0x8004 0x8005 0x7009 0x5003
    sleep 3
    scene "cover grey"
    wait_for "$E2E_ROOT/out.log" ' 32772 0' 6 || fail "no 0x8004 under the grey card"
    wait_for "$E2E_ROOT/out.log" ' 28681 8 0300000001000000$' 2 || fail "no 0x7009 {3, 1}"
    scene "# still"
    wait_for "$E2E_ROOT/out.log" ' 32773 0' 6 || fail "no 0x8005 without the card"
    wait_for "$E2E_ROOT/out.log" ' 28681 8 0300000000000000$' 2 || fail "no 0x7009 {3, 0}"
    expect "one tamper start" "$(lines 0x8004 | wc -l)" 1
    ;;
cover_ptz)
    # A pan/tilt move onto a plain wall is no tamper: the tamper node holds
    # back while the head moves and takes the new view as its background one
    # second after it stops. The same plain view without a move, earlier in
    # the run, is one. Every record set is evaluated (od_freq 0), so the
    # start-up evaluations are over within the first seconds.
    new_root
    tamper_cam 0 0x8004 0x8005
    sleep 3
    scene "cover grey"
    wait_for "$E2E_ROOT/out.log" ' 32772 0' 6 || fail "no 0x8004 under the grey card"
    scene "# still"
    wait_for "$E2E_ROOT/out.log" ' 32773 0' 6 || fail "no 0x8005 without the card"
    moving="01$(printf '0%.0s' {1..70})" stopped="$(printf '0%.0s' {1..72})"
    "$MSG" send 0x700a "$moving" >/dev/null
    sleep 0.5
    scene "cover grey"
    sleep 1
    "$MSG" send 0x700a "$stopped" >/dev/null
    sleep 6
    expect "tamper starts after the move" "$(lines 0x8004 | wc -l)" 1
    ;;
cover_lamp)
    # The infrared lamp switched on by hand over the uncovered street: the
    # tamper node sees the lamp change (and takes the lit view as its
    # background, which OdTest.LampSwitchTakesANewBackground checks: the lit
    # street's edges differ too little for a tamper either way). A grey card
    # after it still is one.
    new_root
    cp -r "$SRC/tests/boards/ir_only/." "$ORVA_ROOT/"
    export ORVA_DEBUG_LEVEL=1
    tamper_cam 0 0x8004 0x8005
    sleep 4
    # The command answers 1 whatever it did; the lamp's line says.
    "$TOOLS/orva-cli" call image set_ir_status '{"status":"on"}' >/dev/null || true
    wait_for "$ORVA_ROOT/sys/class/gpio/gpio71/value" '^1$' 3 || fail "the infrared lamp's line stays off"
    wait_for "$E2E_ROOT/monitor.log" 'lamps: infrared 0 -> 1' 6
    expect "tamper starts for the lamp" "$(lines 0x8004 | wc -l)" 0
    scene "cover grey"
    wait_for "$E2E_ROOT/out.log" ' 32772 0' 6 || fail "no 0x8004 under the grey card with the lamp on"
    ;;
md_null_table)
    # Every motion region deleted by the user stays deleted over a restart:
    # the flag is saved about a second after the delete, and the motion
    # module starts again on the empty table.
    new_root
    export ORVA_DEBUG_LEVEL=1
    start_cam
    listen
    expect "delete every motion region" "$(code '{"method":"delete","motion_detection":{"table":"region_info"}}')" 0
    for ((i = 0; i < 60; i++)); do
        "$TOOLS/orva-cli" call ds config.print /motion_detection/region_table_status | tr -d ' \n\t' |
            grep -q '"user_set_null_table":"1"' && break
        sleep 0.05
    done
    ((i < 60)) || fail "no null-table flag: $("$TOOLS/orva-cli" call ds config.print /motion_detection/region_table_status)"
    sleep 1   # the save
    "$MSG" send 154 "" >/dev/null
    for ((i = 0; i < 400; i++)); do
        (($(grep -c '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log") >= 2)) && break
        sleep 0.05
    done
    (($(grep -c '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log") >= 2)) || fail "no second start"
    wait_http || fail "no local API after the restart"
    "${C[@]}" login >/dev/null || fail "login after the restart"
    got="$("${C[@]}" request '{"method":"get","motion_detection":{"table":["region_info"]}}')"
    [[ "$got" != *region_info_* ]] || fail "motion regions after the restart: $got"
    (($(grep -c 'md alarm start over' "$E2E_ROOT/monitor.log") >= 2)) ||
        fail "the motion module did not start again: $(grep 'MD_ALARM' "$E2E_ROOT/monitor.log" | tail -n 5)"
    # The shared detection regions hold no motion region either (bit 0 of
    # the bitmap); the people detector's full-frame region stays.
    got="$("${C[@]}" request '{"method":"get","detection_region":{"table":["region_info"]}}')"
    $PY - "$got" <<'PYEOF' || fail "detection regions after the restart: $got"
import json, sys
a = json.loads(sys.argv[1])
r = a.get("result", {}).get("responses", [{}])[0].get("result", {})
tab = r.get("detection_region", {}).get("region_info", [])
bitmaps = [int(v["activeZone_bitmap"]) for e in tab for v in e.values()]
print("detection region bitmaps:", bitmaps)
sys.exit(0 if bitmaps and not any(b & 1 for b in bitmaps) and any(b & 2 for b in bitmaps) else 1)
PYEOF
    # A box moving through every part of the picture raises no motion.
    starts0=$(lines 0x8000 | wc -l)
    sleep 3
    scene "object box 1500 loop 0 1000 1000 2 9000 1000 4 9000 9000 6 1000 9000 8 5000 5000 10 1000 1000"
    sleep 11
    scene "# still"
    expect "motion starts without a motion region" "$(lines 0x8000 | wc -l)" "$starts0"
    # A region added again: motion again.
    expect "add a motion region" "$(code '{"method":"do","motion_detection":{"add_md_regions":{"region_info":[{"x_coor":"0","y_coor":"0","width":"10000","height":"10000"}]}}}')" 0
    sleep 3
    scene "object box 1500 loop 0 1000 5000 3 9000 5000 6 1000 5000"
    for ((i = 0; i < 200; i++)); do
        (($(lines 0x8000 | wc -l) > starts0)) && break
        sleep 0.05
    done
    (($(lines 0x8000 | wc -l) > starts0)) || fail "no motion after a region was added again"
    ;;
cover_light)
    # A step of the light level on an uncovered street: no tamper.
    new_root
    tamper_cam "" 0x8004 0x8005
    sleep 3
    for lux in 4000 400 4000 400; do
        echo "$lux" >"$ORVA_ROOT/tmp/mi_sim/lux"
        sleep 3
    done
    expect "tamper starts for a light step" "$(lines 0x8004 | wc -l)" 0
    ;;
esac
