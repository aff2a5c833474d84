#!/usr/bin/env bash
# Recordings found and watched: a card image recorded by the store's own
# writer (3 minutes, a motion event in the middle) goes into a running
# camera; the JSON API lists it, RTSP and HTTP streaming play and download
# it, checked with ffprobe, ffmpeg and the protocol clients. The camera runs
# in private mount and pid namespaces inside the caller's `unshare -n`.
#
# usage: playback_test.sh CASE   (rtsp errors http scale item12)
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
export ORVA_DEBUG_LEVEL=1
# RTSP clients reach the camera at an address of its own on loopback (a
# client at 127.0.0.1 is the SRTP push's local driver).
CAM_IP=10.99.0.1
ip link set lo up 2>/dev/null || true
ip addr add "$CAM_IP/32" dev lo 2>/dev/null || true

C() { "$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact "$@"; }
# do_action MODULE ACTION PARAMS: prints the action's answer object.
do_action() {
    local out
    out=$(C request "{\"method\":\"do\",\"$1\":{\"$2\":$3}}" 2>/dev/null) || true
    "$PY" -c 'import json,sys; d=json.loads(sys.argv[1]); print(json.dumps(d["result"]["responses"][0]))' "$out" ||
        echo "{\"error_code\": \"no answer\", \"raw\": \"${out//\"/}\"}"
}
# code_of ANSWER
code_of() { "$PY" -c 'import json,sys; print(json.loads(sys.argv[1]).get("error_code"))' "$1"; }

# make_card IMAGE START: 3 minutes of 640x360 H.264 with A-law, a detection
# event from minute 1 to minute 2.
make_card() {
    local img="$1" start="$2" w="$E2E_BASE/media"
    mkdir -p "$w"
    ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=15 -t 10 -c:v libx264 -preset ultrafast -g 15 -bf 0 \
        -b:v 300k -f h264 "$w/v.h264" || fail "ffmpeg video"
    ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 10 -ac 1 -f alaw "$w/a.alaw" ||
        fail "ffmpeg audio"
    printf '60 timed\n60 timed det\n60 timed\n' >"$w/script"
    truncate -s 4G "$img"
    unshare -m bash -c '"$1/orva-cardtool" "$2" format >/dev/null && "$1/orva-cardtool" "$2" record --video "$3" \
        --audio "$4" --script "$5" --repeat --start "$6"' _ "$TOOLS" "$img" "$w/v.h264" "$w/a.alaw" "$w/script" \
        "$start" >"$E2E_ROOT/record.log" 2>&1 || fail "recording: $(tail -5 "$E2E_ROOT/record.log")"
}

# START: 01:00 UTC of today (the camera's zone is UTC).
START=$(( $(date -u +%s) / 86400 * 86400 + 3600 ))
DATE=$(date -u -d "@$START" +%Y%m%d)
MMDD=$(date -u -d "@$START" +%m%d)

# root's stored credential for the HTTP streaming server (docs/product-data.md)
HS_CRED=5C0FFEE1D2E3F40516273849AB5CDE6F708192A3B4C5D6E7F8091A2B3C4D5E6F
USER_NAME=viewer01
PASS='Viewer-Pass-2024!'

# The RTSP viewer account (the third account, enciphered with this root's
# ONVIF key), as the RTSP tests set it up.
viewer_account() {
    local ct
    ct=$(printf '%s' "$PASS" | openssl pkeyutl -encrypt -pubin -inkey "$ORVA_ROOT/www/cert/onvif/public_key.pem" \
        -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
    "$PY" - "$ORVA_ROOT" "$USER_NAME" "$ct" <<'PYEOF'
import json, sys, urllib.parse
root, user, ct = sys.argv[1:4]
p = root + "/etc/default/user_management/user_management.json"
d = json.load(open(p))
d["third_account"].update({"username": user, "ciphertext": urllib.parse.quote(ct, safe=""), "enabled": "on"})
json.dump(d, open(p, "w"), indent=4)
PYEOF
}

start_with_card() {
    new_root
    viewer_account
    make_card "$E2E_BASE/card.img" "$START"
    start_card_camera "$E2E_ROOT/monitor.log"
    wait_streaming_ready "$E2E_ROOT/monitor.log"
    wait_http || fail "no local API"
    C login >/dev/null || fail "login"
    "$TOOLS/orva-sdcard" insert --image "$E2E_BASE/card.img" >/dev/null || fail "insert"
    # Playback starts only once the card watch has found the card usable.
    wait_for "$E2E_ROOT/monitor.log" '\[STM\]sd_available\[1\]' 30
    local i
    for ((i = 0; i < 200; i++)); do
        grep -q 'add disk success\|storage is available\|index build' "$E2E_ROOT/monitor.log" 2>/dev/null && break
        a=$(do_action playback search_year "[\"${DATE:0:4}\"]")
        grep -q "${MMDD}001" <<<"$a" && return 0
        sleep 0.1
    done
    fail "the card's recording never showed in search_year: $a"
}

[[ -n "${PB_KEEP_LOG:-}" ]] && trap 'cp "$E2E_ROOT/monitor.log" "$PB_KEEP_LOG" 2>/dev/null; e2e_cleanup' EXIT
case "$1" in
rtsp)
    start_with_card
    a=$(do_action system get_user_id '{}')
    [[ "$a" == *'"user_id": 1'* || "$a" == *'"user_id":1'* ]] || fail "first get_user_id: $a"
    a=$(do_action system get_user_id '{}')
    [[ "$a" == *'"user_id": 2'* || "$a" == *'"user_id":2'* ]] || fail "second get_user_id: $a"
    ID=2
    echo "get_user_id: 1, then 2"
    a=$(do_action playback search_year "[\"${DATE:0:4}\"]")
    grep -q "\"${MMDD}001\"" <<<"$a" || fail "search_year: $a"
    echo "search_year: $a"
    a=$(do_action playback search_video_utility \
        "{\"id\":$ID,\"channel\":0,\"start_index\":0,\"end_index\":9,\"date\":\"$DATE\"}")
    "$PY" - "$a" "$START" <<'PYEOF' || fail "search_video_utility: $a"
import json, sys
d = json.loads(sys.argv[1]); start = int(sys.argv[2])
items = [list(x.values())[0] for x in d["result"]["playback"]["search_video_results"]]
rec = [i for i in items if i["vedio_type"] == 1]
ev = [i for i in items if i["vedio_type"] == 2]
assert rec and rec[0]["startTime"] == start and rec[-1]["endTime"] >= start + 178, items
assert len(ev) == 1 and start + 59 <= ev[0]["startTime"] <= start + 61 and ev[0]["endTime"] <= start + 121, items
PYEOF
    echo "search_video_utility: $a"
    T=$((START + 30))
    URL="rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream1?timestamp=$T&client_id=$ID"
    probe=$(timeout 30 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height -of compact "$URL") ||
        fail "ffprobe of the playback URL"
    grep -q 'codec_name=h264|width=640|height=360' <<<"$probe" || fail "ffprobe: $probe"
    echo "ffprobe: $(tr '\n' ' ' <<<"$probe")"
    # 20 s of recording, at the recorded pace, while get_user_id is refused.
    ( sleep 5; do_action system get_user_id '{}' >"$E2E_BASE/busy.json" ) &
    BUSY=$!
    t0=$(date +%s.%N)
    timeout -k 5 40 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$URL" -t 20 -c copy -y "$E2E_BASE/p.mkv" </dev/null ||
        fail "ffmpeg of the playback URL"
    t1=$(date +%s.%N)
    wait "$BUSY"
    a=$(cat "$E2E_BASE/busy.json")
    [[ "$(code_of "$a")" == -71101 ]] || fail "get_user_id while playing: $a"
    echo "get_user_id while playing: -71101"
    "$PY" - "$E2E_BASE/p.mkv" "$t0" "$t1" <<'PYEOF' || fail "the 20 s recording"
import json, subprocess, sys
path, t0, t1 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time",
                    "-of", "json", path], stdout=subprocess.PIPE, text=True, check=True)
