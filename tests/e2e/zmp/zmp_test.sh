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

# record JSON: the factory record of partition 1 before the camera starts.
record() {
    "$PY" - "$ORVA_ROOT/dev/flash/part1.bin" "$1" <<'PYEOF'
import hashlib, struct, sys
text = sys.argv[2].encode() + b"\0"
rec = b"M1CT" + struct.pack(">HH", len(text), 0) + text + hashlib.md5(text).digest()
open(sys.argv[1], "wb").write(rec + b"\0" * (65536 - len(rec)))
PYEOF
}
# standin NAME: a device program under the root that records its arguments
# ("[a] [b]") in the root's /tmp/NAME.calls and prints $NAME_OUT.
standin() {
    mkdir -p "$ORVA_ROOT/usr/bin"
    cat >"$ORVA_ROOT/usr/bin/$1" <<SHEOF
#!/bin/sh
out=""
for a in "\$@"; do out="\$out[\$a] "; done
echo "\${out% }" >>"\$ORVA_ROOT/tmp/$1.calls"
printf '%s' "${2:-}"
SHEOF
    chmod +x "$ORVA_ROOT/usr/bin/$1"
}
cases() { "$PY" "$ZMP/zmp_cases.py" "$1" "$ORVA_ROOT" || fail "case $1"; }
msgs() { grep -c "^$1 " "$E2E_ROOT/msgs.log" 2>/dev/null || true; }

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
mactool)
    # A record with an all-zero MAC and an empty device id: the start turns
    # factory mode on (saved) before the server starts.
    record '{"mac":"00-00-00-00-00-00","devId":"","pin":"49205038"}'
    "$MSG" listen 21762 >>"$E2E_ROOT/msgs.log" 2>&1 &
    PIDS+=($!)
    start_camera
    listening || fail "an empty device id did not enter factory mode"
    cases mactool_a
    "$MSG" send 154 ""
    up 2
    cases mactool_b
    sleep 0.3
    grep -q '^21762 6 10203040506a' "$E2E_ROOT/msgs.log" || { cat "$E2E_ROOT/msgs.log"; fail "no 0x5502 with the MAC"; }
    "$CLI" call ds config.print /zt_manage/factory_mode | tr -d ' \n' | grep -q '"enabled":"1"' || fail "factory mode"
    cases mactool_c
    up 3
    # Neither the PIN written nor the authenticator's key reached the log.
    key=$("$PY" -c 'import sys; sys.path.insert(0, sys.argv[1]); import zmp, hashlib; print(zmp.auth_key(zmp.ROOT_CREDENTIAL).hex())' "$ZMP")
    for secret in 12345670 "$key" "${key^^}"; do
        grep -qF "$secret" "$E2E_ROOT/monitor.log" && fail "a secret in the log"
    done
    # Operation 6 went through the device's reboot, not a crash or an exit.
    (($(grep -c '^reboot: reboot$' "$E2E_ROOT/monitor.log") == 1)) || fail "operation 6: no simulated reboot"
    echo "PASS mactool"
    ;;
isp)
    factory_default 1
    start_camera
    cases isp
    ;;
tools)
    factory_default 1
    standin ubus
    standin iwpriv
    standin gpio_operate 1
    standin efusedev "efuse: 0x0A 0x1B
"
    mkdir -p "$ORVA_ROOT/tmp/base-files/etc"
    echo "efusedev read wmap" >"$ORVA_ROOT/tmp/base-files/etc/get_efuse_devid"
    "$MSG" listen 28684 28709 28699 36865 >>"$E2E_ROOT/msgs.log" 2>&1 &
    PIDS+=($!)
    start_camera
    cases tools
    sleep 0.3
    (($(msgs 28684) == 1)) || { cat "$E2E_ROOT/msgs.log"; fail "0x700c once"; }
    grep -q '^28709 8 03000000fcffffff' "$E2E_ROOT/msgs.log" || fail "0x7025 zoom 3 focus -4"
    grep -q '^28699 48 0100000004000000ffffffffffffffff0200000005000000' "$E2E_ROOT/msgs.log" || fail "0x701b"
    grep -q '^36865 20 0100000002000000030000000400000005000000' "$E2E_ROOT/msgs.log" || fail "0x9001"
    [[ "$(cat "$ORVA_ROOT/tmp/efusedev.calls")" == "[read] [wmap]" ]] || fail "efuse command arguments"
    # zmp.py as a tool by hand, and the console object "mactool".
    out=$("$PY" "$ZMP/zmp.py" --host 127.0.0.1 mactool read 1)
    grep -q '"status": 0' <<<"$out" && grep -q '"text": "02-4F-52-56-41-01"' <<<"$out" || fail "zmp.py mactool read 1: $out"
    out=$("$PY" "$ZMP/zmp.py" --host 127.0.0.1 mactool write 2 12345670)
    grep -q '"status": 0' <<<"$out" || fail "zmp.py mactool write 2: $out"
    out=$("$PY" "$ZMP/zmp.py" --host 127.0.0.1 --credential wrong mactool read 1)
    grep -q '"status": 2' <<<"$out" || fail "zmp.py with a wrong credential: $out"
    out=$("$CLI" call mactool getInfo '{"infoMask":257}')
    grep -q '"mac":"02-4F-52-56-41-01"' <<<"$out" && grep -q '"hw_ver"' <<<"$out" || fail "console getInfo: $out"
    echo "PASS tools"
    ;;
