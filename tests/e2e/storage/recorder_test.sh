#!/usr/bin/env bash
# The recorder in the running camera: the card watch's prompt, status and
# pushes, the record plan on 0x7002, alarm clips on 0x34 with pre-record and
# post-event delay, event pictures through the HTTP streaming download,
# continuous recording, the lens mask, codec and clock splits, power cuts.
# The detector alarms are off (only the test's 0x34 count). The camera runs
# in private mount and pid namespaces (start_card_camera) inside the caller's
# `unshare -n`.
#
# usage: recorder_test.sh CASE   (clips continuous lensmask negchn spacepush powercut swap)
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/cardcam_lib.sh"
export ORVA_DEBUG_LEVEL=1
ip link set lo up 2>/dev/null || true

listen() {
    "$MSG" listen 0x7002 0x5006 0x5003 >"$E2E_ROOT/bus.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
}
HS() { "$PY" "$SRC/tests/e2e/httpstream_client/httpstream.py" --host 127.0.0.1 --port 8800 --quiet "$@"; }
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
rec_status() { "$CLI" call record get_status 2>/dev/null | tr -d '\r' | grep -o 'record_status:[01]' | cut -d: -f2; }
wait_rec_status() {   # VALUE SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do [[ "$(rec_status)" == "$1" ]] && return 0; sleep 0.1; done
    fail "record_status $(rec_status), want $1 within $2 s"
}
wait_bus_count() {   # ID HEXPREFIX N SECONDS
    local i
    for ((i = 0; i < $4 * 20; i++)); do (($(bus_count "$1" "$2") >= $3)) && return 0; sleep 0.05; done
    return 1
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
    "$PY" "$SRC/tests/e2e/storage/format_poll.py" 150 >"$E2E_ROOT/progress.out" || fail "format: $(cat "$E2E_ROOT/progress.out")"
    C login >/dev/null
    wait_hd status normal 60
}
copy_out() {   # DIR: every file of the card's root
    local img f dir="$1"
    img="$(card_img)"
    mkdir -p "$dir"
    for f in sys.bin sys01.bin sys01b.bin; do mcopy -n -i "$img" "::$f" "$dir/$f"; done
}
data_files() { mdir -b -i "$(card_img)" :: | grep -E '/[0-9]{8}_[0-9]{6}_zt[0-9]{5}\.mp4$' | sed 's#^::/##'; }
# wait_data_file N SECS: the recorder has opened its N-th data file (its
# own line, after the codec change or clock jump that splits the recording).
wait_data_file() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        (($(grep -ac 'MP4 mux context is initial, file:' "$E2E_ROOT/monitor.log") >= $1)) && return 0
        sleep 0.1
    done
    fail "data file $1 not opened within $2 s; last: $(grep -aE 'MP4 mux context is initial|codec changed|time jump|late frames|gop time error|encode_type|H265|venc.*(265|hevc)' "$E2E_ROOT/monitor.log" | tail -8)"
}
# A data file copied off the card, sample by sample: the walker over its
# tables (every "stts" duration positive, so decode times rise), ffprobe's
# packets and ffmpeg's decode on the file's own times.
check_recording() {
    local out
    out="$("$PY" "$SRC/tests/e2e/storage/mp4_walker.py" "$1" --m auto)" || fail "$out"
    out="$("$PY" "$SRC/tests/e2e/common/decode_check.py" "$1")" || fail "$out"
    echo "$out"
}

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
    wait_bus_count 20486 "" 1 20 || fail "no 0x5006 after a blank card"
    t_prompt=$(date +%s.%N)
    req="$(awk '$1 == "20486" {print $3; exit}' "$E2E_ROOT/bus.log")"
    [[ "${req:0:16}" == "0100000002030000" ]] || fail "0x5006 kind/priority: ${req:0:16}"
    path="$(echo "${req:38:258}" | xxd -r -p | tr -d '\0')"
    [[ "$path" == /lib/audio/sd_not_formated.g711 ]] || fail "prompt path '$path'"
    delay=$(echo "$t_prompt - $t_insert" | bc)
    echo "prompt $path priority 770, $delay s after insertion"
    (($(echo "$delay > 1.5 && $delay < 12" | bc))) || fail "prompt $delay s after the insertion"
    for ((i = 0; i < 50; i++)); do (($(stat -c %s "$wav" 2>/dev/null || echo 0) > before)) && break; sleep 0.1; done
    (($(stat -c %s "$wav" 2>/dev/null || echo 0) > before)) || fail "the speaker WAV did not grow"
    "$PY" "$SRC/tests/e2e/httpstream_client/httpstream.py" --host 127.0.0.1 --port 8800 \
        raw "{\"type\":\"request\",\"params\":{\"method\":\"get\",\"playback\":{\"start_time\":\"$(date +%s)\",\"scale\":\"1/1\",\"event_type\":[],\"client_id\":1}}}" \
        --seconds 2 >"$E2E_ROOT/pb.out" 2>&1 || true
    grep -q '"event_type":"disk_status","status":"unformatted"' "$E2E_ROOT/pb.out" ||
        fail "playback on a blank card: $(tail -5 "$E2E_ROOT/pb.out")"
    [[ "$(sd_available)" == 0 ]] || fail "sd_available $(sd_available) on a blank card"
    "$PY" "$SRC/tests/e2e/storage/format_poll.py" 150 >"$E2E_ROOT/progress.out" || fail "format: $(cat "$E2E_ROOT/progress.out")"
    C login >/dev/null
    wait_sd_available 1
    echo "blank card: prompt, playback disk_status unformatted, sd_available 0 -> 1 after format_hd"
    # The plan: clips all day, every day.
    out="$(day_plan '[\"0000-2400:2\"]')"
    [[ "$out" == *'"error_code":0'* ]] || fail "set plan: $out"
    wait_bus_count 28674 03000000 1 15 || fail "no 0x7002 {3}"
    got="$(C request '{"method":"get","record_plan":{"name":["chn1_channel"]}}')"
    for d in monday tuesday wednesday thursday friday saturday sunday; do
        [[ "$got" == *"\"$d\":\"[\\\"0000-2400:2\\\"]\""* ]] || fail "get $d: $got"
    done
    [[ "$got" == *'"enabled":"on"'* ]] || fail "get enabled: $got"
    sleep 8   # a pre-record span of stream before the event
    t_start=$(date +%s)
    event 0 2 1
    wait_rec_status 1 20
    sleep 6
    t_end=$(date +%s)
    event 0 2 0
    delay_record=10
    wait_rec_status 0 $((delay_record + 15))
    t_stop=$(date +%s)
    echo "clip: 0x34 start at $t_start, end at $t_end, record_status 0 at $t_stop"
    (( t_stop - t_end >= delay_record - 1 )) || fail "recording stopped $((t_stop - t_end)) s after the end"
    # The entry reaches the index with the recorder's next index write.
    for ((i = 0; i < 40; i++)); do
        "$CLI" call storage_v2 show_file '{"file_id":"all"}' >"$E2E_ROOT/files.out" || fail "show_file"
        start_time="$(sed -nE 's/.*mp4\(([0-9]+)-.*/\1/p' "$E2E_ROOT/files.out" | head -1)"
        [[ -n "$start_time" ]] && break
        sleep 0.5
    done
    [[ -n "$start_time" ]] || fail "no entry 20 s after record_status 0: $(head -5 "$E2E_ROOT/files.out")"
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
    check_recording "$f"
    copy_out "$E2E_ROOT/out"
    for ((i = 0; i < 2; i++)); do mcopy -n -i "$img" "::zt0000$i.pic" "$E2E_ROOT/out/zt0000$i.pic" 2>/dev/null || true; done
    "$PY" "$SRC/tests/e2e/storage/card_checker.py" "$E2E_ROOT/out" --dump "$E2E_ROOT/dump.json" >"$E2E_ROOT/checker.log" 2>&1 ||
        fail "checker: $(cat "$E2E_ROOT/checker.log")"
    "$PY" "$SRC/tests/e2e/storage/recorder_check.py" clip "$E2E_ROOT/dump.json" "$f" "$E2E_ROOT/out" "$E2E_ROOT/pic.jpg" \
        "$t_start" "$t_end" "$delay_record" ||
        fail "entries: $(cat "$E2E_ROOT/checker.log"); the recorder's splits: $(grep -aE 'time jump|late frames|gop time error|gop overlap|codec changed|new clip|SnapshotIdx|time_cost' "$E2E_ROOT/monitor.log" | tail -12)"
    echo "clips: one detection entry, picture byte-equal, fsck clean"
    ;;
