#!/usr/bin/env bash
# Older-layout cards in the running camera: a card laid out by the
# independent generator (tests/oldcard/oldcard.py) on a FAT32 image made by
# mkfs.fat and mcopy goes in; hd_info, the searches, RTSP and HTTP playback,
# the write permission, the header check, the repair of the index copies,
# the predecessor conversion, the interrupted header update and the
# data-sync signals are checked from outside. The camera runs in private
# mount and pid namespaces inside the caller's `unshare -n`.
#
# usage: oldcard_test.sh CASE   (add edge access repair predecessor header signals record)
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/cardcam_lib.sh"
export ORVA_DEBUG_LEVEL=1
export PYTHONDONTWRITEBYTECODE=1
GEN="$SRC/tests/oldcard/oldcard.py"
CAM_IP=10.99.0.1
ip link set lo up 2>/dev/null || true
ip addr add "$CAM_IP/32" dev lo 2>/dev/null || true

# Generated card times (UTC; the camera's zone is UTC): 2026-12-20 08:00.
START=1797753600
DATE=20261220
HS_CRED=5C0FFEE1D2E3F40516273849AB5CDE6F708192A3B4C5D6E7F8091A2B3C4D5E6F
USER_NAME=viewer01
PASS='Viewer-Pass-2024!'

listen() {
    "$MSG" listen 0x47 >"$E2E_ROOT/bus.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
}

# The root's video row follows the generated sizes (FILE-SIZE MIN-EVENT-SIZE,
# 4 MiB and 256 KiB unless given); the RTSP viewer account.
prepare_root() {
    local ct fsize="${1:-4194304}" esize="${2:-262144}"
    ct=$(printf '%s' "$PASS" | openssl pkeyutl -encrypt -pubin -inkey "$ORVA_ROOT/www/cert/onvif/public_key.pem" \
        -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
    "$PY" - "$ORVA_ROOT" "$USER_NAME" "$ct" "$fsize" "$esize" <<'PYEOF'
import json, sys, urllib.parse
root, user, ct, fsize, esize = sys.argv[1:6]
p = root + "/etc/default/harddisk_manage/harddisk_manage.json"
d = json.load(open(p))
d["video"].update({"data_file_size": fsize, "min_event_size": esize})
json.dump(d, open(p, "w"), indent=4)
p = root + "/etc/default/user_management/user_management.json"
d = json.load(open(p))
d["third_account"].update({"username": user, "ciphertext": urllib.parse.quote(ct, safe=""), "enabled": "on"})
json.dump(d, open(p, "w"), indent=4)
PYEOF
}

# make_card GENERATOR-OPTIONS...: the card's files in $E2E_BASE/card, then
# the image $E2E_BASE/card.img (FAT32, $CARD_MB MiB, 64 unless set).
make_card() {
    rm -rf "$E2E_BASE/card"
    "$PY" "$GEN" gen "$E2E_BASE/card" "$@" >"$E2E_BASE/gen.json" || fail "generator"
    "$PY" "$GEN" image "$E2E_BASE/card" "$E2E_BASE/card.img" $((${CARD_MB:-64} << 20)) || fail "image"
}

start_with_card() {   # [GENERATOR-OPTIONS...]
    new_root
    prepare_root
    make_card "$@"
    listen
    start_card_camera "$E2E_ROOT/monitor.log"
    wait_streaming_ready "$E2E_ROOT/monitor.log"
    wait_http || fail "no local API"
    C login >/dev/null || fail "login"
    "$SD" insert --image "$E2E_BASE/card.img" >/dev/null || fail "insert"
}

# Files of the card after the camera let it go.
copy_off() {   # DIR
    mkdir -p "$1"
    local f
    for f in sys00.bin sys01.bin sys01b.bin; do mcopy -n -i "$E2E_BASE/card.img" "::$f" "$1/$f" 2>/dev/null; done
}

# The generated events of the day are all found, and the recording at
# second T (START + 5 unless given) plays over RTSP as the generator made it.
check_search_and_rtsp() {
    a=$(do_action system get_user_id '{}')
    ID=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["user_id"])' "$a")
    a=$(do_action playback search_year '["2026"]')
    grep -q '"1220001"' <<<"$a" || fail "search_year: $a"
    echo "search_year: $a"
    a=$(do_action playback search_video_utility \
        "{\"id\":$ID,\"channel\":0,\"start_index\":0,\"end_index\":39,\"date\":\"$DATE\"}")
    "$PY" - "$a" "$E2E_BASE/gen.json" <<'PYEOF' || fail "search_video_utility: $a"
import json, sys
d = json.loads(sys.argv[1]); gen = json.load(open(sys.argv[2]))
items = [list(x.values())[0] for x in d["result"]["playback"]["search_video_results"]]
starts = sorted(i["startTime"] for i in items)
want = sorted(e["start"] for e in gen["events"])
assert starts == want, (starts, want)
PYEOF
    echo "search_video_utility: 30 generated events"
    T=${1:-$((START + 5))}
    URL="rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream1?timestamp=$T&client_id=$ID"
    probe=$(timeout 30 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height -of compact "$URL") ||
        fail "ffprobe of the playback URL"
    grep -q 'codec_name=h264|width=640|height=360' <<<"$probe" || fail "ffprobe: $probe"
    echo "RTSP playback: $(tr '\n' ' ' <<<"$probe")"
}