ts = [float(p["pts_time"]) for p in json.loads(r.stdout)["packets"]]
span = max(ts) - min(ts)
took = t1 - t0
print("covers %.2f s, arrived in %.2f s, %d video packets" % (span, took, len(ts)))
assert 19 <= span <= 21 and 19 <= took <= 23, (span, took)
PYEOF
    # Its first frame is the data file's key frame at or before T (frame
    # 450: 15 fps, a key frame every second).
    mkdir -p "$E2E_BASE/copy"
    f=$(mdir -b -i "$E2E_BASE/card.img" :: | grep -o '20[0-9_]*_zt00000.mp4' | head -1)
    mcopy -n -i "$E2E_BASE/card.img" "::$f" "$E2E_BASE/copy/data.mp4" || fail "mcopy $f"
    ffmpeg -v error -i "$E2E_BASE/p.mkv" -map 0:v -frames:v 1 -f framemd5 - | grep -v '^#' | awk -F, '{print $NF}' >"$E2E_BASE/got.md5"
    ffmpeg -v error -i "$E2E_BASE/copy/data.mp4" -map 0:v -vf "select=eq(n\,450)" -frames:v 1 -f framemd5 - |
        grep -v '^#' | awk -F, '{print $NF}' >"$E2E_BASE/want2.md5"
    cmp -s "$E2E_BASE/got.md5" "$E2E_BASE/want2.md5" || fail "first frame $(cat "$E2E_BASE/got.md5"), key frame at 30 s $(cat "$E2E_BASE/want2.md5")"
    echo "first frame decodes like the data file's key frame at 30 s: $(cat "$E2E_BASE/got.md5")"
    ;;
