#!/usr/bin/env bash
# The camera watched over RTSP with real clients: curl, ffprobe and ffmpeg,
# GStreamer's rtspsrc. Each case runs in a network namespace of its own (the
# caller wraps it in `unshare -n`), so port 554 is free, the multicast route
# over loopback stays inside it and nothing leaves the machine.
#
# Clients at 127.0.0.1 are not asked to authenticate; the cases that must
# authenticate reach the camera at 10.99.0.1, an address of its own on the
# loopback interface.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
USER_NAME=viewer01
PASS='Viewer-Pass-2024!'
CAM_IP=10.99.0.1

ip link set lo up
ip addr add "$CAM_IP/32" dev lo

# start_camera [MAIN_ENCODE_TYPE]: a fresh root whose third account is
# viewer01, its password enciphered with this root's own ONVIF key (with
# NO_ACCOUNT=1 the root keeps the shipped defaults: no account).
start_camera() {
    new_root
    [[ "${NO_ACCOUNT:-}" == 1 ]] && { run_camera; return; }
    local ct
    ct=$(printf '%s' "$PASS" | openssl pkeyutl -encrypt -pubin -inkey "$ORVA_ROOT/www/cert/onvif/public_key.pem" \
        -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
    "$PY" - "$ORVA_ROOT" "$USER_NAME" "$ct" "${1:-}" <<'EOF'
import json, sys, urllib.parse
root, user, ct, main_type = sys.argv[1:5]
p = root + "/etc/default/user_management/user_management.json"
d = json.load(open(p))
# Texts of the default files are URL-encoded.
d["third_account"].update({"username": user, "ciphertext": urllib.parse.quote(ct, safe=""), "enabled": "on"})
json.dump(d, open(p, "w"), indent=4)
if main_type:
    p = root + "/etc/default/video/video.json"
    v = json.load(open(p))
    v["main"]["encode_type"] = main_type
    json.dump(v, open(p, "w"), indent=4)
EOF
    run_camera
    wait_described
}

# run_camera: starts the camera of $ORVA_ROOT and waits until its modules
# have started.
run_camera() {
    start_monitor "$E2E_ROOT/monitor.log" -- "$BUILD/core/orva"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
    # The network module's first link evaluation announces the WAN address,
    # for which the RTSP server closes its sessions: let it pass first.
    wait_for "$E2E_ROOT/monitor.log" 'NIFC\]inet link up over' 10
}

# wait_described: ready once the main stream has brought its parameter sets
# (the server answers only while the third account is on).
wait_described() {
    local i
    for ((i = 0; i < 100; i++)); do
        "$PY" "$HERE/rtsp_probe.py" answer 127.0.0.1 rtsp://127.0.0.1:554/stream1 DESCRIBE 2>/dev/null |
            grep -q '^RTSP/1.0 200 OK' && return 0
        sleep 0.1
    done
    fail "the main stream is never described"
}

# probe URL [TRANSPORT]: codec, size and audio of what ffprobe sees.
probe() {
    timeout 20 ffprobe -v error -rtsp_transport "${2:-tcp}" \
        -show_entries stream=codec_type,codec_name,width,height,sample_rate -of compact=p=0 "$1" 2>&1
}

# record URL TRANSPORT SECONDS FILE: ffmpeg copies the stream; nothing may be
# printed, neither while recording nor when the file is decoded.
record() {
    local out err
    err=$(timeout $(($3 + 20)) ffmpeg -nostdin -v error -rtsp_transport "$2" -i "$1" -t "$3" -c copy -y "$4" 2>&1) ||
        fail "ffmpeg failed: $err"
    [[ -z "$err" ]] || fail "ffmpeg printed: $err"
    # The capture runs at 20 pictures a second and the encoder keeps 15 of
    # them, so picture times step by 50 and 100 ms: the check reads the
    # file's own times, sample by sample; any decoding error still shows.
    out=$("$PY" "$SRC/tests/e2e/common/decode_check.py" --capture "$4") || fail "$out"
    local dur
    dur=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$4")
    awk -v d="$dur" -v want="$3" 'BEGIN { exit !(d >= want - 1.5) }' || fail "$4 holds ${dur} s"
    ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$4" | sort | tr '\n' ' '
}

case "$1" in
options)
    start_camera
    out=$(curl -s -i --max-time 5 rtsp://127.0.0.1:554/stream1) || fail "curl failed"
    grep -qx $'Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r' <<<"$out" ||
        fail "no exact Public line in: $out"
    head -1 <<<"$out" | grep -qx $'RTSP/1.0 200 OK\r' || fail "status: $out"
    # The console object lists the server.
    info=$("$TOOLS/orva-cli" call rtsp show_info) || fail "rtsp show_info failed"
    grep -q '^port: 554$' <<<"$info" || fail "console: $info"
    grep -q 'rtsp_info' <<<"$info" || fail "console: $info"
    ;;
refusals)
    start_camera
    "$PY" "$HERE/rtsp_probe.py" challenge 127.0.0.2 rtsp://127.0.0.1:554/stream1
    "$PY" "$HERE/rtsp_probe.py" challenge "$CAM_IP" "rtsp://$CAM_IP:554/stream1"
    "$PY" "$HERE/rtsp_probe.py" notfound 127.0.0.1 rtsp://127.0.0.1:554/nothing
    "$PY" "$HERE/rtsp_probe.py" notfound 127.0.0.1 rtsp://127.0.0.1:554/stream7
    # Wrong credentials are refused by the real client too.
    out=$(probe "rtsp://$USER_NAME:wrong@$CAM_IP:554/stream1" || true)
    grep -q '401' <<<"$out" || fail "wrong password accepted: $out"
    ;;