[[ -n "${OC_KEEP_LOG:-}" ]] && trap 'cp "$E2E_ROOT/monitor.log" "$OC_KEEP_LOG" 2>/dev/null; e2e_cleanup' EXIT

# Playback starts once the card watch has found the card usable.
wait_playback() { wait_for "$E2E_ROOT/monitor.log" '\[STM\]sd_available\[1\]' 30; }

in_cam() { nsenter -t "$CAMERA_PID" -m -- "$@"; }

case "$1" in
add)
    start_with_card --wrap --media
    wait_hd status normal 30
    wait_playback
    [[ "$(hd_field rw_attr)" == rw ]] || fail "rw_attr $(hd_field rw_attr)"
    # A wrapped ring has no free space; the oldest start is the generator's.
    [[ "$(hd_field video_free_space)" == 0B ]] || fail "video_free_space $(hd_field video_free_space)"
    [[ "$(hd_field record_start_time)" == "$START" ]] || fail "record_start_time $(hd_field record_start_time)"
    echo "hd_info: status normal, rw, video free 0B, record_start_time $START"
    check_search_and_rtsp
    sleep 1
    a=$(do_action system get_user_id '{}')
    ID=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["user_id"])' "$a")
    "$PY" "$SRC/tests/e2e/httpstream_client/httpstream.py" --credential "$HS_CRED" --quiet playback \
        --start-time $((START + 90)) --client-id "$ID" --seconds 4 --out "$E2E_BASE/p.ts" >"$E2E_BASE/p.json" \
        2>"$E2E_BASE/p.err" || fail "HTTP playback: $(cat "$E2E_BASE/p.err")"
    probe=$(ffprobe -v error -show_entries stream=codec_name,width,height -of compact "$E2E_BASE/p.ts") ||
        fail "ffprobe of the playback TS"
    grep -q 'codec_name=h264|width=640|height=360' <<<"$probe" || fail "playback TS: $probe"
    echo "HTTP playback: $(tr '\n' ' ' <<<"$probe")"
    ;;
edge)
    # A wrapped ring whose oldest file ends in the last slot of the entry
    # area: its run ends where the ring starts again.
    start_with_card --wrap --used-files 2 --media
    "$PY" - "$E2E_BASE/gen.json" <<'PYEOF' || fail "the generated card is not the edge case"
import json, sys
g = json.load(open(sys.argv[1]))
oldest = g["order"][0]
last = max(e["position"] for e in g["events"] if e["file_id"] == oldest)
assert last == g["ring"] - 1, (oldest, last, g["ring"])
print("oldest file %d ends in slot %d of %d" % (oldest, last, g["ring"]))
PYEOF
    wait_hd status normal 30
    wait_playback
    check_search_and_rtsp
    ;;
access)
    # Another formatter: readable, never written.
    start_with_card --wrap --mac 020000000009
    wait_hd status normal 30
    [[ "$(hd_field rw_attr)" == r ]] || fail "rw_attr $(hd_field rw_attr) for another formatter"
    echo "another formatter: rw_attr r"
    "$SD" remove >/dev/null
    wait_hd status offline
    # A header whose text is not the device's copyright: refused with 206.
    make_card --copyright "Copyright NOBODY"
    "$SD" insert --image "$E2E_BASE/card.img" >/dev/null || fail "insert"
    wait_bus 71 ce00000001000000 || fail "no 0x47 {206, 1}: $(cat "$E2E_ROOT/bus.log")"
    [[ "$(hd_field status)" != normal ]] || fail "a foreign header was taken"
    echo "foreign copyright: 0x47 {206, 1}, status $(hd_field status)"
    ;;