continuous)
    new_root
    alarms_off
    listen
    start
    formatted_card
    out="$(day_plan '[\"0000-2400:1\"]')"
    [[ "$out" == *'"error_code":0'* ]] || fail "set plan: $out"
    wait_bus_count 28674 02000000 1 15 || fail "no 0x7002 {2}"
    wait_rec_status 1 20
    sleep 14
    # The main stream to H.265: a new data file.
    mkdir -p "$ORVA_ROOT/tmp/h265/video"
    printf '%s\n' '{"main":{"encode_type":"H265"}}' >"$ORVA_ROOT/tmp/h265/video/main.json"
    "$CLI" call ds config.load /tmp/h265/video >/dev/null 2>&1 || fail "H.265 main refused"
    wait_data_file 2 60
    sleep 8
    # The camera's clock an hour back: another data file.
    "$MSG" clock-shift -3600 >/dev/null 2>&1 || true
    wait_data_file 3 60
    sleep 8
    "$SD" remove >/dev/null
    wait_hd status offline
    img="$(card_img)"
    fsck.fat -n "$img" >"$E2E_ROOT/fsck.log" 2>&1 || fail "fsck.fat: $(cat "$E2E_ROOT/fsck.log")"
    mapfile -t files < <(data_files | sort -t_ -k3)
    ((${#files[@]} == 3)) || fail "data files: ${files[*]} $(grep -aE 'time jump|codec changed|clock|force|rename' "$E2E_ROOT/monitor.log" | tail -20)"
    for f in "${files[@]}"; do mcopy -n -i "$img" "::$f" "$E2E_ROOT/$f"; done
    h264="$E2E_ROOT/${files[0]}" h265="$E2E_ROOT/${files[1]}" back="$E2E_ROOT/${files[2]}"
    tag() { ffprobe -v error -select_streams v -show_entries stream=codec_name,codec_tag_string -of csv=p=0 "$1"; }
    [[ "$(tag "$h264")" == h264,avc1 ]] || fail "first file: $(tag "$h264")"
    [[ "$(tag "$h265")" == hevc,hev1 ]] || fail "second file: $(tag "$h265")"
    [[ "$(head -c 4 "$h265" | xxd -p)" == 0000001c && "$(head -c 8 "$h265" | tail -c 4)" == ftyp ]] ||
        fail "second file's ftyp: $(head -c 8 "$h265" | xxd -p)"
    for f in "$h264" "$h265" "$back"; do check_recording "$f"; done
    # The third file is named an hour before the second.
    "$PY" - "${files[1]}" "${files[2]}" <<'PYEOF' || fail "file names ${files[*]}"
import sys, datetime
t = [datetime.datetime.strptime(n[:15], "%Y%m%d_%H%M%S") for n in sys.argv[1:]]
d = (t[0] - t[1]).total_seconds()
print("names: clock back by", d, "s between the second and the third file")
sys.exit(0 if 3500 <= d <= 3600 else 1)
PYEOF
    copy_out "$E2E_ROOT/out"
    "$PY" "$SRC/tests/e2e/storage/card_checker.py" "$E2E_ROOT/out" --dump "$E2E_ROOT/dump.json" >"$E2E_ROOT/checker.log" 2>&1 ||
        fail "checker: $(cat "$E2E_ROOT/checker.log")"
    "$PY" "$SRC/tests/e2e/storage/recorder_check.py" timed "$E2E_ROOT/dump.json" 5 || fail "timed entries"
    echo "continuous: 0x7002 {2}, H.264 file, H.265 file (hev1, 28-byte ftyp), clock back an hour: third file; no gaps"
    ;;
lensmask)
    new_root
    alarms_off
    listen
    start
    formatted_card
    day_plan '[\"0000-2400:1\"]' >/dev/null
    wait_rec_status 1 20
    sleep 10
    t0=$(date +%s)
    "$MSG" send 0x7000 01000000 >/dev/null 2>&1 || true
    sleep 20
    t1=$(date +%s)
    "$MSG" send 0x7000 00000000 >/dev/null 2>&1 || true
    sleep 12
    "$SD" remove >/dev/null
    wait_hd status offline
    copy_out "$E2E_ROOT/out"
    "$PY" "$SRC/tests/e2e/storage/card_checker.py" "$E2E_ROOT/out" --dump "$E2E_ROOT/dump.json" >"$E2E_ROOT/checker.log" 2>&1 ||
        fail "checker: $(cat "$E2E_ROOT/checker.log")"
    "$PY" "$SRC/tests/e2e/storage/recorder_check.py" gaps "$E2E_ROOT/dump.json" "$t0" "$t1" || fail "masked span"
    mapfile -t files < <(data_files)
    img="$(card_img)"
    for f in "${files[@]}"; do
        mcopy -n -i "$img" "::$f" "$E2E_ROOT/$f"
        # No video stamped inside the masked span: the OSD-free simulated
        # clock is not readable, so the packets' wall times are checked
        # through the entries above; the files must still pass.
        check_recording "$E2E_ROOT/$f"
    done
    echo "lens mask: nothing recorded between $t0 and $t1, the timed entries break there"
    ;;
negchn)
    new_root
    alarms_off
    listen
    start
    formatted_card
    day_plan '[\"0000-2400:2\"]' >/dev/null
    wait_bus_count 28674 03000000 1 15 || fail "no 0x7002 {3}"
    event 4294967295 2 1
    event 1 2 1
    sleep 4
    [[ "$(rec_status)" == 0 ]] || fail "a 0x34 of channel -1 or 1 started recording"
    grep -q "invalid chn \[-1\]" "$E2E_ROOT/monitor.log" || fail "channel -1 not refused"
    event 4294967295 2 0
    "$SD" remove >/dev/null
    wait_hd status offline
    copy_out "$E2E_ROOT/out"
    "$PY" "$SRC/tests/e2e/storage/card_checker.py" "$E2E_ROOT/out" --dump "$E2E_ROOT/dump.json" >"$E2E_ROOT/checker.log" 2>&1 ||
        fail "checker: $(cat "$E2E_ROOT/checker.log")"
    "$PY" "$SRC/tests/e2e/storage/recorder_check.py" none "$E2E_ROOT/dump.json" || fail "entries written"
    [[ -z "$(data_files)" ]] || fail "a data file was started: $(data_files)"
    echo "negative channel: refused, nothing recorded"
    ;;
spacepush)
    new_root
    alarms_off
    listen
    start
    formatted_card
    "$MSG" send 0x500a 01000000 >/dev/null 2>&1 || true
    "$MSG" send 0x5005 0000000001000000 >/dev/null 2>&1 || true
    sleep 1.5
    (($(bus_count 20483 "") == 0)) || fail "a push before the card was full"
    "$CLI" call storage_v2 dbg '{"module":"mem","method":"set_overlap","params":"1"}' >/dev/null 2>&1 || fail "set_overlap"
    wait_bus_count 20483 "" 1 15 || fail "no 0x5003 after set_overlap"
    sleep 4
    (($(bus_count 20483 "") == 1)) || fail "$(bus_count 20483 "") pushes"
    text="$(awk '$1 == "20483" {print $3}' "$E2E_ROOT/bus.log" | xxd -r -p)"
    echo "push: $text"
    [[ "$text" =~ ^\{\"msgSubType\":2,\"msgType\":3,\"time\":[0-9]{10}\}$ ]] || fail "push text $text"
    echo "space push: one 0x5003, no second"
    ;;
powercut)
    new_root
    alarms_off
    start
    formatted_card
    day_plan '[\"0000-2400:1\"]' >/dev/null
    wait_rec_status 1 20
    img="$(card_img)"
    listed() {   # entries of show_file: "seq start end"
        "$CLI" call storage_v2 show_file '{"file_id":"all"}' 2>/dev/null |
            sed -nE 's/^\(([0-9]+), [0-9]+, [0-9]+\) mp4\(([0-9]+)-([0-9]+),.*/\1 \2 \3/p'
    }
    had=0
    for round in 1 2; do
        # Each round waits for an entry of its own recording to be listed.
        for ((i = 0; i < 120; i++)); do (($(listed | wc -l) > had)) && break; sleep 0.5; done
        (($(listed | wc -l) > had)) || fail "no new entry listed (round $round)"
        sleep "$(( (RANDOM % 7) + 1 )).$((RANDOM % 10))"
        listed >"$E2E_ROOT/before.$round"
        had=$(wc -l <"$E2E_ROOT/before.$round")
        kill -KILL "$CARD_UNSHARE_PID" 2>/dev/null || true
        wait "$CARD_UNSHARE_PID" 2>/dev/null || true
        CARD_UNSHARE_PID=""
        fsck.fat -n "$img" >"$E2E_ROOT/fsck.$round" 2>&1 || true
        grep -vE '^fsck.fat|^Dirty bit is set|^ *Automatically removing dirty bit|^Leaving filesystem unchanged|files, [0-9]+/[0-9]+ clusters|^$|^\*\*\* Filesystem was changed|^ *Some fs' "$E2E_ROOT/fsck.$round" >"$E2E_ROOT/fsck.other" || true
        [[ ! -s "$E2E_ROOT/fsck.other" ]] || fail "fsck.fat after the cut: $(cat "$E2E_ROOT/fsck.$round")"
        echo "cut $round: $(wc -l <"$E2E_ROOT/before.$round") entries listed; fsck: $(grep -c 'Dirty bit' "$E2E_ROOT/fsck.$round") dirty-bit line(s) only"
        mkdir -p "$E2E_ROOT/cut$round"
        for f in $(data_files); do mcopy -n -i "$img" "::$f" "$E2E_ROOT/cut$round/$f"; done
        copy_out "$E2E_ROOT/cut$round"
        "$PY" "$SRC/tests/e2e/storage/card_checker.py" "$E2E_ROOT/cut$round" --dump "$E2E_ROOT/cut$round/dump.json" \
            >"$E2E_ROOT/checker.log" 2>&1 || fail "checker after cut $round: $(cat "$E2E_ROOT/checker.log")"
        "$PY" "$SRC/tests/e2e/storage/recorder_check.py" cut "$E2E_ROOT/cut$round/dump.json" "$E2E_ROOT/before.$round" \
            "$E2E_ROOT/cut$round" || fail "after cut $round"
        # A new camera takes the image again.
        start
        "$SD" insert >/dev/null || fail "insert again"
        wait_hd status normal 60
        day_plan '[\"0000-2400:1\"]' >/dev/null
        wait_rec_status 1 20
    done
    stop_card_camera
    echo "power cuts: entries kept with seq, start and a later end; files decode to their ends"
    ;;
swap)
    # Cards swapped at any speed: removal, "offline", then another card after
    # GAPS seconds (0 0.2 0.5 1.5). A swap faster than the card watch's pass
    # must still be a removal and an add: each new card is taken (hd_info,
    # sd_available, a search that is not refused, a clip recorded onto it).
    new_root
    alarms_off
    listen
    start
    formatted_card
    out="$(day_plan '[\"0000-2400:2\"]')"
    [[ "$out" == *'"error_code":0'* ]] || fail "set plan: $out"
    wait_sd_available 1
    A="$(card_img)"
    B="$E2E_BASE/other_card.img"
    "$SD" remove >/dev/null
    wait_hd status offline
    cp --sparse=always "$A" "$B"
    cur="$A"
    "$SD" insert --image "$cur" >/dev/null || fail "insert"
    wait_hd status normal 30
    wait_sd_available 1
    a=$(do_action system get_user_id '{}')
    ID=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["user_id"])' "$a") || fail "get_user_id: $a"
    for gap in ${GAPS:-0 0.2 0.5 1.5}; do
        if [[ "$cur" == "$A" ]]; then cur="$B"; else cur="$A"; fi
        "$SD" remove >/dev/null
        wait_hd status offline
        sleep "$gap"
        "$SD" insert --image "$cur" >/dev/null || fail "insert after $gap s"
        wait_hd status normal 30
        wait_sd_available 1
        day=$(date -u +%Y%m%d)
        a=$(do_action playback search_year "[\"${day:0:4}\"]")
        [[ "$a" != *'-71114'* && "$a" == *'"error_code": 0'* ]] || fail "search_year after a $gap s swap: $a"
        t_ev=$(date +%s)
        event 0 2 1
        wait_rec_status 1 20
        sleep 2
        event 0 2 0
        wait_rec_status 0 30
        # The day's list may be answered from a search loaded up to 10 s
        # before (the search cache's age): look again for a while.
        found=0
        for ((i = 0; i < 30; i++)); do
            a=$(do_action playback search_video_utility \
                "{\"id\":$ID,\"channel\":0,\"start_index\":0,\"end_index\":39,\"date\":\"$day\"}")
            "$PY" - "$a" "$t_ev" <<'PYEOF' && { found=1; break; }
import json, sys
d = json.loads(sys.argv[1]); t = int(sys.argv[2])
items = [list(x.values())[0] for x in d["result"]["playback"]["search_video_results"]]
clips = [i for i in items if i["vedio_type"] == 2 and t - 15 <= i["startTime"] <= t + 5 and i["endTime"] > t]
sys.exit(0 if clips else 1)
PYEOF
            sleep 0.5
        done
        ((found)) || fail "no clip on the card after a $gap s swap: $a; $(grep -aE '\[STM\](event\(|search range|add sdcard|disk status)' "$E2E_ROOT/monitor.log" | tail -12)"
        echo "swap after $gap s: $(basename "$cur") taken (normal, sd_available 1, search, clip at $t_ev)"
    done
    ;;
*)
    fail "unknown case $1"
    ;;
esac