errors)
    start_with_card
    a=$(do_action system get_user_id '{}')
    ID=1
    # expect CODE MODULE ACTION PARAMS
    expect() {
        local got
        got=$(code_of "$(do_action "$2" "$3" "$4")")
        [[ "$got" == "$1" ]] || fail "$2.$3 $4: $got, want $1"
        echo "$2.$3 $4 -> $got"
    }
    expect -71103 playback search_video "{\"search_video\":\"$DATE\",\"id\":9}"
    expect -71112 playback search_year '"2026"'
    expect -71108 media get_media_list "{\"channel\":[1],\"user_id\":$ID,\"event_type\":[1],\"media_type\":[0],\"start_time\":\"$START\",\"end_time\":\"$((START + 600))\"}"
    expect -71109 media get_media_cnt "{\"channel\":[],\"user_id\":$ID,\"event_type\":[1],\"media_type\":[0],\"start_time\":\"$START\",\"end_time\":\"$((START + 600))\"}"
    expect -71112 media get_media_cnt "{\"channel\":[0],\"user_id\":$ID,\"event_type\":[90],\"media_type\":[0],\"start_time\":\"$START\",\"end_time\":\"$((START + 600))\"}"
    expect -71107 media get_media_cnt "{\"channel\":[0],\"user_id\":$ID,\"event_type\":[1],\"media_type\":[0],\"start_time\":\"x\",\"end_time\":\"$((START + 600))\"}"
    expect -71112 playback search_detection_list "{\"channel\":0,\"start_time\":$START,\"end_time\":$((START + 600)),\"start_index\":0,\"end_index\":2000000000}"
    expect -71112 playback search_detection_list "{\"channel\":0,\"start_time\":$START,\"end_time\":$((START + 600)),\"start_index\":-1,\"end_index\":3}"
    expect -71112 playback search_detection_list "{\"channel\":0,\"start_time\":$START,\"end_time\":$((START + 600)),\"total_num\":-5}"
    expect -71107 playback search_detection_list "{\"channel\":0,\"start_time\":$START,\"end_time\":$START,\"total_num\":5}"
    expect -71112 playback search_video_utility "{\"id\":$ID,\"channel\":0,\"start_index\":-1,\"end_index\":9,\"date\":\"$DATE\"}"
    expect -71112 playback get_event_list "{\"client_id\":\"$(printf 'x%.0s' {1..65})\",\"start_time\":\"$START\",\"end_time\":\"$((START + 60))\",\"start_index\":0,\"max_num\":5}"
    expect -71112 playback get_event_list "{\"client_id\":\"app\",\"start_time\":\"$START\",\"end_time\":\"$((START + 60))\",\"start_index\":-3,\"max_num\":5}"
    expect -71107 playback search_video_with_utc "{\"id\":$ID,\"channel\":0,\"start_index\":0,\"end_index\":5,\"start_time\":$((START + 60)),\"end_time\":$START}"
    # What succeeds: counts, lists, the detection list and the event list.
    a=$(do_action media get_media_cnt "{\"channel\":[0],\"user_id\":$ID,\"event_type\":[1,2,90],\"media_type\":[0],\"start_time\":\"$((START - 60))\",\"end_time\":\"$((START + 600))\"}")
    "$PY" -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["result"]["media"]["video_num"]["channel_0"] == [1, 1], d' "$a" ||
        fail "get_media_cnt: $a"
    echo "get_media_cnt: $a"
    a=$(do_action media get_media_list "{\"channel\":[0],\"user_id\":$ID,\"event_type\":[2,1],\"media_type\":[0],\"start_time\":\"$((START - 60))\",\"end_time\":\"$((START + 600))\"}")
    "$PY" - "$a" "$START" <<'PYEOF' || fail "get_media_list: $a"
