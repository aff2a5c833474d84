#!/usr/bin/env bash
# The cloud RTSP session module of the real camera, with orva-msg standing in
# for the RTSP server module: it receives the connect message 0x600f and
# sends 0x6011 (node prepared) and 0x6010 (stream gone). The camera's own
# RTSP server, when there is one, is switched off in the test root so that
# only the stand-in answers. The caller wraps each case in `unshare -n`.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
MSG="$TOOLS/orva-msg"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

URL='/cloud/cam-01?sig=abc'
TOKEN='tok-e2e-5f3a'

start_camera() {
    new_root
    # Only the stand-in may answer 0x600f.
    local f
    for f in "$ORVA_ROOT"/etc/default/rtsp/*.json; do
        [[ -f "$f" ]] || continue
        $PY - "$f" <<'PYEOF'
import json, sys
path = sys.argv[1]
with open(path) as f:
    o = json.load(f)
if isinstance(o, dict) and isinstance(o.get("main"), dict):
    o["main"]["enabled"] = "off"
    with open(path, "w") as f:
        json.dump(o, f)
PYEOF
    done
    start_monitor "$E2E_ROOT/monitor.log" -- "$BUILD/core/orva"
    wait_streaming_ready "$E2E_ROOT/monitor.log" 20
    wait_http
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact)
    "${C[@]}" login >/dev/null || fail "login"
    "$MSG" listen 0x600f >"$E2E_ROOT/connect.log" 2>&1 &
    PIDS+=($!)
    sleep 0.2
}

# api JSON: the "result" of the one batch entry and its error code, as
# "<error_code> <result JSON>".
api() {
    local out
    out=$("${C[@]}" request "$1" || true)
    $PY -c '
import json, sys
e = json.loads(sys.argv[1])["result"]["responses"][0]
print(e["error_code"], json.dumps(e["result"], separators=(",", ":")))' "$out" || fail "answer: $out"
}

request_rtsp() {
    api '{"method":"do","rtsp":{"request_rtsp":{"token":"'"$TOKEN"'","rtsp_node_url":"node.test","rtsp_port":8443,"rtsp_req_url":"'"$URL"'"}}}'
}
is_prepared() {
    api '{"method":"do","rtsp":{"is_rtsp_prepared":{}}}'
}

NOT_PREPARED='0 {"result":{"is_prepared":0,"uri":""}}'
GONE='-52202 {}'

case "$1" in
messages)
    start_camera
    expect_eq() { [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"; }
    expect_eq "request" "$(request_rtsp)" "$NOT_PREPARED"
    wait_for "$E2E_ROOT/connect.log" '^24591 588 ' 5
    got=$($PY "$HERE/rtspd_msg.py" decode "$(awk '{print $3; exit}' "$E2E_ROOT/connect.log")")
    expect_eq "0x600f" "$got" \
        '{"host": "node.test", "port": 8443, "sid": "alexa", "tail": "0000", "token": "'"$TOKEN"'", "url": "'"$URL"'"}'
    expect_eq "query" "$(is_prepared)" "$NOT_PREPARED"
    # The node took the stream.
    "$MSG" send 0x6011 "$($PY "$HERE/rtspd_msg.py" info 1 alexa)" || fail "send 0x6011"
    devid=$("$TOOLS/orva-cli" call ds config.print /zt_manage/info | tr -d '\n\t' |
        sed -nE 's/.*"dev_id": *"([^"]*)".*/\1/p')
    [[ -n "$devid" ]] || fail "no device id"
    want='0 {"result":{"is_prepared":1,"uri":"rtsp://node.test:8443/'"$devid"'"}}'
    for ((i = 0; i < 40; i++)); do
        [[ "$(is_prepared)" == "$want" ]] && break
        sleep 0.05
    done
    expect_eq "prepared query" "$(is_prepared)" "$want"
    expect_eq "same request again" "$(request_rtsp)" "$want"
    sleep 0.2
    expect_eq "connect messages" "$(grep -c '^24591 ' "$E2E_ROOT/connect.log")" 1
    # Another URL while the session is busy.
    other=$(api '{"method":"do","rtsp":{"request_rtsp":{"token":"t","rtsp_node_url":"node.test","rtsp_port":8443,"rtsp_req_url":"/other"}}}')
    expect_eq "busy" "$other" '-52208 {}'
    # A stop for another URL, or of the wrong length, frees nothing.
    "$MSG" send 0x6010 "$($PY "$HERE/rtspd_msg.py" stream alexa node.test 0 /other '')"
    short=$($PY "$HERE/rtspd_msg.py" stream alexa node.test 0 "$URL" '')
    "$MSG" send 0x6010 "${short:0:1172}"
    sleep 0.3
    expect_eq "after foreign stops" "$(is_prepared)" "$want"
    # The node is gone.
    "$MSG" send 0x6010 "$short"
    for ((i = 0; i < 40; i++)); do
        [[ "$(is_prepared)" == "$GONE" ]] && break
        sleep 0.05
    done
    expect_eq "after 0x6010" "$(is_prepared)" "$GONE"
    grep -q 'Free stream' "$E2E_ROOT/monitor.log" || fail "no 'Free stream' log"
    ! grep -q "$TOKEN" "$E2E_ROOT/monitor.log" || fail "the token reached the log"
    ! grep -q "$devid" "$E2E_ROOT/monitor.log" || fail "the device id reached the log"
    # The client list answers without an RTSP server running: -40101.
    expect_eq "client list" "$(api '{"method":"do","client_info":{"get_client_num":{}}}')" '-40101 {}'
    ;;
timeout)
    # No 0x6011 within 60 s: the session is freed.
    start_camera
    t0=$(date +%s)
    [[ "$(request_rtsp)" == "$NOT_PREPARED" ]] || fail "request"
    wait_for "$E2E_ROOT/connect.log" '^24591 588 ' 5
    sleep 55
    [[ "$(is_prepared)" == "$NOT_PREPARED" ]] || fail "session gone before 60 s: $(is_prepared)"
    # The camera's own 60 s timer frees it: its log line, within the timer
    # and a margin for a loaded machine (90 s from the request).
    wait_for "$E2E_ROOT/monitor.log" 'Failed to play rtsp, free session\.' $((t0 + 90 - $(date +%s)))
    t=$(($(date +%s) - t0))
    ((t >= 59)) || fail "freed after $t s"
    [[ "$(is_prepared)" == "$GONE" ]] || fail "session still there after its time-out log: $(is_prepared)"
    echo "freed after $t s"
    # The record is free again.
    [[ "$(request_rtsp)" == "$NOT_PREPARED" ]] || fail "new request after the time-out"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
echo PASS
