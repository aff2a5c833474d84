#!/usr/bin/env bash
# The factory line against the real camera under the monitor, each case in a
# network namespace of its own: the factory management server over TLS on
# 20002 (who listens when, the sessions and their packets), driven by the
# station of zmp.py and openssl s_client.
source "$(dirname "$0")/../lib.sh"
CAM="$BUILD/core/orva"
MSG="$TOOLS/orva-msg"
CLI="$TOOLS/orva-cli"
PY=/usr/bin/python3
ZMP="$SRC/tests/e2e/zmp"
ip link set lo up 2>/dev/null || true

starts() { grep -c '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log" 2>/dev/null || true; }
up() {
    local i
    for ((i = 0; i < ${2:-30} * 20; i++)); do
        (($(starts) >= $1)) && return 0
        sleep 0.05
    done
    fail "no start number $1"
}
listening() { ss -ltnH "sport = :20002" | grep -q . ; }
# factory_default 0|1: factory mode in the root's default configuration.
factory_default() {
    sed -i '/"factory_mode"/,/}/s/"enabled": "[01]"/"enabled": "'"$1"'"/' "$ORVA_ROOT/etc/default/zt_manage/zt_manage.json"
}
start_camera() {
    "$MSG" listen 62 >>"$E2E_ROOT/msgs.log" 2>&1 &
    PIDS+=($!)
    sleep 0.2
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    up 1
}

new_root
case "${1:?case}" in
off)
    # Outside factory mode nothing listens; in factory mode with the switch
    # off neither; set_factory on and a restart open it, with LED state 15.
    start_camera
    listening && fail "listening outside factory mode"
    "$CLI" call system set_factory '{"enable":"on"}' >/dev/null || fail "set_factory on"
    sleep 0.3
    listening && fail "factory mode alone opened the port without a restart"
    : > "$E2E_ROOT/msgs.log"
    "$MSG" send 154 ""
    up 2
    listening || fail "not listening after set_factory on and a restart"
    grep -q '^62 4 0f000000' "$E2E_ROOT/msgs.log" || { cat "$E2E_ROOT/msgs.log"; fail "no LED state 15"; }
    out=$(echo | timeout 10 openssl s_client -connect 127.0.0.1:20002 -CAfile "$ORVA_ROOT/www/cert/zmpd/server-cert.pem" \
        -verify_return_error 2>&1) || { echo "$out"; fail "openssl s_client"; }
    grep -q 'Verify return code: 0 (ok)' <<<"$out" || { echo "$out"; fail "certificate not verified"; }
    echo "ok: TLS with the root's certificate"
    # The switch off (the static table, from the defaults): nothing listens.
    sed -i 's/"enabled": "on"/"enabled": "off"/' "$ORVA_ROOT/etc/default/zmpd/zmpd.json"
    "$MSG" send 154 ""
    up 3
    listening && fail "listening with /zmpd/main off"
    grep -q 'zmpd disable' "$E2E_ROOT/monitor.log" || fail "no 'zmpd disable'"
    [[ -S "$ORVA_ROOT/tmp/zmpd_uds_name" ]] && rm -f "$ORVA_ROOT/tmp/zmpd_uds_name"
    echo "PASS off"
    ;;
sessions | keepalive)
    factory_default 1
    start_camera
    listening || fail "not listening in factory mode"
    "$PY" "$ZMP/zmp_cases.py" "$1" "$ORVA_ROOT" || fail "case $1"
    ;;
*) fail "unknown case $1" ;;
esac