repair)
    # sys01.bin missing: restored byte for byte from sys01b.bin.
    start_with_card --drop main
    wait_hd status normal 30
    "$SD" remove >/dev/null
    wait_hd status offline
    copy_off "$E2E_BASE/out1"
    cmp "$E2E_BASE/out1/sys01.bin" "$E2E_BASE/card/sys01b.bin" || fail "sys01.bin not restored from sys01b.bin"
    echo "missing sys01.bin: restored byte for byte (cmp)"
    # A bad entry CRC in the backup: repaired from the main file.
    make_card --damage-entry backup:3
    "$SD" insert --image "$E2E_BASE/card.img" >/dev/null || fail "insert"
    wait_hd status normal 30
    "$SD" remove >/dev/null
    wait_hd status offline
    copy_off "$E2E_BASE/out2"
    "$PY" "$GEN" check "$E2E_BASE/out2" --same >"$E2E_BASE/check2.log" || fail "after repair: $(cat "$E2E_BASE/check2.log")"
    echo "bad entry CRC in sys01b.bin: repaired ($(tail -1 "$E2E_BASE/check2.log"))"
    # Both copies deleted from the mounted card, then a data sync.
    make_card
    "$SD" insert --image "$E2E_BASE/card.img" >/dev/null || fail "insert"
    wait_hd status normal 30
    in_cam rm -f "$ORVA_ROOT/tmp/mnt/harddisk_1/sys01.bin" "$ORVA_ROOT/tmp/mnt/harddisk_1/sys01b.bin" ||
        fail "rm on the mounted card"
    kill -s RTMIN+6 "$CAMERA_PID"
    wait_hd status abnormal 10
    wait_bus 71 c800000001000000 || fail "no 0x47 {200, 1}"
    [[ -d "/proc/$CAMERA_PID" ]] || fail "the camera died of the signal"
    echo "both copies deleted + RTMIN+6: abnormal, 0x47 {200, 1}"
    ;;
predecessor)
    start_with_card --predecessor --wrap
    wait_hd status normal 30
    wait_playback
    a=$(do_action system get_user_id '{}')
    ID=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["user_id"])' "$a")
    a=$(do_action playback search_video_utility \
        "{\"id\":$ID,\"channel\":0,\"start_index\":0,\"end_index\":39,\"date\":\"$DATE\"}")
    n=$("$PY" -c 'import json,sys; print(len(json.loads(sys.argv[1])["result"]["playback"]["search_video_results"]))' "$a") ||
        fail "search after the conversion: $a"
    [[ "$n" == 30 ]] || fail "search after the conversion: $n events"
    "$SD" remove >/dev/null
    wait_hd status offline
    copy_off "$E2E_BASE/out"
    "$PY" "$GEN" check "$E2E_BASE/out" --same --expect-partition-len 1856 --json "$E2E_BASE/out.json" \
        >"$E2E_BASE/check.log" || fail "converted card: $(cat "$E2E_BASE/check.log")"
    "$PY" - "$E2E_BASE/out.json" "$E2E_BASE/gen.json" <<'PYEOF' || fail "converted entries"
import json, sys
d = json.load(open(sys.argv[1])); gen = json.load(open(sys.argv[2]))
for name in ("sys01.bin", "sys01b.bin"):
    part = d[name]
    assert part["partition_len"] == 1856 and part["entry_size"] == 80, part
    slots = part["slots"]
    assert [s["slot"] for s in slots] == list(range(30)), [s["slot"] for s in slots]
    assert [s["position"] for s in slots] == list(range(30))
    starts = [s["start"] for s in slots]
    assert starts == sorted(e["start"] for e in gen["events"]), starts
assert d["header"]["partition_len"] == 1856, d["header"]
PYEOF
    echo "predecessor card: converted (1856-byte partition, 80-byte entries packed from slot 0 in age order), 30 events found"
    ;;
header)
    start_with_card --interrupted-header
    wait_hd status normal 30
    "$SD" remove >/dev/null
    wait_hd status offline
    copy_off "$E2E_BASE/out"
    "$PY" "$GEN" check "$E2E_BASE/out" --json "$E2E_BASE/out.json" >"$E2E_BASE/check.log" ||
        fail "after the header update: $(cat "$E2E_BASE/check.log")"
    "$PY" - "$E2E_BASE/out.json" <<'PYEOF' || fail "header not completed: $(cat "$E2E_BASE/out.json")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["header"]["minor"] == 1, d["header"]
assert d["sys01.bin"]["backup_header"] == "clear", d["sys01.bin"].get("backup_header")
PYEOF
    echo "interrupted header update: completed at load (version 1.1), backup cleared"
    ;;