tftp)
    factory_default 1
    peer=$(netns_extra tftp)
    ip link add tftp0 type veth peer name st0 netns "$peer"
    ip addr add 192.168.1.10/24 dev tftp0
    ip link set tftp0 up
    ip -n "$peer" addr add 192.168.1.120/24 dev st0
    ip -n "$peer" link set st0 up
    srv="$E2E_ROOT/tftpboot"
    mkdir -p "$srv"
    echo FIRMWARE-1 >"$srv/fw.bin"
    : >"$srv/up.txt"
    chmod 666 "$srv/up.txt"
    in_ns "$peer" "$E2E_ROOT/tftpd.log" /usr/sbin/in.tftpd -L -s -c -u root -a 192.168.1.120:69 "$srv"
    start_camera
    cases tftp
    [[ "$(cat "$srv/up.txt")" == UPLOAD ]] || fail "write 55 did not send up.txt"
    [[ -e "$E2E_ROOT/x" || -e "$ORVA_ROOT/x" ]] && fail "../x moved a file"
    echo "PASS tftp"
    ;;
wireless)
    factory_default 1
    "$PY" - "$ORVA_ROOT/etc/default/wlan/wlan.json" <<'PYEOF'
import json, sys
d = json.load(open(sys.argv[1]))
d["ap0"]["ssid"] = "Factory-AP"
d["ap0"]["channel_width"] = "ht40"
json.dump(d, open(sys.argv[1], "w"), indent=4)
PYEOF
    standin wlan_operate done
    start_camera
    cases wireless
    "$CLI" call ds config.print /wlan/ap0 | tr -d ' \n' | grep -q '"channel":"6"' || fail "/wlan/ap0 channel not 6"
    echo "PASS wireless"
    ;;
