#!/usr/bin/env bash
# The SOAP core over HTTP on the ONVIF test camera (e2e_modules.cpp), in a
# network namespace with a veth "eth0" at 10.77.0.2/24; curl and the zeep
# envelopes of envelope.py come from a peer namespace at 10.77.0.1. Every
# reply body goes through xmllint, and any output of it fails the test.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
TEST_CAM="${ONVIF_TEST_CAM:?}"
CLI="$TOOLS/orva-cli"
USER_NAME=onvifuser
PASS='Onvif-Pass-2024!'
NEW_PASS='Other-Pass-2025?'
CAM=10.77.0.2

TAG="onv$$"
NS_CAM="$TAG-cam" NS_CLI="$TAG-cli"
onvif_cleanup() {
    e2e_cleanup
    ip netns del "$NS_CAM" 2>/dev/null || true
    ip netns del "$NS_CLI" 2>/dev/null || true
    return 0
}
trap onvif_cleanup EXIT
command -v xmllint >/dev/null || fail "xmllint (libxml2-utils) is not installed"

ip netns add "$NS_CAM"
ip netns add "$NS_CLI"
ip -n "$NS_CAM" link set lo up
ip -n "$NS_CLI" link set lo up
ip -n "$NS_CAM" link add eth0 type veth peer name peer0 netns "$NS_CLI"
ip -n "$NS_CAM" addr add "$CAM/24" dev eth0
ip -n "$NS_CLI" addr add 10.77.0.1/24 dev peer0
ip -n "$NS_CAM" link set eth0 up
ip -n "$NS_CLI" link set peer0 up

cipher() {
    printf '%s' "$1" | openssl pkeyutl -encrypt -pubin -inkey "$ORVA_ROOT/www/cert/onvif/public_key.pem" \
        -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0
}

# start_camera [CLOCK_OFFSET_S [WEB_PORT]]: a fresh root (web port 8080 unless
# given, the third account onvifuser), the camera under the monitor in its
# namespace.
start_camera() {
    new_root
    WEB_PORT="${2:-8080}"
    bash "$HERE/third_account.sh" "$ORVA_ROOT" "$USER_NAME" "$PASS" || fail "third account"
    "$PY" - "$ORVA_ROOT" "$WEB_PORT" <<'PYEOF'
import json, sys
root, port = sys.argv[1:3]
p = root + "/etc/default/uhttpd/main.json"
d = json.load(open(p))
d["main"]["listen_http"] = port
json.dump(d, open(p, "w"), indent=4)
PYEOF
    if [[ -n "${1:-}" && "$1" != 0 ]]; then
        mkdir -p "$ORVA_ROOT/tmp"
        echo "offset_ns=$(($1 * 1000000000))" >"$ORVA_ROOT/tmp/.orva_clock"
    fi
    ORVA_DEBUG_LEVEL=1 ip netns exec "$NS_CAM" "$TOOLS/orva-monitor" -- "$TEST_CAM" >"$E2E_ROOT/monitor.log" 2>&1 &
    PIDS+=($!)
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 30
    grep -q '\[E2E\]onvif listener on 2020' "$E2E_ROOT/monitor.log" || fail "the listener did not open"
}

# post PORT FILE: POSTs the envelope in FILE; sets STATUS, HEAD and BODY.
post() {
    local out="$E2E_ROOT/reply"
    ip netns exec "$NS_CLI" curl -s -S -D "$out.head" -o "$out.body" -H 'Content-Type: application/soap+xml; charset=utf-8' \
        --data-binary @"$2" "http://$CAM:$1/onvif/device_service" >/dev/null || fail "curl to port $1"
    HEAD="$(tr -d '\r' <"$out.head")"
    BODY="$(cat "$out.body")"
    STATUS="$(head -n1 <<<"$HEAD")"
    if [[ -n "$BODY" && "$HEAD" == *"Content-Type: application/soap+xml"* ]]; then
        local lint
        lint="$(xmllint --noout "$out.body" 2>&1)" || fail "reply not well formed: $lint"
        [[ -z "$lint" ]] || fail "xmllint: $lint"
    fi
}

expect() { [[ "$2" == *"$3"* ]] || fail "$1: expected '$3' in: $2"; }
expect_not() { [[ "$2" != *"$3"* ]] || fail "$1: did not expect '$3' in: $2"; }

plain() { "$PY" "$HERE/envelope.py" plain "$@" >"$E2E_ROOT/env.xml"; }
token() { "$PY" "$HERE/envelope.py" token "$@" >"$E2E_ROOT/env.xml"; }
raw() { printf '%s' "$1" >"$E2E_ROOT/env.xml"; }
ECHO='<d:TestEcho><d:Text>hello &amp; more</d:Text></d:TestEcho>'

