#!/usr/bin/env bash
# Relay connections of the real camera against stand-ins on loopback (see
# relay_e2e.py). The caller wraps each case in `unshare -n`: the camera, the
# relay node on 4433 and the cloud on 443 share a namespace of their own.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

new_root
CERTS="$E2E_ROOT/certs"
mkdir -p "$CERTS"
sh "$SRC/tests/unit/sslapi/make_certs.sh" "$CERTS" || fail "test certificates"

if [[ "$1" != default ]]; then
    # The relay server localhost:4433, trusted through the test CA; the
    # local HTTPS API leaves 443 to the cloud stand-in.
    mkdir -p "$ORVA_ROOT/www/cert" "$ORVA_ROOT/etc" "$ORVA_ROOT/tmp/base-files/etc"
    cp "$CERTS/ca.crt" "$ORVA_ROOT/www/cert/cloud.crt"
    printf '127.0.0.1\tlocalhost\n' > "$ORVA_ROOT/etc/hosts"
    cat > "$ORVA_ROOT/tmp/base-files/etc/relay-test.config" <<'JSON'
{"uhttpd": {"main": {"listen_https": "8443"}},
 "relay": {"server": {"relay_host": "localhost", "relay_port": "4433"}}}
JSON
fi

# The streaming step needs the HTTP streaming server in the build.
E2E_HTTP_SERVER=0
syms=$(nm -C "$BUILD/core/orva" 2>/dev/null || true)
if grep -q ' T ZTHttpOnAccept$' <<<"$syms"; then
    E2E_HTTP_SERVER=1
fi
# Its end of a relay-backed session reaches the relay layer through the
# server's relay hook, once the server has one.
E2E_RELAY_ENDS=0
if grep -q ' T http_session_set_relay_ops$' <<<"$syms"; then
    E2E_RELAY_ENDS=1
fi
export E2E_HTTP_SERVER E2E_RELAY_ENDS E2E_CERTS="$CERTS" E2E_WORK="$E2E_ROOT"

$PY "$HERE/relay_e2e.py" "$1" || fail "relay case $1"
