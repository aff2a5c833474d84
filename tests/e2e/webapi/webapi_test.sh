#!/usr/bin/env bash
# The local HTTP/HTTPS API of the running camera, driven with curl, openssl
# and the protocol cases of cases.py. Each case runs in a network namespace
# of its own (the caller wraps it in `unshare -n`), so the device's fixed
# ports 80 and 443 are free and cases never meet.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
# Nothing is written into the source tree.
export PYTHONDONTWRITEBYTECODE=1

ip link set lo up

# start_camera [OVERLAY]: a fresh root (with a test overlay of rootfs files).
start_camera() {
    new_root
    [[ -n "${1:-}" ]] && cp -a "$HERE/$1/." "$ORVA_ROOT/"
    start_monitor "$E2E_ROOT/monitor.log" -- "$BUILD/core/orva"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
    local i
    for ((i = 0; i < 100; i++)); do
        curl -s -o /dev/null http://127.0.0.1/ && return 0
        sleep 0.05
    done
    fail "no HTTP listener"
}

expect_eq() {
    [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

# status ARGS...: the HTTP status curl saw.
status() {
    curl -s -o /dev/null -w '%{http_code}' "$@"
}

# raw TEXT: sends TEXT as it is to port 80; prints the status line.
raw() {
    $PY - "$1" <<'PYEOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", 80), timeout=5)
s.sendall(sys.argv[1].encode().decode("unicode_escape").encode("latin-1"))
data = b""
try:
    while True:
        c = s.recv(65536)
        if not c:
            break
        data += c
except ConnectionResetError:
    pass
print(data.split(b"\r\n", 1)[0].decode("latin-1"))
PYEOF
}

case "$1" in
index)
    start_camera
    out=$(curl -s -i http://127.0.0.1/)
    grep -q '^HTTP/1.1 200 OK' <<<"$out" || fail "index status: $out"
    grep -q 'orva-index' <<<"$out" || fail "index page: $out"
    grep -qi '^Connection: close' <<<"$out" || fail "no Connection: close"
    expect_eq "HTTP/1.0" "$(curl -s -i -0 http://127.0.0.1/ | head -1 | tr -d '\r')" "HTTP/1.0 200 OK"
    out=$(curl -sk -i https://127.0.0.1/)
    grep -q '^HTTP/1.1 200 OK' <<<"$out" || fail "https index: $out"
    grep -q 'orva-index' <<<"$out" || fail "https page"
    hs=$(openssl s_client -connect 127.0.0.1:443 -servername orva-camera </dev/null 2>&1)
    grep -q 'subject=CN = orva-camera' <<<"$hs" || fail "certificate: $hs"
    grep -qE 'Cipher is|New, TLS' <<<"$hs" || fail "handshake: $hs"
    # Port 80 is the HTTP API here, so no ONVIF listener of its own.
    expect_eq "public css" "$(status http://127.0.0.1/web-static/style.css)" 200
    ;;
statuses)
    start_camera
    long=$(printf 'a%.0s' $(seq 1 79))
    big=$(printf 'x%.0s' $(seq 1 5000))
    expect_eq "PUT" "$(status -X PUT http://127.0.0.1/)" 405
    expect_eq "HTTP/2.0" "$(raw 'GET /a HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n')" "HTTP/1.1 505 HTTP Version not supported"
    expect_eq "path of 80" "$(status "http://127.0.0.1/$long")" 414
    expect_eq "path of 79" "$(status "http://127.0.0.1/${long:1}")" 404
    expect_eq "big header" "$(status -H "X-Big: $big" http://127.0.0.1/)" 413
    expect_eq "GET with body" "$(status -X GET -d 'abc' http://127.0.0.1/)" 400
    expect_eq "dots" "$(status --path-as-is 'http://127.0.0.1/../../etc/passwd')" 404
    expect_eq "dots under /pc" "$(status --path-as-is 'http://127.0.0.1/pc/../../../etc/hostname')" 404
    expect_eq "encoded dots" "$(status --path-as-is 'http://127.0.0.1/%2e%2e/%2e%2e/etc/passwd')" 404
    expect_eq "encoded under public" "$(status --path-as-is 'http://127.0.0.1/web-static/%2e%2e/%2e%2e/etc/uhttpd.key')" 404
    expect_eq "key folder" "$(status 'http://127.0.0.1/cert/cloud.crt')" 404
    # Links are followed, and the rules apply to where they lead.
    ln -s style.css "$ORVA_ROOT/www/web-static/same.css"
    ln -s ../admin/Setting.htm "$ORVA_ROOT/www/web-static/setting.htm"
    ln -s ../../etc/uhttpd.key "$ORVA_ROOT/www/web-static/key.css"
    mkdir "$ORVA_ROOT/www/web-static/sub"
    ln -s ../cert "$ORVA_ROOT/www/web-static/sub/c"
    expect_eq "link to a public file" "$(status http://127.0.0.1/web-static/same.css)" 200
    expect_eq "public link to a protected file" "$(status http://127.0.0.1/web-static/setting.htm)" 401
    expect_eq "link out of the web tree" "$(status http://127.0.0.1/web-static/key.css)" 404
    expect_eq "link into the key folder" "$(status http://127.0.0.1/web-static/sub/c/../c/cloud.crt)" 404
    # A body of 10 bytes then line breaks is fine; any other extra byte is not.
    expect_eq "trailing CRLF" "$(raw 'POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{"a":"bc"}\r\n\r\n')" "HTTP/1.1 200 OK"
    expect_eq "trailing junk" "$(raw 'POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{"a":"bc"}x')" "HTTP/1.1 400 Bad Request"
    # JSON bodies are capped before anything is allocated.
    head -c 70000 /dev/zero | tr '\0' ' ' > "$E2E_ROOT/big.json"
    expect_eq "JSON body over 64 KB" "$(status -H 'Content-Type: application/json' --data-binary @"$E2E_ROOT/big.json" http://127.0.0.1/stok=x/ds)" 413
    # No token: 401 and the factory-state code.
    out=$(curl -s -w ' %{http_code}' -H 'Content-Type: application/json' -d '{"method":"get","uhttpd":{"name":"main"}}' http://127.0.0.1/ds)
    grep -q '"code":-40405' <<<"$out" || fail "no token: $out"
    grep -q '"error_code":-40401}.* 401$' <<<"$out" || fail "no token status: $out"
    # A body that is not JSON.
    out=$(curl -s -H 'Content-Type: application/json' -d 'not json' http://127.0.0.1/ds)
    expect_eq "not JSON" "$(tr -d '\r\n' <<<"$out")" '{"error_code":-40210}'
    ;;
login_batch|tokens|seq_tag|no_token|abandon|reload)
    start_camera
    $PY "$HERE/cases.py" "$1" 80 || fail "case $1"
    ;;
https_login)
    start_camera
    $PY "$HERE/cases.py" https_login 443 || fail "case $1"
    ;;
lockout)
    start_camera lockout_root
    $PY "$HERE/cases.py" lockout 80 || fail "case lockout"
    ;;
refclient)
    # The reference client, written from the protocol alone, against the camera.
    start_camera
    read -r user pass < <($PY -c "import sys; sys.path.insert(0, '$HERE'); import proto; print(*proto.default_root())")
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact --user "$user" --password "$pass")
    out=$("${C[@]}" login) || fail "client login: $out"
    grep -q 'token length 32' <<<"$out" || fail "login: $out"
    echo '[{"method":"getHttpConfig","params":{}},{"method":"setLoginErrConfig","params":{"abnormal_events":{"login_err":{"max_num_err":"6"}}}}]' >"$E2E_ROOT/batch.json"
    out=$("${C[@]}" batch "$E2E_ROOT/batch.json") || fail "client batch: $out"
    grep -q '"method":"getHttpConfig","result":{"uhttpd":{"main":{"listen_http":"80"' <<<"$out" || fail "batch get: $out"
    grep -q '"method":"setLoginErrConfig","result":{},"error_code":0' <<<"$out" || fail "batch set: $out"
    printed=$("$TOOLS/orva-cli" call ds config.print /abnormal_events/login_err | tr -d '\n\t')
    grep -q '"max_num_err":"6"' <<<"$printed" || fail "set not stored: $printed"
    out=$("${C[@]}" raw '{"method":"multipleRequest","params":{"requests":[]}}' --encrypt 2>/dev/null) || fail "empty batch: $out"
    grep -q '^{"result":{"responses":\[\]},"error_code":0}$' <<<"$out" || fail "empty batch: $out"
    status=0
    out=$("${C[@]}" raw '{"method":"get","uhttpd":{"name":"main"}}' --no-token 2>/dev/null) || status=$?
    expect_eq "no token answer" "$out" '{"data":{"code":-40405},"error_code":-40401}'
    "${C[@]}" logout >/dev/null || fail "logout"
    ;;
onvif_port)
    # With the API on 8080, port 80 is the ONVIF listener's.
    start_camera onvif_root
    expect_eq "API on 8080" "$(status http://127.0.0.1:8080/)" 200
    code=$(status -X POST -H 'Content-Type: application/soap+xml' -d '<x/>' http://127.0.0.1:80/onvif/device_service)
    [[ "$code" != "000" ]] || fail "nothing listens on port 80"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
echo "ok $1"