refused() {
    post 2020 "$E2E_ROOT/env.xml"
    expect "$1" "$STATUS" "HTTP/1.1 400 Bad Request"
    expect "$1" "$BODY" "<SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value>"
    expect "$1" "$BODY" '<SOAP-ENV:Text xml:lang="en">Authority failure</SOAP-ENV:Text>'
}
echoed() {
    post 2020 "$E2E_ROOT/env.xml"
    expect "$1" "$STATUS" "HTTP/1.1 200 OK"
    expect "$1" "$BODY" "<tds:Text>hello &amp; more</tds:Text>"
}
# local_api JSON: the request through the local HTTP API (login as root).
local_api() {
    local a
    a=$(ip netns exec "$NS_CAM" "$PY" "$HERE/local_api.py" "$WEB_PORT" "$1") || fail "local API $1: $a"
    [[ "$a" == 0 ]] || fail "local API $1: error_code $a"
}
api() {
    local a
    a=$("$CLI" call e2e request "{\"rights\":7,\"request\":$1}") || fail "request $1: $a"
    expect "request $1" "$a" '"error_code":0'
}

start_camera

# The unknown action and what is no envelope.
plain '<d:GetNothing/>'
post 2020 "$E2E_ROOT/env.xml"
expect "unknown action" "$STATUS" "HTTP/1.1 500 Internal Server Error"
expect "unknown action" "$HEAD" "Connection: close"
expect "unknown action" "$HEAD" "Content-Type: application/soap+xml; charset=utf-8"
expect "unknown action" "$BODY" "<SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code></SOAP-ENV:Fault>"
expect_not "unknown action" "$BODY" "SOAP-ENV:Reason"
raw 'this is no envelope'
post 2020 "$E2E_ROOT/env.xml"
expect "no envelope" "$STATUS" "HTTP/1.1 400"
expect_not "no envelope" "$BODY" "Envelope"

# Rows under the prefix d and under a default namespace.
plain '<d:TestOpen/>'
post 2020 "$E2E_ROOT/env.xml"
expect "prefix d" "$STATUS" "HTTP/1.1 200 OK"
expect "prefix d" "$BODY" "<tds:TestOpenResponse></tds:TestOpenResponse>"
plain '<TestOpen xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
post 2020 "$E2E_ROOT/env.xml"
expect "default namespace" "$BODY" "<tds:TestOpenResponse>"

# A held request context is closed by the tick once its idle time is out
# (2 s), and the next request is served.
plain '<d:TestHold/>'
t0=$(date +%s%N)
rc=0
ip netns exec "$NS_CLI" curl -s -o /dev/null --max-time 8 -H 'Content-Type: application/soap+xml' \
    --data-binary @"$E2E_ROOT/env.xml" "http://$CAM:2020/" || rc=$?
ms=$((($(date +%s%N) - t0) / 1000000))
[[ $rc == 52 ]] || fail "held request: curl exit $rc (want 52, an empty reply)"
((ms >= 1000 && ms < 6000)) || fail "held request closed after $ms ms"

# Item 17: the echoed MessageID is escaped.
plain '<d:TestOpen/>' '<wsa:MessageID xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">urn:uuid:&lt;a&amp;b&gt;</wsa:MessageID>'
post 2020 "$E2E_ROOT/env.xml"
expect "message id" "$BODY" "<wsa:MessageID>urn:uuid:&lt;a&amp;b&gt;</wsa:MessageID>"

# Digests.
token "$USER_NAME" "$PASS" "$ECHO"
echoed "digest"
token "$USER_NAME" wrong-password "$ECHO"
refused "wrong password"
token "${USER_NAME^^}" "$PASS" "$ECHO"
refused "user name case"
token "$USER_NAME" "$PASS" "$ECHO" --no-created
refused "no Created"
token "$USER_NAME" "$PASS" "$ECHO" --plain-text
refused "plain text password"
plain "$ECHO"
refused "no token"

# Item 21: a token (Nonce and Created) once for a request that is no Get;
# the same Nonce with another Created is another token. Created within 300 s.
token "$USER_NAME" "$PASS" "$ECHO" --nonce "once-$$"
echoed "first use of a token"
refused "second use of a token"
token "$USER_NAME" "$PASS" "$ECHO" --nonce "once-$$" --skew -30
echoed "the nonce with another Created"
token "$USER_NAME" "$PASS" "$ECHO" --skew -301
refused "Created 301 s behind"
token "$USER_NAME" "$PASS" "$ECHO" --skew -299
echoed "Created 299 s behind"

