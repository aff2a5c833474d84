#!/usr/bin/env bash
# Recordings found and watched: a card image recorded by the store's own
# writer (3 minutes, a motion event in the middle) goes into a running
# camera; the JSON API lists it, RTSP and HTTP streaming play and download
# it, checked with ffprobe, ffmpeg and the protocol clients. The camera runs
# in private mount and pid namespaces inside the caller's `unshare -n`.
#
# usage: playback_test.sh CASE   (rtsp errors http nocard)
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
*)
    echo "unknown case $1" >&2
    exit 2
    ;;
esac
stop_card_camera
echo PASS
