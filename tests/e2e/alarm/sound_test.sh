#!/usr/bin/env bash
# The alarm sound and the alarm clock of the real camera, in a network
# namespace of its own (the caller wraps each case in `unshare -n`):
# `orva-msg listen` records the speaker requests (0x5006), the telemetry
# item (0x5027), the voice library's messages (0x6009, 0x600b) and 0x41; the
# speaker writes what it plays into "/tmp/speaker_out.wav".
source "$(dirname "$0")/../lib.sh"
PY=/usr/bin/python3
MSG="$TOOLS/orva-msg"
CAM="$BUILD/core/orva"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

start_cam() {
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 30 || fail "no start"
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact)
    wait_http || fail "no local API"
    "${C[@]}" login >/dev/null || fail "login"
}
listen() {
    "$MSG" listen 0x5006 0x5027 0x6009 0x600b 0x41 >"$E2E_ROOT/out.log" 2>&1 &
    PIDS+=($!)
    sleep 0.5
}
# mark: later reads see only what comes after this point of the log.
MARK=0
mark() { MARK=$(wc -l <"$E2E_ROOT/out.log"); }
seen() { tail -n +$((MARK + 1)) "$E2E_ROOT/out.log"; }
# The speaker requests seen: "kind priority path" per line.
plays() {
    seen | awk '$1 == 20486 {print $3}' | $PY -c '
import sys, struct
for h in sys.stdin:
    b = bytes.fromhex(h.strip())
    k, p = struct.unpack_from("<II", b)
    print(k, p, b[19:148].split(b"\0")[0].decode())'
}
code() {
    "${C[@]}" request "$1" | $PY -c 'import json,sys; a=json.load(sys.stdin); r=a.get("result",{}).get("responses",[a]); print(r[0].get("error_code", a.get("error_code")) if r else a.get("error_code"))'
}
expect() { [[ "$2" == "$3" ]] || { seen | tail -n 20; fail "$1: got '$2', expected '$3'"; }; }
# set_clock HH MM SS: the camera's clock file, today at that UTC time.
set_clock() {
    local day secs now_ns
    day=$(($(date +%s) / 86400 * 86400))
    secs=$((day + 10#$1 * 3600 + 10#$2 * 60 + 10#$3))
    now_ns=$(date +%s%N)
    mkdir -p "$ORVA_ROOT/tmp"
    printf 'offset_ns=%s\n' "$((secs * 1000000000 - now_ns))" >"$ORVA_ROOT/tmp/.orva_clock"
}

new_root
case "$1" in
play)
    start_cam
    expect "sound on" "$(code '{"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"sound_alarm_enabled":"on","alarm_duration":"3"}}}')" 0
    listen
    "$MSG" send 0x7007 0200000001000000 >/dev/null
    sleep 4.6
    p=$(plays)
    expect "requests of the sound" "$(grep -c '^1 513 /lib/audio/motion_deteck_alarm.g711$' <<<"$p")" 5
    expect "then a stop" "$(tail -n 1 <<<"$p" | cut -d' ' -f1)" 7
    expect "telemetry once" "$(seen | awk '$1 == 20519 && substr($3, 1, 8) == "14000000" {print $3}' | tr '\n' ' ')" \
        "1400000001000000010000000000000000000000000000000000000000000000 "
    (($($PY "$SRC/tests/e2e/speaker/spk.py" wavlen "$ORVA_ROOT/tmp/speaker_out.wav") > 8000)) || fail "the WAV holds the sound"
    mark
    "$MSG" send 0x7007 0200000004000000 >/dev/null
    "$MSG" send 0x7007 0200000005000000 >/dev/null
    sleep 1
    expect "target states play nothing" "$(plays | wc -l)" 0
    # A cloud ring while the camera sound plays: the camera sound stops and
    # the ring's file plays once; a camera sound then stops the ring first.
    "$MSG" send 0x7007 0200000001000000 >/dev/null
    sleep 0.5
    mark
    "$MSG" send 0x501b 0000000001000000 >/dev/null
    sleep 1.8
    p=$(plays)
    expect "ring stops the camera sound" "$(head -n 1 <<<"$p" | cut -d' ' -f1)" 7
    expect "ring plays once" "$(grep -c '^1 513 /lib/audio/motion_deteck_cue.g711$' <<<"$p")" 1
    expect "no more camera sound" "$(grep -c 'motion_deteck_alarm' <<<"$p")" 0
    "$MSG" send 0x501b 0500000001000000 >/dev/null
    sleep 1.5
    mark
    "$MSG" send 0x7007 0500000001000000 >/dev/null
    sleep 0.5
    expect "camera sound stops the ring" "$(plays | head -n 2 | cut -d' ' -f1 | tr '\n' ' ')" "7 1 "
    # Switch sync and the detector list.
    expect "sound off" "$(code '{"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"sound_alarm_enabled":"off"}}}')" 0
    "$MSG" send 0x701f 0100 >/dev/null
    sleep 0.5
    "$TOOLS/orva-cli" call ds config.print /msg_alarm/chn1_msg_alarm_info | tr -d ' \n\t' | grep -q '"sound_alarm_enabled":"on"' ||
        fail "0x701f turns the sound switch on"
    expect "parking on" "$(code '{"method":"do","msg_alarm":{"msg_alarm_type":[{"name":"parking_detection","enabled":"on"}]}}')" 0
    n=$("$TOOLS/orva-cli" call ds config.print /parking_detection/notify_list | tr -d ' \n\t')
    grep -q '"sound_alarm_enabled":"on"' <<<"$n" && grep -q '"light_alarm_enabled":"on"' <<<"$n" ||
        fail "parking switches: $n"
    grep -q '"record_enabled":"on"' <<<"$n" || fail "parking record switch kept: $n"
    ;;