record)
    # A blank card takes a continuous recording of REC_SECS (180) seconds
    # with a motion event (0x34) in the middle: while the plan records, the
    # blocks carry the plan's state alone, so the event makes no entry of
    # its own there. Then the plan turns to alarm clips and one more event
    # makes a type-2 entry.
    secs=${REC_SECS:-180}
    FSIZE=$((32 << 20))
    new_root
    prepare_root $FSIZE 262144
    alarms_off
    CARD_MB=320 make_card --blank --files 8 --file-size $FSIZE
    # The camera's zone is UTC+8: data-file names and the calendar follow it,
    # the snapshot index's packed times and hour directories stay UTC's.
    TZ_OFF=28800
    set_camera_zone UTC+08:00
    listen
    start_card_camera "$E2E_ROOT/monitor.log"
    wait_streaming_ready "$E2E_ROOT/monitor.log"
    wait_http || fail "no local API"
    C login >/dev/null || fail "login"
    "$SD" insert --image "$E2E_BASE/card.img" >/dev/null || fail "insert"
    wait_hd status normal 30
    out="$(day_plan '[\"0000-2400:1\"]')"
    [[ "$out" == *'"error_code":0'* ]] || fail "set plan: $out"
    wait_for "$E2E_ROOT/monitor.log" 'MP4 mux context is initial' 20 || fail "no data file opened"
    t0=$(date +%s)
    sleep $((secs / 2 - 5))
    event 0 2 1
    sleep 10
    event 0 2 0
    sleep $((secs - secs / 2 - 5))
    t1=$(date +%s)
    out="$(day_plan '[\"0000-2400:2\"]')"
    [[ "$out" == *'"error_code":0'* ]] || fail "set plan: $out"
    sleep 3
    ev0=$(date +%s)
    event 0 2 1
    sleep 6
    ev1=$(date +%s)
    event 0 2 0
    sleep 14
    # The searches find what was just recorded: the day from the partition's
    # calendar, the events of the day.
    day=$(date -u -d "@$(($(date +%s) + TZ_OFF))" +%Y%m%d)
    a=$(do_action playback search_year "[\"${day:0:4}\"]")
    grep -q "\"${day:4:4}001\"" <<<"$a" || fail "search_year: $a"
    echo "search_year: today listed ($a)"
    a=$(do_action system get_user_id '{}')
    ID=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["user_id"])' "$a")
    events_of_day() {
        do_action playback search_video_utility \
            "{\"id\":$ID,\"channel\":0,\"start_index\":0,\"end_index\":39,\"date\":\"$day\"}" |
            "$PY" -c 'import json,sys; d=json.load(sys.stdin); print(json.dumps(sorted((list(x.values())[0]["startTime"], list(x.values())[0]["endTime"]) for x in d["result"]["playback"]["search_video_results"])))'
    }
    before=$(events_of_day) || fail "search_video_utility"
    # The built-in kind table keeps no face gallery: the search answers -1.
    a=$(C request '{"method":"do","storage":{"face_gallery_event_search":{"face_id":-1,"start_time":0,"end_time":2000000000,"start_index":0,"max_num":10}}}' 2>/dev/null) || true
    grep -qE '"error_code": ?-1[,}]' <<<"$a" || fail "face_gallery_event_search: $a"
    echo "face_gallery_event_search on the camera: $a"
    # The detection snapshots: the clips with pictures, the clip test of a
    # moment, the picture download of the clip.
    a=$(do_action playback search_detection_list \
        "{\"channel\":0,\"start_time\":$((t0 - 60)),\"end_time\":$(($(date +%s) + 60)),\"start_index\":0,\"end_index\":9}")
    "$PY" -c 'import json,sys; d=json.loads(sys.argv[1])["result"]["playback"]; assert d["snapshot_enable"] is True; print(json.dumps([[x["start_time"], x["end_time"], x["alarm_type"]] for x in d["search_detection_list"]]))' \
        "$a" >"$E2E_BASE/clips.json" || fail "search_detection_list: $a"
    echo "search_detection_list: snapshot_enable true, clips $(cat "$E2E_BASE/clips.json")"
    read -r c0 c1 < <("$PY" -c 'import json,sys; c=[x for x in json.load(open(sys.argv[1])) if x[0] >= int(sys.argv[2])]; print(c[0][0], c[0][1])' "$E2E_BASE/clips.json" $((ev0 - 10))) ||
        fail "no clip of the alarm event in $(cat "$E2E_BASE/clips.json")"
    state_at() {
        do_action playback check_detect_event_state "{\"timestamp\":$1}" |
            "$PY" -c 'import json,sys; print(json.load(sys.stdin)["result"]["playback"]["check_detect_event_state"]["is_video_ready"])'
    }
    [[ "$(state_at $(((c0 + c1) / 2)))" == True ]] || fail "check_detect_event_state inside the clip $c0..$c1"
    [[ "$(state_at $((c1 + 30)))" == False ]] || fail "check_detect_event_state 30 s after the clip"
    echo "check_detect_event_state: true inside $c0..$c1, false at $((c1 + 30))"
    "$PY" "$SRC/tests/e2e/httpstream_client/httpstream.py" --credential "$HS_CRED" --quiet picture \
        --start-time "$c0" --out "$E2E_BASE/pic.jpg" >"$E2E_BASE/pic.out" 2>&1 || fail "picture at $c0: $(tail -3 "$E2E_BASE/pic.out")"
    "$SD" remove >/dev/null
    wait_hd status offline 30
    rm -rf "$E2E_BASE/out"
    mkdir -p "$E2E_BASE/out"
    MTOOLS_SKIP_CHECK=1 mcopy -s -n -i "$E2E_BASE/card.img" '::*' "$E2E_BASE/out/" || fail "mcopy"
    "$PY" "$GEN" check "$E2E_BASE/out" --same --json "$E2E_BASE/check.json" || fail "checker: $(cat "$E2E_BASE/check.json")"
    "$PY" "$SRC/tests/oldcard/record_check.py" "$E2E_BASE/out" "$E2E_BASE/check.json" $t0 $t1 $ev0 $ev1 $TZ_OFF ||
        fail "recording on the card"
    "$PY" "$SRC/tests/oldcard/snapshot_check.py" "$E2E_BASE/out" "$E2E_BASE/clips.json" "$E2E_BASE/pic.jpg" "$c0" ||
        fail "snapshot index on the card"
    echo "zone UTC+8: data files $(cd "$E2E_BASE/out" && ls -- *.mp4 | grep -v '^xxxxxxxx' | tr '\n' ' ')JPEGs $(cd "$E2E_BASE/out" && find snapshot -name '*.jpg' | tr '\n' ' ')"
    # The card back in: the same events, and the clip plays over RTSP.
    "$SD" insert --image "$E2E_BASE/card.img" >/dev/null || fail "insert again"
    wait_hd status normal 30
    C login >/dev/null || fail "login"
    a=$(do_action system get_user_id '{}')
    ID=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["user_id"])' "$a")
    # Searches answer once the card watch has found the card usable again.
    for ((i = 0; i < 40; i++)); do after=$(events_of_day 2>/dev/null) && break; sleep 0.5; done
    [[ -n "$after" ]] || fail "search_video_utility after the card came back"
    [[ "$after" == "$before" && "$before" != "[]" ]] || fail "events before the removal $before, after $after"
    echo "search_video_utility after removal and re-insertion: $after"
    URL="rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream1?timestamp=$((ev0 + 1))&client_id=$ID"
    probe=$(timeout 30 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of compact "$URL") ||
        fail "ffprobe of the clip's playback URL"
    grep -q 'codec_name=h264' <<<"$probe" || fail "ffprobe: $probe"
    echo "RTSP playback of the clip at $((ev0 + 1)): $(tr '\n' ' ' <<<"$probe")"
    ;;