import json, sys
m = json.loads(sys.argv[1])["result"]["media"]; start = int(sys.argv[2])
assert m["total_num"] == 2 and m["event_type"] == [1, 2] and m["start_time"][0] == str(start), m
assert m["file_id"][0] == "00010000000000" and m["file_id"][1] == "00010000000001", m
PYEOF
    echo "get_media_list: $a"
    a=$(do_action playback search_detection_list "{\"channel\":0,\"start_time\":$((START - 60)),\"end_time\":$((START + 600)),\"total_num\":10,\"index_order\":1}")
    "$PY" -c 'import json,sys; p=json.loads(sys.argv[1])["result"]["playback"]; assert p["total_num"] == 1 and p["index_order"] == 1 and p["search_detection_list"][0]["start_time"] == int(sys.argv[2]) + 60, p' "$a" "$START" ||
        fail "search_detection_list: $a"
    echo "search_detection_list: $a"
    a=$(do_action playback get_event_list "{\"client_id\":\"phone-app\",\"start_time\":\"$((START - 60))\",\"end_time\":\"$((START + 600))\",\"start_index\":0,\"max_num\":10}")
    "$PY" -c 'import json,sys; e=json.loads(sys.argv[1])["result"]["playback"]["event_list"]; assert e["event_type"] == ["1", "2"] and e["channel"] == [0, 0], e' "$a" ||
        fail "get_event_list: $a"
    echo "get_event_list: $a"
    # Without a card.
    "$TOOLS/orva-sdcard" remove >/dev/null
    for ((i = 0; i < 100; i++)); do
        [[ "$(code_of "$(do_action media get_media_cnt "{\"channel\":[0],\"user_id\":$ID,\"event_type\":[1],\"media_type\":[0],\"start_time\":\"$START\",\"end_time\":\"$((START + 60))\"}")")" == -71114 ]] && break
        sleep 0.1
    done
    a=$(do_action system get_user_id '{}')
    ID=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["user_id"])' "$a")
    expect -71114 playback search_video_utility "{\"id\":$ID,\"channel\":0,\"start_index\":0,\"end_index\":9,\"date\":\"$DATE\"}"
    expect -71114 media get_media_cnt "{\"channel\":[0],\"user_id\":$ID,\"event_type\":[1],\"media_type\":[0],\"start_time\":\"$START\",\"end_time\":\"$((START + 60))\"}"
    out=$("$PY" "$SRC/tests/e2e/httpstream_client/httpstream.py" --credential "$HS_CRED" --quiet playback \
        --start-time "$START" --client-id "$ID" --seconds 3 --out "$E2E_BASE/none.ts" 2>&1) && fail "HTTP playback without a card: $out"
    grep -q -- '-52422' <<<"$out" || fail "HTTP playback without a card: $out"
    echo "HTTP playback without a card: -52422"
    ;;
http)
    start_with_card
    a=$(do_action system get_user_id '{}')
    ID=1
    HS="$SRC/tests/e2e/httpstream_client/httpstream.py"
    "$PY" "$HS" --credential "$HS_CRED" --quiet playback --start-time $((START + 10)) --client-id "$ID" --seconds 8 \
        --out "$E2E_BASE/p.ts" >"$E2E_BASE/p.json" 2>"$E2E_BASE/p.err" || fail "HTTP playback: $(cat "$E2E_BASE/p.err")"
    probe=$(ffprobe -v error -show_entries stream=codec_name,width,height -of compact "$E2E_BASE/p.ts") ||
        fail "ffprobe of the playback TS"
    grep -q 'codec_name=h264|width=640|height=360' <<<"$probe" || fail "playback TS: $probe"
    "$PY" "$SRC/tests/e2e/common/decode_check.py" "$E2E_BASE/p.ts" >"$E2E_BASE/p.check" ||
        fail "the playback TS: $(cat "$E2E_BASE/p.check")"
    echo "HTTP playback: $(tr '\n' ' ' <<<"$probe"), decodes cleanly"
    t0=$(date +%s.%N)
    "$PY" "$HS" --credential "$HS_CRED" --quiet download --start-time $((START + 20)) --end-time $((START + 80)) \
        --client-id "$ID" --seconds 60 --out "$E2E_BASE/d.ts" >"$E2E_BASE/d.json" 2>"$E2E_BASE/d.err" ||
        fail "HTTP download: $(cat "$E2E_BASE/d.err")"
    t1=$(date +%s.%N)
    "$PY" - "$E2E_BASE/d.json" "$E2E_BASE/d.ts" "$t0" "$t1" <<'PYEOF' || fail "download: $(cat "$E2E_BASE/d.json")"