plan)
    # Not spec-driven: the alarm module names of the module spec are empty.
    $PY - "$ORVA_ROOT/etc/default/function/function.json" <<'PYEOF'
import json, sys, collections
p = sys.argv[1]
o = json.load(open(p), object_pairs_hook=collections.OrderedDict)
o["module_spec"]["msg_alarm_separate_list"] = []
open(p, "w").write(json.dumps(o, indent=4) + "\n")
PYEOF
    $PY - "$ORVA_ROOT/etc/default/msg_alarm" <<'PYEOF'
import json, sys, collections
d = sys.argv[1]
for f, sec, vals in (("msg_alarm/msg_alarm.json", "chn1_msg_alarm_info", {"enabled": "on", "alarm_duration": "2"}),
                     ("msg_alarm_plan/msg_alarm_plan.json", "chn1_msg_alarm_plan",
                      {"enabled": "on", "alarm_plan_1": "2200-0600,127"})):
    p = d + "/../" + f
    o = json.load(open(p), object_pairs_hook=collections.OrderedDict)
    o[sec].update(vals)
    open(p, "w").write(json.dumps(o, indent=4) + "\n")
PYEOF
    set_clock 23 30 00
    start_cam
    listen
    "$MSG" send 0x7007 0200000001000000 >/dev/null
    sleep 0.8
    expect "at 23:30 the sound plays" "$(plays | grep -c '^1 513 ')" 2
    expect "a bad plan" "$(code '{"method":"set","msg_alarm_plan":{"chn1_msg_alarm_plan":{"alarm_plan_1":"2500-0600,127"}}}')" -60305
    kill "$MONITOR_PID"; wait "$MONITOR_PID" 2>/dev/null || true
    set_clock 07 00 00
    start_cam
    mark
    "$MSG" send 0x7007 0200000001000000 >/dev/null
    sleep 1.5
    expect "at 07:00 it waits" "$(plays | wc -l)" 0
    ;;
clock)
    $PY - "$ORVA_ROOT/etc/default/audio_alarm_clock/plan.json" <<'PYEOF'