scripts)
    factory_default 1
    mkdir -p "$ORVA_ROOT/etc/scripts"
    printf '#!/bin/sh\nfor a in "$@"; do echo "[$a]"; done\n' >"$ORVA_ROOT/etc/scripts/echo.sh"
    printf '#!/bin/sh\nexit 1\n' >"$ORVA_ROOT/etc/scripts/fail.sh"
    printf '#!/bin/sh\nread x </dev/null; sleep 2\n' >"$ORVA_ROOT/etc/scripts/slow.sh"
    chmod 644 "$ORVA_ROOT"/etc/scripts/*.sh   # the tool makes them executable
    start_camera
    pid=$(camera_pid "$E2E_ROOT/monitor.log")
    strace -f -qq -e trace=execve -p "$pid" -o "$E2E_ROOT/strace.out" &
    STRACE=$!
    sleep 0.5
    cases scripts
    kill "$STRACE" 2>/dev/null; wait "$STRACE" 2>/dev/null || true
    grep -E 'execve\(' "$E2E_ROOT/strace.out" | grep -v 'resumed' >"$E2E_ROOT/execs.txt" || true
    cat "$E2E_ROOT/execs.txt"
    # (the slow script of the last case may still run: one at a time)
    for i in 1 2 3 4; do
        out=$("$PY" "$ZMP/zmp.py" --host 127.0.0.1 script /echo.sh "a;b") && break
        sleep 1
    done
    grep -q '"text": "\[a;b\]' <<<"$out" || fail "zmp.py script: $out"
    grep -q 'etc/scripts/echo.sh", \["/etc/scripts/echo.sh", "a;b", "'"'c'"'"\]' "$E2E_ROOT/execs.txt" ||
        fail "echo.sh not run with its two arguments"
    others=$(grep -vE 'etc/scripts/(echo|fail|slow)\.sh|/bin/sleep' "$E2E_ROOT/execs.txt" || true)
    [[ -z "$others" ]] || fail "other programs ran: $others"
    echo "PASS scripts"
    ;;
rebuild)
    # Garbage in partition 1: rebuilt with the default MAC, one restart.
    head -c 65536 /dev/urandom >"$ORVA_ROOT/dev/flash/part1.bin"
    start_camera
    sleep 1
    n=$(grep -c '^STATE ORVA_START [0-9]' "$E2E_ROOT/monitor.log")
    ((n == 2)) || fail "not exactly one restart: $n starts"
    (($(grep -c 'reboot: factory info rebuilt' "$E2E_ROOT/monitor.log") == 1)) || fail "no single rebuild reboot"
    "$CLI" call ds config.print /zt_manage/info | tr -d ' \n' | grep -q '"mac":"02-4F-52-56-41-01"' ||
        fail "no default MAC after the rebuild"
    "$PY" - "$ORVA_ROOT/dev/flash/part1.bin" <<'PYEOF' || fail "rebuilt record"
import hashlib, struct, sys
img = open(sys.argv[1], "rb").read()
n = struct.unpack(">H", img[4:6])[0]
assert img[:4] == b"M1CT" and img[8 + n:24 + n] == hashlib.md5(img[8:8 + n]).digest(), "bad record"
assert b'"mac":"02-4F-52-56-41-01"' in img[8:8 + n], img[8:8 + n]
PYEOF
    echo "PASS rebuild"
    ;;
devinfo)
    # The "device_info" actions and lens_switch through the local API.
    start_camera
    wait_http || fail "no local API"
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact)
    "${C[@]}" login >/dev/null || fail "login"
    [[ -s "$ORVA_ROOT/www/cert/zmpd/priv-key.pem" ]] || fail "no TLS key in the root"
    st=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1/cert/zmpd/priv-key.pem)
    [[ "$st" == 404 ]] || fail "the factory server's key is served: $st"
    api() {
        local out
        out=$("${C[@]}" request "$1" || true)
        "$PY" -c '
import json, sys
d = json.loads(sys.argv[1])
e = d["result"]["responses"][0] if "result" in d else d
print(e["error_code"], json.dumps(e.get("result", {}), separators=(",", ":")))' "$out" || echo "unparsed $out"
    }
    for a in '"get_info":{"infoMask":3}' '"set_info":{"type":2,"data":"12345670"}' '"get_ffs":{}' \
             '"set_ffs":{"type":15,"data":"123456789"}'; do
        got=$(api '{"method":"do","device_info":{'"$a"'}}')
        [[ "${got%% *}" == -40104 ]] || fail "outside factory mode $a: $got"
    done
    # The console's getInfo keeps the PIN for factory mode as well.
    out=$("$CLI" call mactool getInfo '{"infoMask":3}')
    grep -q '"mac":"02-4F-52-56-41-01"' <<<"$out" || fail "console getInfo: $out"
    grep -q '"pin"' <<<"$out" && fail "console getInfo outside factory mode: $out"
    "$CLI" call system set_factory '{"enable":"on"}' >/dev/null || fail "set_factory on"
    sleep 0.3
    out=$("$CLI" call mactool getInfo '{"infoMask":3}')
    grep -q '"pin":"49205038"' <<<"$out" || fail "console getInfo in factory mode: $out"
    echo "console getInfo in factory mode: $out"
    C+=(--factory)
    rm -f "$E2E_ROOT/client.json"
    "${C[@]}" login >/dev/null || fail "login in factory mode"
    got=$(api '{"method":"do","device_info":{"get_info":{"infoMask":1}}}')
    [[ "$got" == '0 {"mac":"02-4F-52-56-41-01"}' ]] || fail "get_info mask 1: $got"
    got=$(api '{"method":"do","device_info":{"get_info":{"infoMask":1048576}}}')
    [[ "${got%% *}" == -40209 ]] || fail "get_info bit 20: $got"
    got=$(api '{"method":"do","lens_switch":{"set_lens_name":{"lens_name":"wide"}}}')
    [[ "${got%% *}" == 0 ]] || fail "set_lens_name: $got"
    got=$(api '{"method":"get","lens_switch":{"name":"lens_name"}}')
    echo "lens_switch get: $got"
    grep -q '"lens_name":"wide"' <<<"$got" || fail "lens name read back: $got"
    echo "PASS devinfo"
    ;;
*) fail "unknown case $1" ;;
esac