import json, subprocess, sys
summary = json.load(open(sys.argv[1])); took = float(sys.argv[4]) - float(sys.argv[3])
assert summary.get("finished"), summary
r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of", "json",
                    sys.argv[2]], stdout=subprocess.PIPE, text=True, check=True)
ts = [float(p["pts_time"]) for p in json.loads(r.stdout)["packets"]]
span = max(ts) - min(ts)
print("download: %.1f s of recording in %.1f s, finished notification" % (span, took))
assert span >= 58 and took < 30, (span, took)
PYEOF
    ;;
scale)
    start_with_card
    ID=1
    do_action system get_user_id '{}' >/dev/null
    "$PY" "$HERE/rtsp_scale.py" "rtsp://$CAM_IP:554/stream1?timestamp=$((START + 10))&client_id=$ID" "$USER_NAME" "$PASS" ||
        fail "Scale, PAUSE and PLAY over TCP-interleaved RTP"
    ;;
item12)
    start_with_card
    ID=1
    do_action system get_user_id '{}' >/dev/null
    T=$((START + 30))
    URL="rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream1?timestamp=$T&client_id=$ID"
    # Every decoded picture on the stream's own times: at its default
    # frame-rate handling ffmpeg would drop one of two pictures that a busy
    # machine delivered close together, and the lists would differ by it.
    timeout -k 5 40 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$URL" -t 8 -map 0:v \
        -fps_mode passthrough -enc_time_base -1 -f framemd5 "$E2E_BASE/a.md5" </dev/null || fail "first run"
    OTHER=$(date -u -d "@$((START - 86400))" +%s)
    (
        for ((k = 0; k < 50; k++)); do
            do_action playback search_video_with_utc "{\"id\":$ID,\"channel\":0,\"start_index\":0,\"end_index\":5,\"start_time\":$OTHER,\"end_time\":$((OTHER + 3600))}" >/dev/null
        done
    ) &
    BUSY=$!
    timeout -k 5 40 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$URL" -t 8 -map 0:v \
        -fps_mode passthrough -enc_time_base -1 -f framemd5 "$E2E_BASE/b.md5" </dev/null || fail "second run"
    wait "$BUSY"
    # Where the 8 s end falls can differ by a frame or two between runs on a
    # busy machine: the frames both runs have are compared, and that must be
    # nearly all of them.
    na=$(grep -vc '^#' "$E2E_BASE/a.md5")
    nb=$(grep -vc '^#' "$E2E_BASE/b.md5")
    n=$(( na < nb ? na : nb ))
    (( n >= na - 3 && n > 60 )) || fail "the second run got $nb frames, the first $na"
    cmp -s <(grep -v '^#' "$E2E_BASE/a.md5" | awk -F, '{print $NF}' | head -n "$n") <(grep -v '^#' "$E2E_BASE/b.md5" | awk -F, '{print $NF}' | head -n "$n") ||
        fail "frames differ with searches for another day during playback: $(diff <(grep -v '^#' "$E2E_BASE/a.md5" | awk -F, '{print $NF}' | head -n "$n") <(grep -v '^#' "$E2E_BASE/b.md5" | awk -F, '{print $NF}' | head -n "$n") | head -5) ($na and $nb frames)"
    echo "50 search_video_with_utc for another day during playback: the $n frames are the same"
    ;;
*)
    echo "unknown case $1" >&2
    exit 2
    ;;
esac
stop_card_camera
echo PASS