ffprobe_tcp)
    start_camera
    out=$(probe "rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream1")
    grep -qx 'codec_name=h264|codec_type=video|width=1920|height=1080' <<<"$out" || fail "main: $out"
    grep -qx 'codec_name=pcm_alaw|codec_type=audio|sample_rate=8000' <<<"$out" || fail "audio: $out"
    out=$(probe "rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream2")
    grep -qx 'codec_name=h264|codec_type=video|width=640|height=360' <<<"$out" || fail "minor: $out"
    out=$(probe "rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream")
    [[ "$out" == 'codec_name=pcm_alaw|codec_type=audio|sample_rate=8000' ]] || fail "audio only: $out"
    ;;
api_account)
    # The run command's opt-in: the account goes in through the local API,
    # logged in as root, the password enciphered with the ONVIF key.
    NO_ACCOUNT=1 start_camera
    out=$(probe "rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream1" || true)
    grep -q 'codec_name=h264' <<<"$out" && fail "streamed without an account: $out"
    for bad in "$USER_NAME" "short:$PASS" "$USER_NAME:" "$USER_NAME:$(printf 'p%.0s' {1..33})"; do
        st=0
        "$PY" "$SRC/scripts/rtsp_account.py" "$ORVA_ROOT" 127.0.0.1 80 "$bad" 2>/dev/null || st=$?
        [[ $st == 2 ]] || fail "rtsp_account.py took '$bad' (status $st)"
    done
    "$PY" "$SRC/scripts/rtsp_account.py" "$ORVA_ROOT" 127.0.0.1 80 "$USER_NAME:$PASS" >"$E2E_ROOT/account.log" 2>&1 ||
        fail "rtsp_account.py: $(cat "$E2E_ROOT/account.log")"
    grep -qF -- "$PASS" "$E2E_ROOT/account.log" && fail "the password was printed"
    wait_described
    out=$(probe "rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream1")
    grep -qx 'codec_name=h264|codec_type=video|width=1920|height=1080' <<<"$out" || fail "main: $out"
    grep -qx 'codec_name=pcm_alaw|codec_type=audio|sample_rate=8000' <<<"$out" || fail "audio: $out"
    # 127.0.0.1 is the camera's own client: a viewer there is not served.
    out=$(probe "rtsp://$USER_NAME:$PASS@127.0.0.1:554/stream1" || true)
    grep -q 'codec_name=h264' <<<"$out" && fail "served a viewer at 127.0.0.1: $out"
    ;;
ffprobe_h265)
    start_camera H265
    out=$(probe "rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream1")
    grep -qx 'codec_name=hevc|codec_type=video|width=1920|height=1080' <<<"$out" || fail "main: $out"
    grep -qx 'codec_name=pcm_alaw|codec_type=audio|sample_rate=8000' <<<"$out" || fail "audio: $out"
    ;;
udp_record)
    start_camera
    got=$(record "rtsp://$USER_NAME:$PASS@$CAM_IP:554/stream1" udp 10 "$E2E_ROOT/out.mkv")
    [[ "$got" == "h264 pcm_alaw " ]] || fail "recorded streams: $got"
    ;;
multicast)
    start_camera
    ip link set lo multicast on
    ip route add 224.0.0.0/4 dev lo
    got=$(record "rtsp://$USER_NAME:$PASS@$CAM_IP:554/multicastStream1" udp_multicast 5 "$E2E_ROOT/mc.mkv")
    [[ "$got" == "h264 pcm_alaw " ]] || fail "recorded streams: $got"
    ;;
gstreamer)
    start_camera
    log="$E2E_ROOT/gst.log"
    timeout 30 gst-launch-1.0 -e rtspsrc location="rtsp://$CAM_IP:554/stream1" user-id="$USER_NAME" \
        user-pw="$PASS" protocols=tcp name=src \
        src. ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=45 sync=false \
        src. ! rtppcmadepay ! alawdec ! fakesink sync=false >"$log" 2>&1 || fail "gst-launch failed: $(tail -5 "$log")"
    grep -q 'EOS' "$log" || fail "no end of stream: $(tail -5 "$log")"
    timeout 30 gst-launch-1.0 -e rtspsrc location="rtsp://$CAM_IP:554/stream2" user-id="$USER_NAME" \
        user-pw="$PASS" protocols=udp ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=30 \
        sync=false >"$log" 2>&1 || fail "gst-launch over UDP failed: $(tail -5 "$log")"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
grep -q '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log" || fail "no ORVA_START_DONE"
echo PASS
