#!/usr/bin/env bash
# The SRTP push of the real camera: "srtp"."request_srtp" through the local
# API makes the device drive its own RTSP server through the loopback client
# and send the minor stream to a receiver built on libsrtp2, which decrypts
# it, answers the sender reports and writes the H.264 it carries; ffprobe
# and ffmpeg read that. The caller wraps each case in `unshare -n`.
source "$(dirname "$0")/../lib.sh"
PY=/usr/bin/python3
RECV="${SRTP_RECEIVER:?path of srtp_receiver}"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

VPORT=40000
APORT=40002
# Master key + salt of what the device sends, and of what the peer sends.
KSELF=E1F97A0D3E018BE0D64FA32C06DE41390EC675AD498AFEEBB6960B3AABE6
KPEER=102132435465768798A9BACBDCEDFE0F5A4B3C2D1E0FA1B2C3D4E5F60718
SSRC_V=287454020   # 0x11223344
SSRC_A=1432778632  # 0x55667788

start_camera() {
    new_root
    # RTSP serves only while the third account is enabled.
    $PY - "$ORVA_ROOT/etc/default/user_management" <<'PYEOF'
import json, os, sys
d = sys.argv[1]
for n in os.listdir(d):
    p = os.path.join(d, n)
    with open(p) as f:
        o = json.load(f)
    if isinstance(o, dict) and isinstance(o.get("third_account"), dict):
        o["third_account"]["enabled"] = "on"
        with open(p, "w") as f:
            json.dump(o, f)
PYEOF
    start_monitor "$E2E_ROOT/monitor.log" -- "$BUILD/core/orva"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
    local i
    wait_http
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact)
    "${C[@]}" login >/dev/null || fail "login"
    # The network module's first link evaluation (2 s after its start)
    # announces the WAN address, and the RTSP server then closes its
    # sessions for the new address: let it pass first.
    wait_for "$E2E_ROOT/monitor.log" 'NIFC\]inet link up over' 10
    # The minor stream must have shown its parameter sets before a DESCRIBE
    # is answered: wait until its buffer holds a GOP.
    for ((i = 0; i < 100; i++)); do
        "$TOOLS/orva-cli" call avdm show_stream '{"stream_type":"1"}' 2>/dev/null | grep -qE '^\([0-9]+\) units' &&
            return 0
        sleep 0.1
    done
    fail "no minor stream"
}

# api JSON: "<error_code> <result JSON>" of the one batch entry.
api() {
    local out
    out=$("${C[@]}" request "$1" || true)
    $PY -c '
import json, sys
e = json.loads(sys.argv[1])["result"]["responses"][0]
print(e["error_code"], json.dumps(e["result"], separators=(",", ":")))' "$out" || fail "answer: $out"
}

request_srtp() {   # SECURE [EXTRA_JSON_MEMBERS]
    local keys=""
    [[ "$1" == 1 ]] && keys=',"selfEncryptionKey":"'$KSELF'","peerEncryptionKey":"'$KPEER'"'
    api '{"method":"do","srtp":{"request_srtp":{"peerRtpPortVideo":'$VPORT',"peerRtpPortAudio":'$APORT',"selfSsrcVideo":'$SSRC_V',"selfSsrcAudio":'$SSRC_A',"enableSecureRtp":'"$1$keys"',"sessionId":"e2e-srtp-1","peerIp":"127.0.0.1"'"${2:-}"'}}}'
}

# field NAME: a count of the receiver's JSON line.
field() {
    $PY -c 'import json,sys; print(json.loads(open(sys.argv[1]).read())[sys.argv[2]])' "$E2E_ROOT/recv.json" "$1"
}

check_video() {
    local probe
    probe=$(ffprobe -v error -f h264 -show_entries stream=codec_name,width,height -of compact "$E2E_ROOT/out.h264")
    grep -q 'codec_name=h264|width=640|height=360' <<<"$probe" || fail "ffprobe: $probe"
    frames=$(ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
        -of default=nw=1:nk=1 "$E2E_ROOT/out.h264")
    ((frames >= 10)) || fail "only $frames frames decoded"
    echo "ffprobe: $probe, $frames frames"
}

case "$1" in
srtp)
    start_camera
    "$RECV" --video-port $VPORT --audio-port $APORT --seconds 18 --out "$E2E_ROOT/out.h264" \
        --key $KSELF --peer-key $KPEER >"$E2E_ROOT/recv.json" 2>"$E2E_ROOT/recv.log" &
    rpid=$!
    PIDS+=($rpid)
    sleep 0.2
    r=$(request_srtp 1)
    [[ "$r" == "0 {}" ]] || fail "request_srtp: $r"
    # A second session for another peer is refused while this one runs.
    r=$(api '{"method":"do","srtp":{"request_srtp":{"peerRtpPortVideo":41000,"peerRtpPortAudio":41002,"selfSsrcVideo":1,"selfSsrcAudio":2,"enableSecureRtp":0,"sessionId":"other","peerIp":"127.0.0.1"}}}')
    [[ "$r" == "-52208 {}" ]] || fail "second session: $r"
    wait "$rpid" || fail "receiver failed: $(cat "$E2E_ROOT/recv.log")"
    cat "$E2E_ROOT/recv.json"
    (($(field video_rtp) > 50)) || fail "few video packets: $(cat "$E2E_ROOT/recv.json")"
    (($(field rtp_fail) == 0)) || fail "packets that did not unprotect: $(cat "$E2E_ROOT/recv.json")"
    [[ "$(field video_ssrc)" == "$SSRC_V" ]] || fail "video SSRC $(field video_ssrc)"
    (($(field rtcp) >= 1 && $(field rtcp_fail) == 0)) || fail "sender reports: $(cat "$E2E_ROOT/recv.json")"
    # Past the 15 s RTCP rule: the device took our protected receiver reports.
    (($(field late_video) > 0)) || fail "the stream stopped before the end: $(cat "$E2E_ROOT/recv.json")"
    check_video
    ! grep -qi "$KSELF\|$KPEER\|e2e-srtp-1" "$E2E_ROOT/monitor.log" || fail "a key or the session id reached the log"
    r=$(api '{"method":"do","srtp":{"stop_srtp":{"sessionId":"e2e-srtp-1"}}}')
    [[ "$r" == "0 {}" ]] || fail "stop_srtp: $r"
    r=$(api '{"method":"do","srtp":{"stop_srtp":{"sessionId":"e2e-srtp-1"}}}')
    [[ "$r" == "-52202 {}" ]] || fail "second stop_srtp: $r"
    ;;
plain)
    # enableSecureRtp 0: plain RTP with the requested SSRCs, no keys needed.
    start_camera
    "$RECV" --video-port $VPORT --audio-port $APORT --seconds 6 --out "$E2E_ROOT/out.h264" --plain \
        >"$E2E_ROOT/recv.json" 2>"$E2E_ROOT/recv.log" &
    rpid=$!
    PIDS+=($rpid)
    sleep 0.2
    r=$(request_srtp 0)
    [[ "$r" == "0 {}" ]] || fail "request_srtp: $r"
    wait "$rpid" || fail "receiver failed"
    cat "$E2E_ROOT/recv.json"
    (($(field video_rtp) > 20 && $(field rtp_fail) == 0)) || fail "video: $(cat "$E2E_ROOT/recv.json")"
    [[ "$(field video_ssrc)" == "$SSRC_V" ]] || fail "video SSRC $(field video_ssrc)"
    check_video
    ;;
*)
    fail "unknown case $1"
    ;;
esac
echo PASS