# The pass-through rows; item 18 over -40106.
token "$USER_NAME" "$PASS" '<d:TestInfo/>'
post 2020 "$E2E_ROOT/env.xml"
expect "pass-through" "$STATUS" "HTTP/1.1 200 OK"
expect "pass-through" "$BODY" "<tds:TestInfoResponse><tds:Model>"
token "$USER_NAME" "$PASS" '<d:TestWhatever/>'
post 2020 "$E2E_ROOT/env.xml"
expect "success-whatever row" "$STATUS" "HTTP/1.1 500 Internal Server Error"
expect "success-whatever row" "$BODY" "ter:ActionNotSupported"
token "$USER_NAME" wrong-password '<d:TestInfo/>'
refused "pass-through credentials"
# The device service's SystemReboot with nothing registering "system"
# "reboot": not supported, and the camera goes on (no restart).
token "$USER_NAME" "$PASS" '<d:SystemReboot/>'
post 2020 "$E2E_ROOT/env.xml"
expect "reboot without its action" "$STATUS" "HTTP/1.1 500 Internal Server Error"
expect "reboot without its action" "$BODY" "<SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value>"
expect_not "reboot without its action" "$BODY" "Rebooting"
token "$USER_NAME" wrong-password '<d:SystemReboot/>'
refused "reboot credentials"
token "$USER_NAME" "$PASS" "$ECHO"
echoed "after the refused reboot"
[[ "$(grep -c '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log")" == 1 ]] || fail "the camera restarted after SystemReboot"

# Port 80 (the web port is 8080) answers as 2020.
token "$USER_NAME" "$PASS" "$ECHO"
post 80 "$E2E_ROOT/env.xml"
expect "port 80" "$STATUS" "HTTP/1.1 200 OK"
expect "port 80" "$BODY" "<tds:Text>hello &amp; more</tds:Text>"

# A new password through the local API: the old one fails at once.
local_api "{\"method\":\"do\",\"user_management\":{\"change_third_account\":{\"passwd\":\"0123456789abcdef0123456789abcdef\",\"ciphertext\":\"$(cipher "$NEW_PASS")\"}}}"
token "$USER_NAME" "$PASS" "$ECHO"
refused "old password"
token "$USER_NAME" "$NEW_PASS" "$ECHO"
echoed "new password"

# The account switched off: the checked row refused, the open one answers.
api '{"method":"set","user_management":{"third_account":{"enabled":"off"}}}'
token "$USER_NAME" "$NEW_PASS" "$ECHO"
refused "account off"
plain '<d:TestOpen/>'
post 2020 "$E2E_ROOT/env.xml"
expect "account off, open row" "$STATUS" "HTTP/1.1 200 OK"

# The account deleted (user name "---"): a token for "---" with the stored
# password is refused too.
api '{"method":"set","user_management":{"third_account":{"enabled":"on"}}}'
api '{"method":"do","user_management":{"delete_third_account":{}}}'
token --- "$NEW_PASS" "$ECHO"
refused "user ---"
token "$USER_NAME" "$NEW_PASS" "$ECHO"
refused "deleted account"
plain '<d:TestOpen/>'
post 2020 "$E2E_ROOT/env.xml"
expect "deleted account, open row" "$STATUS" "HTTP/1.1 200 OK"

# A web port change through the local API leaves 2020 answering.
local_api '{"method":"set","uhttpd":{"main":{"listen_http":"8081"}}}'
sleep 0.3
ip netns exec "$NS_CLI" curl -s -o /dev/null "http://$CAM:8081/" || fail "the web port did not move"
post 2020 "$E2E_ROOT/env.xml"
expect "after the web port change" "$STATUS" "HTTP/1.1 200 OK"

# The camera clock 2 h ahead of the host.
e2e_cleanup
PIDS=()
start_camera 7200
token "$USER_NAME" "$PASS" "$ECHO"
refused "host time on a camera 2 h ahead"
token "$USER_NAME" "$PASS" "$ECHO" --skew 7200
echoed "camera time"

# The web port 80: SOAP on port 80 is still ONVIF's, the rest the API's.
e2e_cleanup
PIDS=()
start_camera 0 80
token "$USER_NAME" "$PASS" "$ECHO"
post 80 "$E2E_ROOT/env.xml"
expect "port 80 shared" "$STATUS" "HTTP/1.1 200 OK"
expect "port 80 shared" "$BODY" "<tds:Text>hello &amp; more</tds:Text>"
code=$(ip netns exec "$NS_CLI" curl -s -o /dev/null -w '%{http_code}' "http://$CAM:80/")
expect "port 80 shared, the web pages" "$code" "200"
echo "ok"
