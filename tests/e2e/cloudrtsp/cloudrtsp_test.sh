#!/usr/bin/env bash
# Cloud RTSP sessions of the real camera against a local TLS node stand-in
# signed by a test CA (installed as the camera's cloud CA): the node must get
# the device's exact announcement; after its 200 an RTSP client that reaches
# the camera through the node's bridge plays the stream; a refusing or
# missing node ends in 0x6010 and no session. The caller wraps each case in
# `unshare -n`.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
MSG="$TOOLS/orva-msg"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

URL='/cloud/cam-01?sig=abc'
TOKEN='tok-e2e-5f3a'
NODE_PORT=8443
BRIDGE_PORT=18554

start_camera() {
    new_root
    mkdir -p "$E2E_ROOT/certs"
    sh "$SRC/tests/unit/sslapi/make_certs.sh" "$E2E_ROOT/certs" || fail "test certificates"
    mkdir -p "$ORVA_ROOT/www/cert"
    cp "$E2E_ROOT/certs/ca.crt" "$ORVA_ROOT/www/cert/cloud.crt"
    "$PY" - "$ORVA_ROOT" <<'PYEOF'
import json, sys
p = sys.argv[1] + "/etc/default/user_management/user_management.json"
d = json.load(open(p))
d["third_account"].update({"enabled": "on"})
json.dump(d, open(p, "w"), indent=4)
PYEOF
    start_monitor "$E2E_ROOT/monitor.log" -- "$BUILD/core/orva"
    wait_streaming_ready "$E2E_ROOT/monitor.log" 20
    wait_http
    # The node asks for the minor stream: on a loaded machine its first GOP
    # can come after start-up is done, and DESCRIBE answers 406 until then.
    local i
    for ((i = 0; i < 200; i++)); do
        "$TOOLS/orva-cli" call avdm show_stream '{"stream_type":"1"}' 2>/dev/null |
            grep -qE 'total gop nums\([1-9]' && break
        sleep 0.05
    done
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact)
    "${C[@]}" login >/dev/null || fail "login"
    "$MSG" listen 0x6010 >"$E2E_ROOT/stop.log" 2>&1 &
    PIDS+=($!)
    "$MSG" listen 0x6011 >"$E2E_ROOT/info.log" 2>&1 &
    PIDS+=($!)
    sleep 0.2
}

# start_node STATUS: the stand-in on NODE_PORT, waiting until it listens.
start_node() {
    "$PY" "$HERE/cloud_node.py" "$E2E_ROOT/certs/server.crt" "$E2E_ROOT/certs/server.key" "$NODE_PORT" "$1" \
        "$E2E_ROOT/post.txt" "$BRIDGE_PORT" >"$E2E_ROOT/node.log" 2>&1 &
    PIDS+=($!)
    wait_for "$E2E_ROOT/node.log" '^READY' 10
}

api() {
    local out
    out=$("${C[@]}" request "$1" || true)
    $PY -c '
import json, sys
e = json.loads(sys.argv[1])["result"]["responses"][0]
print(e["error_code"], json.dumps(e["result"], separators=(",", ":")))' "$out" || fail "answer: $out"
}

request_rtsp() {
    api '{"method":"do","rtsp":{"request_rtsp":{"token":"'"$TOKEN"'","rtsp_node_url":"localhost","rtsp_port":'"$NODE_PORT"',"rtsp_req_url":"'"$URL"'"}}}'
}

field() {
    "$TOOLS/orva-cli" call ds config.print "$1" | tr -d '\n\t' | sed -nE 's/.*"'"$2"'": *"([^"]*)".*/\1/p'
}

is_prepared() {
    api '{"method":"do","rtsp":{"is_rtsp_prepared":{}}}'
}

client_num() {
    api '{"method":"do","client_info":{"get_client_num":{}}}'
}

case "$1" in
play)
    start_camera
    start_node 200
    request_rtsp >/dev/null
    wait_for "$E2E_ROOT/node.log" '^BRIDGE' 20
    devid=$(field /zt_manage/info dev_id)
    model=$(field /device_info/basic_info device_model)
    [[ -n "$devid" ]] || fail "no device id"
    printf 'POST /rtspservice?deviceid=%s HTTP/1.1\r\nUser-Agent: Device=%s/1.3\r\nHost: localhost:%d\r\nContent-Length: 0\r\nX-token: %s\r\n\r\n' \
        "$devid" "$model" "$NODE_PORT" "$TOKEN" >"$E2E_ROOT/want.txt"
    cmp -s "$E2E_ROOT/want.txt" "$E2E_ROOT/post.txt" ||
        fail "announcement: $(cat -A "$E2E_ROOT/post.txt") expected $(cat -A "$E2E_ROOT/want.txt")"
    wait_for "$E2E_ROOT/info.log" '^24593 72 ' 5
    out=$(timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height \
        -of csv=p=0 "rtsp://127.0.0.1:$BRIDGE_PORT/stream2" 2>&1) || fail "ffprobe through the node: $out"
    grep -q '^h26[45],' <<<"$out" || fail "no video through the node: $out"
    echo "through the node: $out"
    # The client left, the node closed: rtspd is told.
    wait_for "$E2E_ROOT/stop.log" '^24592 588 ' 10
    ! grep -q "$TOKEN" "$E2E_ROOT/monitor.log" || fail "the token reached the log"
    ;;
refused)
    start_camera
    start_node 403
    request_rtsp >/dev/null
    wait_for "$E2E_ROOT/stop.log" '^24592 588 ' 20
    [[ "$(client_num)" == '0 {"client_info":{"client_num":0}}' ]] || fail "a session after 403: $(client_num)"
    for ((i = 0; i < 40; i++)); do
        [[ "$(is_prepared)" == '-52202 {}' ]] && break
        sleep 0.05
    done
    [[ "$(is_prepared)" == '-52202 {}' ]] || fail "the cloud session is still there: $(is_prepared)"
    ;;
nonode)
    start_camera
    t0=$(date +%s)
    request_rtsp >/dev/null
    wait_for "$E2E_ROOT/stop.log" '^24592 588 ' 35
    echo "0x6010 after $(($(date +%s) - t0)) s"
    ;;
silent)
    # A node that takes the TCP connection and never speaks TLS: the
    # handshake time-out of the managed connection (15 s) ends it.
    start_camera
    "$PY" -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
print("READY", flush=True)
c, _ = s.accept()
time.sleep(60)' "$NODE_PORT" >"$E2E_ROOT/node.log" 2>&1 &
    PIDS+=($!)
    wait_for "$E2E_ROOT/node.log" '^READY' 10
    t0=$(date +%s)
    request_rtsp >/dev/null
    wait_for "$E2E_ROOT/stop.log" '^24592 588 ' 25
    t=$(($(date +%s) - t0))
    ((t >= 14)) || fail "0x6010 after $t s, before the handshake time-out"
    echo "0x6010 after $t s"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
echo PASS