import json, sys, collections
p = sys.argv[1]
o = json.load(open(p), object_pairs_hook=collections.OrderedDict)
o[0]["plan_1"].update({"enabled": "on", "time": "0730,0", "audio_lib_id": "1,12544"})
open(p, "w").write(json.dumps(o, indent=4) + "\n")
PYEOF
    set_clock 07 29 45
    listen
    start_cam
    grep -q '^24587 68 02000000' "$E2E_ROOT/out.log" || fail "0x600b of plan 1 at the start: $(cat "$E2E_ROOT/out.log")"
    id=$(awk '$1 == 24587 && substr($3, 1, 8) == "02000000" {print substr($3, 9, 10); exit}' "$E2E_ROOT/out.log")
    expect "plan 1 entry" "$id" "3132353434"
    wait_for "$E2E_ROOT/out.log" '^24585 80 3132353434' 25 || fail "no ring at 07:30"
    sleep 1
    plays | grep -q '/lib/audio/ring_outdoor_1.g711' || fail "the voice library plays the ring: $(plays)"
    "${C[@]}" request '{"method":"get","audio_alarm_clock":{"name":["plan_1"]}}' | grep -q '"enabled":"off"' ||
        fail "the plan switched itself off"
    expect "bad time" "$(code '{"method":"set","audio_alarm_clock":{"plan_2":{"time":"2460,1"}}}')" -67702
    expect "bad entry" "$(code '{"method":"set","audio_alarm_clock":{"plan_2":{"audio_lib_id":"5,123"}}}')" -67703
    "${C[@]}" request '{"method":"get","audio_alarm_clock_capability":{"name":["capability"]}}' | grep -q '"plan_num":"4"' ||
        fail "capability"
    mark
    "$MSG" send 0x5005 0000000001000000 >/dev/null
    sleep 0.5
    expect "re-armed" "$(seen | awk '$1 == 24587' | wc -l)" 4
    ;;
usr_audio)
    start_cam
    for ((i = 0; i < 100; i++)); do
        (exec 3<>/dev/tcp/127.0.0.1/8800) 2>/dev/null && break
        sleep 0.1
    done
    $PY -c 'import sys; open(sys.argv[1], "wb").write(bytes([0xd5, 0x55] * 4000))' "$E2E_ROOT/tone.g711"
    $PY "$SRC/tests/e2e/httpstream_client/httpstream.py" --port 8800 --quiet upload --file "$E2E_ROOT/tone.g711" \
        --name bell >/dev/null || fail "upload"
    a=$("${C[@]}" request '{"method":"get","msg_alarm":{"table":["usr_def_audio"]}}')
    grep -q '"file_1":{"id":20,"name":"bell","index":"1","duration":"1000"}' <<<"$a" || fail "listing: $a"
    listen
    expect "rename" "$(code '{"method":"do","msg_alarm":{"modify_audio":[{"file_1":{"id":"20","name":"front%20door","index":"0"}}]}}')" 0
    grep -q '"name":"front door"' "$ORVA_ROOT/tmp/usr_def_audio/id_audio_name" || fail "decoded name stored"
    sleep 0.3
    expect "0x41 after the rename" "$(seen | awk '$1 == 65' | wc -l)" 1
    expect "test without force" "$(code '{"method":"do","msg_alarm":{"test_usr_def_audio":{"id":"20"}}}')" -40209
    expect "test" "$(code '{"method":"do","msg_alarm":{"test_usr_def_audio":{"id":"20","force":1}}}')" 0
    sleep 0.3
    expect "test play" "$(plays | tail -n 1)" "1 1280 /tmp/usr_def_audio/1.g711"
    ;;
sensor)
    # A box moving in the scene: the motion alarm, with its sound switch on,
    # makes the alarm sound play.
    mkdir -p "$ORVA_ROOT/tmp/mi_sim"
    echo "# still" >"$ORVA_ROOT/tmp/mi_sim/scene"
    start_cam
    expect "sound on" "$(code '{"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"sound_alarm_enabled":"on","alarm_duration":"2"}}}')" 0
    expect "motion sound on" "$(code '{"method":"set","motion_detection":{"motion_det":{"enabled":"on"},"motion_notif_list":{"sound_alarm_enabled":"on"}}}')" 0
    listen
    sleep 3
    echo "object box 1500 hold 0 1000 5000 4 9000 5000 8 1000 5000 12 9000 5000" >"$ORVA_ROOT/tmp/mi_sim/scene"
    for ((i = 0; i < 150; i++)); do
        plays | grep -q '^1 513 /lib/audio/motion_deteck_alarm.g711$' && break
        sleep 0.1
    done
    plays | grep -q '^1 513 /lib/audio/motion_deteck_alarm.g711$' || fail "the moving box plays the alarm sound"
    ;;
esac
