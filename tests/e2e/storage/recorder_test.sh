#!/usr/bin/env bash
# The recorder in the running camera: the card watch's prompt, status and
# pushes, the record plan on 0x7002, alarm clips on 0x34 with pre-record and
# post-event delay, event pictures through the HTTP streaming download,
# continuous recording, the lens mask, codec and clock splits, power cuts.
# The detector alarms are off (only the test's 0x34 count). The camera runs
# in private mount and pid namespaces (start_card_camera) inside the caller's
# `unshare -n`.
#
# usage: recorder_test.sh CASE   (clips continuous lensmask negchn spacepush powercut)
source "$(dirname "$0")/../lib.sh"
MSG="$TOOLS/orva-msg"
CLI="$TOOLS/orva-cli"
SD="$TOOLS/orva-sdcard"
PY=/usr/bin/python3
export ORVA_DEBUG_LEVEL=1
ip link set lo up 2>/dev/null || true

listen() {
    "$MSG" listen 0x7002 0x5006 0x5003 >"$E2E_ROOT/bus.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
}
C() { "$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact "$@"; }
HS() { "$PY" "$SRC/tests/e2e/httpstream_client/httpstream.py" --host 127.0.0.1 --port 8800 --quiet "$@"; }
hd_field() {
    C request '{"method":"get","harddisk_manage":{"table":["hd_info"]}}' |
        "$PY" -c 'import json,sys; d=json.load(sys.stdin); r=d["result"]["responses"][0]["result"]["harddisk_manage"]["hd_info"][0]["hd_info_1"]; print(r[sys.argv[1]])' "$1"
}
wait_hd() {   # FIELD VALUE [SECONDS]
    local i
    for ((i = 0; i < ${3:-20} * 10; i++)); do
        [[ "$(hd_field "$1" 2>/dev/null)" == "$2" ]] && return 0
        sleep 0.1
    done
    fail "hd_info $1 is $(hd_field "$1" 2>&1), want $2"
}
# "/sd_available/sd_available" through the local API (a switch: "on" 1, "off" 0).
sd_available() {
    C request '{"method":"get","sd_available":{"name":["sd_available"]}}' |
        "$PY" -c 'import json,sys; d=json.load(sys.stdin); v=d["result"]["responses"][0]["result"]["sd_available"]["sd_available"]["sd_available"]; print({"on": 1, "off": 0}.get(v, v))'
}
wait_sd_available() {
    local i
    for ((i = 0; i < 100; i++)); do [[ "$(sd_available 2>/dev/null)" == "$1" ]] && return 0; sleep 0.1; done
    fail "sd_available is $(sd_available 2>&1), want $1"
}
# bus_count ID HEXPREFIX
bus_count() { awk -v id="$1" -v p="$2" '($1 == id) && index($3, p) == 1' "$E2E_ROOT/bus.log" | wc -l; }
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
# event CHN TYPE STATUS: a 56-byte 0x34, zero-filled.
event() { "$MSG" send 0x34 "$(le32 "$1")$(le32 "$2")$(le32 "$3")$(printf '0%.0s' $(seq 88))" >/dev/null 2>&1 || true; }
rec_status() { "$CLI" call record get_status 2>/dev/null | tr -d '\r' | grep -o 'record_status:[01]' | cut -d: -f2; }
wait_rec_status() {   # VALUE SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do [[ "$(rec_status)" == "$1" ]] && return 0; sleep 0.1; done
    fail "record_status $(rec_status), want $1 within $2 s"
}
day_plan() {   # TEXT: every day's string, enabled
    local d body='"enabled":"on"'
    for d in monday tuesday wednesday thursday friday saturday sunday; do body+=",\"$d\":\"$1\""; done
    C request "{\"method\":\"set\",\"record_plan\":{\"chn1_channel\":{$body}}}"
}
wait_bus_count() {   # ID HEXPREFIX N SECONDS
    local i
    for ((i = 0; i < $4 * 20; i++)); do (($(bus_count "$1" "$2") >= $3)) && return 0; sleep 0.05; done
    return 1
}
# Detector alarms off: the motion module's switch (only the test's 0x34 count).
alarms_off() {
    local f
    for f in "$ORVA_ROOT"/etc/default/*/; do :; done
    "$PY" - "$ORVA_ROOT" <<'EOF'
import json, os, sys
root = sys.argv[1]
for mod in ("motion_detection", "people_detection", "tamper_detection", "intrusion_detection",
            "linecrossing_detection", "sound_detection"):
    d = os.path.join(root, "etc/default", mod)
    if not os.path.isdir(d):
        continue
    for name in os.listdir(d):
        p = os.path.join(d, name)
        try:
            cfg = json.load(open(p))
        except Exception:
            continue
        def off(o):
            if isinstance(o, dict):
                for k, v in o.items():
                    if k == "enabled" and v == "on":
                        o[k] = "off"
                    else:
                        off(v)
        off(cfg)
        json.dump(cfg, open(p, "w"), indent=1)
EOF
}
start() {
    start_card_camera "$E2E_ROOT/monitor.log"
    wait_http || fail "no local API"
    C login >/dev/null || fail "login"
}
card_img() {
    local img="$E2E_BASE/sdcard.img"
    [[ -f "$img" ]] || img="$(dirname "$ORVA_ROOT")/sdcard.img"
    echo "$img"
}
# Inserts a blank 8 GiB card and formats it through the local API.
formatted_card() {
    "$SD" insert --size 8G >/dev/null || fail "insert"
    wait_hd status unformatted
    "$PY" "$SRC/tests/e2e/storage/format_poll.py" 90 >"$E2E_ROOT/progress.out" || fail "format: $(cat "$E2E_ROOT/progress.out")"
    C login >/dev/null
    wait_hd status normal 30
}
copy_out() {   # DIR: every file of the card's root
    local img f dir="$1"
    img="$(card_img)"
    mkdir -p "$dir"
    for f in sys.bin sys01.bin sys01b.bin; do mcopy -n -i "$img" "::$f" "$dir/$f"; done
}
data_files() { mdir -b -i "$(card_img)" :: | grep -E '/[0-9]{8}_[0-9]{6}_zt[0-9]{5}\.mp4$' | sed 's#^::/##'; }

case "$1" in
clips)
    new_root
    alarms_off
    listen
    start
    wav="$ORVA_ROOT/tmp/speaker_out.wav"
    before=$(stat -c %s "$wav" 2>/dev/null || echo 0)
    t_insert=$(date +%s.%N)
    "$SD" insert --size 8G >/dev/null || fail "insert"
    wait_bus_count 20486 "" 1 10 || fail "no 0x5006 after a blank card"
    t_prompt=$(date +%s.%N)
    req="$(awk '$1 == "20486" {print $3; exit}' "$E2E_ROOT/bus.log")"
    [[ "${req:0:16}" == "0100000002030000" ]] || fail "0x5006 kind/priority: ${req:0:16}"
    path="$(echo "${req:38:258}" | xxd -r -p | tr -d '\0')"
    [[ "$path" == /lib/audio/sd_not_formated.g711 ]] || fail "prompt path '$path'"
    delay=$(echo "$t_prompt - $t_insert" | bc)
    echo "prompt $path priority 770, $delay s after insertion"
    (($(echo "$delay > 1.5 && $delay < 6" | bc))) || fail "prompt $delay s after the insertion"
    for ((i = 0; i < 50; i++)); do (($(stat -c %s "$wav" 2>/dev/null || echo 0) > before)) && break; sleep 0.1; done
    (($(stat -c %s "$wav" 2>/dev/null || echo 0) > before)) || fail "the speaker WAV did not grow"
    "$PY" "$SRC/tests/e2e/httpstream_client/httpstream.py" --host 127.0.0.1 --port 8800 \
        raw "{\"type\":\"request\",\"params\":{\"method\":\"get\",\"playback\":{\"start_time\":\"$(date +%s)\",\"scale\":\"1/1\",\"event_type\":[],\"client_id\":1}}}" \
        --seconds 2 >"$E2E_ROOT/pb.out" 2>&1 || true
    grep -q '"event_type":"disk_status","status":"unformatted"' "$E2E_ROOT/pb.out" ||
        fail "playback on a blank card: $(tail -5 "$E2E_ROOT/pb.out")"
    [[ "$(sd_available)" == 0 ]] || fail "sd_available $(sd_available) on a blank card"
    "$PY" "$SRC/tests/e2e/storage/format_poll.py" 90 >"$E2E_ROOT/progress.out" || fail "format: $(cat "$E2E_ROOT/progress.out")"
    C login >/dev/null
    wait_sd_available 1
    echo "blank card: prompt, playback disk_status unformatted, sd_available 0 -> 1 after format_hd"
    # The plan: clips all day, every day.
    out="$(day_plan '[\"0000-2400:2\"]')"
    [[ "$out" == *'"error_code":0'* ]] || fail "set plan: $out"
    wait_bus_count 28674 03000000 1 5 || fail "no 0x7002 {3}"
    got="$(C request '{"method":"get","record_plan":{"name":["chn1_channel"]}}')"
    for d in monday tuesday wednesday thursday friday saturday sunday; do
        [[ "$got" == *"\"$d\":\"[\\\"0000-2400:2\\\"]\""* ]] || fail "get $d: $got"
    done
    [[ "$got" == *'"enabled":"on"'* ]] || fail "get enabled: $got"
    sleep 8   # a pre-record span of stream before the event
    t_start=$(date +%s)
    event 0 2 1
    wait_rec_status 1 5
    sleep 6
    t_end=$(date +%s)
    event 0 2 0
    delay_record=10
    wait_rec_status 0 $((delay_record + 6))
    t_stop=$(date +%s)
    echo "clip: 0x34 start at $t_start, end at $t_end, record_status 0 at $t_stop"
    (( t_stop - t_end >= delay_record - 1 )) || fail "recording stopped $((t_stop - t_end)) s after the end"
    sleep 1
    "$CLI" call storage_v2 show_file '{"file_id":"all"}' >"$E2E_ROOT/files.out" || fail "show_file"
    start_time="$(sed -nE 's/.*mp4\(([0-9]+)-.*/\1/p' "$E2E_ROOT/files.out" | head -1)"
    [[ -n "$start_time" ]] || fail "no entry: $(cat "$E2E_ROOT/files.out")"
    HS picture --start-time "$start_time" --out "$E2E_ROOT/pic.jpg" >"$E2E_ROOT/pic.out" 2>&1 || fail "picture at $start_time: $(tail -3 "$E2E_ROOT/pic.out") $(grep -aE "STM\]" "$E2E_ROOT/monitor.log" | grep -aiE "jp|pic|snap|event|err|fail" | tail -30) $(grep -aiE "jpeg|venc.*9|chn 9|channel 9" "$E2E_ROOT/monitor.log" | head -20)"
    [[ "$(head -c 2 "$E2E_ROOT/pic.jpg" | xxd -p)" == ffd8 ]] || fail "the picture is no JPEG"
    "$SD" remove >/dev/null
    wait_hd status offline
    img="$(card_img)"
    fsck.fat -n "$img" >"$E2E_ROOT/fsck.log" 2>&1 || fail "fsck.fat: $(cat "$E2E_ROOT/fsck.log")"
    mapfile -t files < <(data_files)
    ((${#files[@]} == 1)) || fail "data files: ${files[*]}"
    mcopy -n -i "$img" "::${files[0]}" "$E2E_ROOT/${files[0]}"
    f="$E2E_ROOT/${files[0]}"
    probe="$(ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of compact "$f")"
    echo "$probe"
    [[ "$probe" == *"codec_name=h264|width=1920|height=1080"* ]] || fail "video: $probe"
    [[ "$probe" == *"codec_name=pcm_alaw|sample_rate=8000|channels=1"* ]] || fail "audio: $probe"
    err="$(ffmpeg -v error -i "$f" -f null - 2>&1)"
    [[ -z "$err" ]] || fail "ffmpeg: $err"
    copy_out "$E2E_ROOT/out"
    for ((i = 0; i < 2; i++)); do mcopy -n -i "$img" "::zt0000$i.pic" "$E2E_ROOT/out/zt0000$i.pic" 2>/dev/null || true; done
    "$PY" "$SRC/tests/e2e/storage/card_checker.py" "$E2E_ROOT/out" --dump "$E2E_ROOT/dump.json" >"$E2E_ROOT/checker.log" 2>&1 ||
        fail "checker: $(cat "$E2E_ROOT/checker.log")"
    "$PY" "$SRC/tests/e2e/storage/recorder_check.py" clip "$E2E_ROOT/dump.json" "$f" "$E2E_ROOT/out" "$E2E_ROOT/pic.jpg" \
        "$t_start" "$t_end" "$delay_record" || fail "entries: $(cat "$E2E_ROOT/checker.log")"
    echo "clips: one detection entry, picture byte-equal, fsck clean"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