signals)
    start_with_card --wrap --media
    wait_hd status normal 30
    wait_playback
    a=$(do_action system get_user_id '{}')
    ID=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["user_id"])' "$a")
    URL="rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream1?timestamp=$((START + 2))&client_id=$ID"
    timeout -k 5 30 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$URL" -an -t 5 -c copy -y "$E2E_BASE/p.mkv" \
        </dev/null >"$E2E_BASE/ffmpeg.log" 2>&1 &
    FF=$!
    sleep 2
    for i in 1 2 3 4 5; do
        [[ -n "${OC_NO_SIGNALS:-}" ]] && break
        kill -s RTMIN+6 "$CAMERA_PID"
        /usr/bin/kill -s RTMIN+7 -q 1 "$CAMERA_PID"
        sleep 0.2
    done
    wait "$FF" || fail "playback during the signals (exit $?): $(cat "$E2E_BASE/ffmpeg.log")"
    [[ -d "/proc/$CAMERA_PID" ]] || fail "the camera died of the signals"
    grep -q "release disk 1" "$E2E_ROOT/monitor.log" || fail "RTMIN+7 not taken by datasync"
    dur=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$E2E_BASE/p.mkv")
    echo "RTMIN+6 and RTMIN+7 during playback: taken by datasync, playback went on (${dur}s)"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
echo "PASS $1"
