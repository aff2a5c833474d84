#!/usr/bin/env bash
# The Wi-Fi side of the real camera in network namespaces: the camera's
# namespace holds "eth0" (a veth to the LAN), "wlan0" (a veth whose peer is
# in a router namespace) and "wlan1" (peer in a phone namespace), the
# simulated chip's fixtures are in its root, and the daemons are Debian's
# hostapd (driver "none": its configuration and control socket are real,
# the veth stands for the radio) and wpa_supplicant (driver "wired"), or
# the fake supplicant beside this script for the events only the product's
# supplicant build sends. One case per run:
#   wifi_test.sh ap|ap_name|ap_status|stop|dhcps|onboard|onboard_fail|wifi_actions|ap_check|two_aps|sta|events|switch|default_mac|diag_missing|diag_error|restart|no_wlan0|ffs|ffs_linking|ffs_errors|onboard_keep_ap|onboard_noanswer
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
export ORVA_DEBUG_LEVEL=1
CASE="$1"

jf() { $PY -c 'import json,sys; d=json.loads(sys.argv[1]); print(" ".join(str(d.get(k)) for k in sys.argv[2:]))' "$@"; }

expect_eq() {
    [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

# wifi_root [MAC REGION]: a root with the chip's fixtures and a factory
# record programming MAC and REGION (none: the default MAC).
wifi_root() {
    new_root
    R="$ORVA_ROOT"
    D="$E2E_ROOT"
    mkdir -p "$R/sys/bus/usb/drivers/rtl8192eu" "$R/proc/net/rtl8192eu/wlan0" "$R/proc/net/rtl8192eu/wlan1" \
        "$R/var/run/hostapd" "$R/usr/bin" "$R/usr/sbin"
    cat >"$R/etc/default/hostapd_default.conf" <<CONF
interface=wlan1
driver=none
ctrl_interface=$R/var/run/hostapd
beacon_int=100
CONF
    printf 'driver=wired\nbridge=br-wan\n' >"$R/etc/default/wlan_supplicant_opts"
    printf 'best_channel_5G=149\nbest_channel_24G=11\n' >"$R/proc/net/rtl8192eu/wlan0/best_channel"
    printf 'rssi:-62\n' >"$R/proc/net/rtl8192eu/wlan0/rx_signal"
    printf '#!/bin/sh\ncat "$ORVA_ROOT/etc/fake_scan.txt" 2>/dev/null\necho "$1 scan done" >>"$ORVA_ROOT/tmp/iwlist.calls"\n' \
        >"$R/usr/bin/iwlist"
    printf '#!/bin/sh\necho "%s     IEEE 802.11bgn  ESSID:\\"HomeNet\\""\n' wlan0 >"$R/usr/bin/iwconfig"
    printf '#!/bin/sh\nexit 0\n' >"$R/usr/bin/is_cal.script"
    chmod +x "$R/usr/bin/iwlist" "$R/usr/bin/iwconfig" "$R/usr/bin/is_cal.script"
    if [[ -n "${1:-}" ]]; then
        mkdir -p "$R/dev/flash"
        $PY - "$R/dev/flash/part1.bin" "$1" "$2" <<'PYEOF'
import hashlib, struct, sys
text = ('{"mac":"%s","devId":"E2E0000000000000000000000000000000000046","region":"%s"}' % (sys.argv[2], sys.argv[3])).encode() + b"\0"
rec = b"M1CT" + struct.pack(">HH", len(text), 0) + text + hashlib.md5(text).digest()
open(sys.argv[1], "wb").write(rec + b"\0" * (65536 - len(rec)))
PYEOF
    fi
}

# wlan_defaults SECTION.KEY=VALUE...: edits the root's default Wi-Fi settings.
wlan_defaults() {
    $PY - "$ORVA_ROOT/etc/default/wlan/wlan.json" "$@" <<'PYEOF'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
for kv in sys.argv[2:]:
    k, v = kv.split("=", 1)
    sec, opt = k.split(".")
    d[sec][opt] = v
json.dump(d, open(p, "w"), indent=4)
PYEOF
}

# The namespaces: eth0 to the LAN (cable out until plugged), wlan0 to the
# router, wlan1 to the phone.
wifi_netns() {
    netns_setup "$CASE"
    ROUTER=$(netns_extra "rt-$CASE")
    PHONE=$(netns_extra "ph-$CASE")
    ip -n "$LAN" link set lan0 down
    [[ "${1:-}" == no_wlan0 ]] || ip -n "$CAM" link add wlan0 type veth peer name rt0 netns "$ROUTER"
    ip -n "$CAM" link add wlan1 type veth peer name ph0 netns "$PHONE"
    [[ "${1:-}" == no_wlan0 ]] || ip -n "$ROUTER" link set rt0 up
    ip -n "$PHONE" link set ph0 up
}

fake_supplicant() {
    install -m 0755 "$HERE/fake_supplicant.py" "$ORVA_ROOT/usr/sbin/wpa_supplicant"
}

listen() {
    local log="$1"; shift
    "$TOOLS/orva-msg" listen "$@" >"$log" 2>&1 &
    PIDS+=("$!")
}

start_camera() {
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 40
}

section() {
    "$TOOLS/orva-cli" call ds config.print "$1" | tr -d ' \t\n'
}

# field SECTION OPTION: one option of a stored section.
field() {
    section "$1" | grep -oE "\"$2\":\"[^\"]*\"" | cut -d'"' -f4
}

# wait_field SECTION OPTION VALUE SECONDS
wait_field() {
    local i
    for ((i = 0; i < $4 * 10; i++)); do
        [[ "$(field "$1" "$2")" == "$3" ]] && return 0
        sleep 0.1
    done
    fail "$1 $2 is '$(field "$1" "$2")', not '$3' after $4 s"
}

api() {
    ip netns exec "$CAM" $PY "$HERE/../network/api.py" "$@"
}

code_of() {
    api "$1" | $PY -c 'import json,sys; print(json.loads(sys.stdin.read()).get("error_code"))'
}

CMDLOG() { cat "$ORVA_ROOT/tmp/.orva_devcmd.log" 2>/dev/null; }

wait_cmd() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        CMDLOG | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    fail "no '$1' in the command log after $2 s"
}

# hostapd_ping [NS ROOT]: the access point's daemon answers its control socket.
hostapd_ping() {
    ip netns exec "${1:-$CAM}" hostapd_cli -p "${2:-$ORVA_ROOT}/var/run/hostapd" -i wlan1 ping 2>&1
}

# wait_ap: the camera started its access point's daemon, which answers.
wait_ap() {
    local i
    wait_cmd "hostapd -B -P" 40
    for ((i = 0; i < 100; i++)); do
        [[ "$(hostapd_ping)" == PONG ]] && break
        sleep 0.2
    done
}

# The access point as a new camera with a key starts it.
ap_camera() {
    wifi_root 10-20-30-40-50-60 JP
    wifi_netns
    wlan_defaults ap0.security=psk2 ap0.encryption=ccmp ap0.key=password123 ap0.channel=0 \
        sta0.on_boot=off
    listen "$D/msgs.log" 62 0x500b 0x500d
    if [[ -n "${DEBUG_HOSTAPD:-}" ]]; then
        printf '#!/bin/sh\nexec /usr/sbin/hostapd "$@"\n' >"$ORVA_ROOT/usr/sbin/hostapd"
        chmod +x "$ORVA_ROOT/usr/sbin/hostapd"
    fi
    start_camera
    wait_ap
}

# A new camera with its access point and station up, networks to scan, and
# the phone holding an address from the camera's DHCP server.
onboard_camera() {
    wifi_root 10-20-30-40-50-60 US
    wifi_netns
    fake_supplicant
    wlan_defaults ap0.security=psk2 ap0.encryption=ccmp ap0.key=password123 ap0.channel=0 sta0.on_boot=on \
        sta0.connect_onboot=off
    b64() { printf %s "$1" | base64; }
    {
        echo "wlan0     Scan completed :"
        for cell in "01 $(b64 Weak) 20" "02 $(b64 HomeNet) 90" "03  70" "04 $(b64 Middle) 55" ${EXTRA_CELLS[@]+"${EXTRA_CELLS[@]}"}; do
            set -- $cell
            [[ $# == 2 ]] && set -- "$1" "" "$2"
            printf '          Cell %s - Address: 0a:1b:2c:3d:4e:%s\n                    ESSID:"%s"\n' "$1" "$1" "$2"
            printf '                    Channel 6)\n                    Encryption key:on\n'
            printf '                    IE: IEEE 802.11i/WPA2 Version 1\n                        Pairwise Ciphers (1) : CCMP\n'
            printf '                        Authentication Suites (1) : PSK\n                    Quality=70/100  Signal level=%s/100\n' "$3"
        done
    } >"$ORVA_ROOT/etc/fake_scan.txt"
    EV="$ORVA_ROOT/tmp/fake_supplicant.events"
    : >"$EV"
    listen "$D/msgs.log" 0x816c 0x5006 0x500b 0x500e ${LISTEN_EXTRA:-}
    ${PRE_START:-:}
    start_camera
    wait_ap
    # Provisioning leaves the access point for its setup network at once:
    # its cases have no phone.
    [[ -n "${NO_PHONE:-}" ]] && return 0
    cat >"$D/udhcpc.sh" <<'SCRIPT'
#!/bin/sh
[ "$1" = bound ] && ip addr add "$ip/24" dev "$interface"
exit 0
SCRIPT
    chmod +x "$D/udhcpc.sh"
    timeout 20 ip netns exec "$PHONE" busybox udhcpc -i ph0 -s "$D/udhcpc.sh" -q -n -f -t 5 -T 1 >"$D/udhcpc.log" 2>&1 ||
        fail "udhcpc: $(cat "$D/udhcpc.log")"
}

phone_api() {
    ip netns exec "$PHONE" curl -s -m 10 -X POST -H 'Content-Type: application/json' --data-binary "$1" \
        http://192.168.191.1/ds
}

status_of() {
    $PY -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["onboarding"]["get_connect_status"]["status"])' "$1" 2>/dev/null
}

connect_encrypted() {
    openssl rsa -in "$ORVA_ROOT/www/cert/onvif/private_key.pem" -pubout -out "$D/pub.pem" 2>/dev/null
    local enc
    enc=$(printf %s "$1" | openssl pkeyutl -encrypt -pubin -inkey "$D/pub.pem" | base64 -w0)
    phone_api '{"method":"connectAp","params":{"onboarding":{"connect":{"ssid":"HomeNet","bssid":"0A-1B-2C-3D-4E-02","auth":3,"password":"'"$enc"'"}}}}'
}

# wait_status VALUE SECONDS: polls getConnectStatus until it leaves 1.
wait_status() {
    local i st
    for ((i = 0; i < $2 * 10; i++)); do
        st=$(status_of "$(phone_api '{"method":"getConnectStatus","params":{"onboarding":{"get_connect_status":{}}}}')")
        [[ "$st" == 1 ]] || break
        sleep 0.1
    done
    expect_eq "connect status" "$st" "$1"
}

# router_dhcp: the router's address and dnsmasq leasing on it (lease and
# pid files in the test's folder).
router_dhcp() {
    ip -n "$ROUTER" addr add 10.88.0.1/24 dev rt0
    in_ns "$ROUTER" "$D/dnsmasq.log" dnsmasq --no-daemon --no-ping --port=0 --interface=rt0 --bind-interfaces \
        --dhcp-range=10.88.0.50,10.88.0.60,255.255.255.0,120 --dhcp-leasefile="$D/dnsmasq.leases" \
        --pid-file="$D/dnsmasq.pid"
}

# ---- Frustration-Free Setup

# ffs_prepare: before the camera starts, the provisioning files under its
# root (device key, certificate and PIN, the service's public key, the test
# CA as the DSS and cloud CA, the SDK stand-in's settings, the peers' names
# in the root's hosts file), the router's address with dnsmasq leasing on
# it, and the DSS and cloud peers.
ffs_prepare() {
    local c="$D/certs" dev="$ORVA_ROOT/tmp/data/device_certificate" dss="$ORVA_ROOT/etc/data/dss_certificates"
    mkdir -p "$c" "$dev" "$dss" "$ORVA_ROOT/www/cert"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$c/ca.key" -out "$c/ca.pem" \
        -subj /CN=ffs-test-ca -days 30 2>/dev/null || fail "test CA"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$c/srv.key" -out "$c/srv.csr" \
        -subj /CN=dss.ffs.test 2>/dev/null || fail "server key"
    printf 'subjectAltName=DNS:dss.ffs.test,DNS:cloud.ffs.test\n' >"$c/ext.cnf"
    openssl x509 -req -in "$c/srv.csr" -CA "$c/ca.pem" -CAkey "$c/ca.key" -CAcreateserial -days 30 \
        -extfile "$c/ext.cnf" -out "$c/srv.pem" 2>/dev/null || fail "server certificate"
    cp "$c/ca.pem" "$dss/StarfieldClass2CertificationAuthority.pem"
    cp "$c/ca.pem" "$ORVA_ROOT/www/cert/cloud.crt"
    openssl ecparam -name prime256v1 -genkey -noout -out "$dev/private_key.pem" 2>/dev/null
    openssl req -new -x509 -key "$dev/private_key.pem" -subj /CN=camera -days 30 -out "$dev/certificate.pem" 2>/dev/null
    printf 246813579 >"$dev/device_ffs_pin"
    openssl ecparam -name prime256v1 -genkey -noout -out "$c/dss.key" 2>/dev/null
    openssl ec -in "$c/dss.key" -pubout -out "$dss/dpss_public_key.pem" 2>/dev/null
    printf '10.88.0.1 dss.ffs.test cloud.ffs.test\n' >>"$ORVA_ROOT/etc/hosts"
    printf '{"dss_host":"dss.ffs.test","dss_port":8443,"setup_ssid":"simple_setup","setup_key":"setupkey1"}\n' \
        >"$ORVA_ROOT/etc/ffs_sdk_settings.json"
    : >"$ORVA_ROOT/tmp/ffslog"
    router_dhcp
    in_ns "$ROUTER" "$D/peer.log" $PY "$HERE/ffs_peer.py" --cert "$c/srv.pem" --key "$c/srv.key" \
        --dss-key "$c/dss.key" --device-cert "$dev/certificate.pem" --pin 246813579 --log "$D/peer.jsonl" \
        ${FFS_PEER_ARGS:-}
    wait_for "$D/peer.log" '^ready' 10
    # The provisioning lines of the camera's output, for a failure's report.
    tail -n +1 -F "$D/monitor.log" 2>/dev/null | grep -a --line-buffered -E 'FFS|ffs|[Pp]rovisioning|DSS|Wi-Fi|WPA|sta status|scan|WLAN|wlan|supplicant|ONBOARD|onboard|NET' \
        >"${FFS_TRACE:-$D/ffs_trace.log}" &
    PIDS+=("$!")
    tail -n +1 -F "$ORVA_ROOT/tmp/fake_supplicant.log" >"$D/supplicant.log" 2>/dev/null &
    PIDS+=("$!")
    # One connection for the setup network, one for the user's.
    printf 'after ENABLE_NETWORK: WLAN_WPA_STATUS 9\nafter new ENABLE_NETWORK: WLAN_WPA_STATUS 9\n' >>"$EV"
}

# ffs_cloud_client: plays the cloud client and the web-service binding on
# the bus: the service token for "hqa.event.ffs" naming the cloud peer and
# the web-service URL once the module asks (0x5016), the account id once it
# sends the account token (0x5015).
ffs_cloud_client() {
    wait_for "$D/msgs.log" '^20502 0$' 120
    $PY - "$D/token.bin" "$D/url.bin" <<'PYEOF'
import struct, sys
m = bytearray(1044)
struct.pack_into("<I", m, 0, 1)
m[4:4 + 13] = b"hqa.event.ffs"
struct.pack_into("<II", m, 264, 0, 100000)
m[272:272 + 16] = b"svc-token-ffs-01"
url = b"https://cloud.ffs.test:8444"
m[529:529 + len(url)] = url
open(sys.argv[1], "wb").write(m)
r = bytearray(556)
u = b"https://ws.ffs.test"
r[0:len(u)] = u
struct.pack_into("<I", r, 552, 1)
open(sys.argv[2], "wb").write(r)
PYEOF
    "$TOOLS/orva-msg" send 0x5009 "@$D/token.bin"
    "$TOOLS/orva-msg" send 0x5017 "@$D/url.bin"
}

ffs_bind_answer() {
    $PY - "$D/bind.bin" <<'PYEOF'
import struct, sys
r = bytearray(556)
r[513:513 + 12] = b"acct-0000042"
struct.pack_into("<I", r, 548, 1)
open(sys.argv[1], "wb").write(r)
PYEOF
    "$TOOLS/orva-msg" send 0x5017 "@$D/bind.bin"
}

# root_procs: the processes that carry this root's marker (its ORVA_ROOT in
# their environment), this script and the cable watcher it started left out.
root_procs() {
    $PY - "$ORVA_ROOT" $$ "${LINKWATCH_PID:-0}" <<'PYEOF'
import os, sys
mark = ("ORVA_ROOT=" + sys.argv[1]).encode()
skip = {int(sys.argv[2]), int(sys.argv[3]), os.getpid(), os.getppid()}
for d in os.listdir("/proc"):
    if not d.isdigit() or int(d) in skip:
        continue
    try:
        env = open("/proc/%s/environ" % d, "rb").read().split(b"\0")
        comm = open("/proc/%s/comm" % d).read().strip()
    except OSError:
        continue
    if mark in env:
        print(d, comm)
PYEOF
}

# ap_status STATUS: the answer code of "set_ap_status" STATUS.
ap_status() {
    code_of '{"method":"do","params":{"wlan":{"set_ap_status":{"status":"'"$1"'"}}}}'
}

# hostapd_gone PID SECONDS: the access point's daemon PID has ended.
hostapd_gone() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "hostapd $1 still runs after $2 s"
}

case "$CASE" in
ffs)
    # Provisioning beside onboarding: the stand-in of the provisionee SDK
    # joins the setup network, talks to the DSS peer (its first session
    # answer cut short), joins the user's network and ends in state 16; the
    # bind exchange then binds the camera to its owner.
    EXTRA_CELLS=("05 $(printf %s simple_setup | base64) 80")
    LISTEN_EXTRA="62 0x816f 0x5008 0x5015 0x5016 0x816b"
    PRE_START=ffs_prepare
    NO_PHONE=1
    FFS_PEER_ARGS="--short-once /v1/session/start"
    passwd_before() { section /user_management/root || true; }
    onboard_camera
    root_pw=$(passwd_before)
    wait_for "$D/msgs.log" '^33135 4 01000000$' 60
    grep -q '^33132 4 01000000$' "$D/msgs.log" || fail "no onboarding start 0x816c 1"
    grep -q '^62 4 20000000$' "$D/msgs.log" || fail "no LED state 32"
    # A second start of onboarding is refused.
    "$TOOLS/orva-msg" send 0x816c 01000000
    wait_for "$D/monitor.log" 'ffs onboarding only support once time' 10
    ffs_cloud_client
    wait_for "$D/monitor.log" 'provisioning state 16' 5
    grep -q 'DSS call /v1/session/start failed' "$D/monitor.log" || fail "the cut-short DSS answer did not fail the call"
    wait_for "$D/msgs.log" '^20501 128 ' 60
    grep '^20501 128 ' "$D/msgs.log" | head -1 | grep -q "$(printf acct-token-42 | xxd -p)" || fail "0x5015 without the token"
    ffs_bind_answer
    wait_for "$D/msgs.log" '^33135 4 02000000$' 30
    grep -q '^62 4 1e000000$' "$D/msgs.log" || fail "no LED state 30"
    grep -q '^20488 268 05000000' "$D/msgs.log" || fail "no 0x5008 kind 5"
    expect_eq "owner" "$(field /cloud_config/bind username)" owner@example.com
    expect_eq "account" "$(field /cloud_config/bind account_id)" acct-0000042
    expect_eq "alias" "$(field /system/sys dev_alias)" Hall_camera
    section /ffs/ffs_bind | grep -qE '"ffs_status":"?1"?' || fail "ffs_bind: $(section /ffs/ffs_bind)"
    section /cloud_config/device_status | grep -qE '"bind_status":"?1"?' ||
        fail "device_status: $(section /cloud_config/device_status)"
    expect_eq "root account" "$(passwd_before)" "$root_pw"
    # Root still holds the factory-default password: the device stays in
    # factory state until the owner sets one.
    expect_eq "factory state" "$(field /factory_status/status status)" on
    # The SDAE body carries the session token signed with the device key.
    $PY - "$D/peer.jsonl" "$D" <<'PYEOF' || fail "no SDAE request"
import base64, json, sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e.get("path") == "/v1/public/ffs/sdae":
        b = json.loads(e["body"])
        open(sys.argv[2] + "/st.txt", "w").write(b["sessionToken"])
        open(sys.argv[2] + "/st.sig", "wb").write(base64.b64decode(b["signature"]))
        assert b["deviceToken"] == "svc-token-ffs-01" and b["deviceMac"] == "102030405060", b
        assert b["regionUrl"] == "https://ws.ffs.test", b
        sys.exit(0)
sys.exit(1)
PYEOF
    expect_eq "session token" "$(cat "$D/st.txt")" ffs-session-token-0001
    openssl x509 -in "$ORVA_ROOT/tmp/data/device_certificate/certificate.pem" -pubkey -noout >"$D/dev_pub.pem"
    openssl dgst -sha256 -verify "$D/dev_pub.pem" -signature "$D/st.sig" "$D/st.txt" >/dev/null ||
        fail "the token signature does not verify"
    grep -q 'state?deviceToken=svc-token-ffs-01&deviceId=' "$D/peer.jsonl" || fail "no state request"
    # LINKING, LINKED, then the finished notice answered DONE.
    expect_eq "state requests" "$(grep -c '/v1/public/ffs/state' "$D/peer.jsonl")" 2
    grep -q '"path": "/v1/public/ffs/finished"' "$D/peer.jsonl" || fail "no finished notice"
    # Items left nowhere: no key in the network files, no secret in the log.
    for f in "$ORVA_ROOT"/tmp/ffs_*.conf; do
        [[ -f "$f" ]] || fail "no network file"
        ! grep -q 'password123\|setupkey1' "$f" || fail "a key in $f"
        expect_eq "mode of $f" "$(stat -c %a "$f")" 600
    done
    ! grep -q 'password123\|setupkey1\|246813579\|ffs-session-token-0001\|acct-token-42\|svc-token-ffs-01' \
        "$D/monitor.log" || fail "a secret in the log"
    grep -q 'lease\|DHCPACK' "$D/dnsmasq.log" || fail "no lease from dnsmasq: $(cat "$D/dnsmasq.log")"
    ;;
ffs_linking)
    # The owner never links: after the tenth state step the camera goes back
    # to its soft access point.
    EXTRA_CELLS=("05 $(printf %s simple_setup | base64) 80")
    LISTEN_EXTRA="62 0x816f 0x5008 0x5015 0x5016 0x816b"
    PRE_START=ffs_prepare
    NO_PHONE=1
    FFS_PEER_ARGS="--linking"
    onboard_camera
    ffs_cloud_client
    wait_for "$D/msgs.log" '^33131 0$' 150
    n=$(grep -c '/v1/public/ffs/state' "$D/peer.jsonl")
    echo "state requests before the fallback: $n"
    expect_eq "state requests" "$n" 9
    wait_field /system/onboarding_status finished 0 5
    ;;
ffs_errors)
    # The provisionee task's error rules: an error in a counted state (five
    # failed authentications) is tried again, one in state 6 (the device
    # report) ends the run at once and the camera falls back to its access
    # point. The count lives as long as the process: after a console restart
    # the next counted error is the sixth and ends the run.
    EXTRA_CELLS=("05 $(printf %s simple_setup | base64) 80")
    LISTEN_EXTRA="62 0x816f 0x816b"
    PRE_START=ffs_prepare
    NO_PHONE=1
    FFS_PEER_ARGS="--fail /v1/session/authenticate:1-5,7- --fail /v1/device/report:1"
    onboard_camera
    wait_for "$D/monitor.log" 'provisioning ends in state 6' 60
    for i in 1 2 3 4 5; do
        grep -qF "state 5 failed ($i of 6)" "$D/monitor.log" || fail "no counted error $i"
    done
    ! grep -q 'state 6 failed' "$D/monitor.log" || fail "state 6 was tried again"
    expect_eq "device reports" "$(grep -c '"path": "/v1/device/report"' "$D/peer.jsonl")" 1
    wait_for "$D/msgs.log" '^33135 4 03000000$' 10
    wait_for "$D/msgs.log" '^33131 0$' 10
    grep -q '^62 4 21000000$' "$D/msgs.log" || fail "no LED state 33"
    wait_field /system/onboarding_status finished 0 5
    "$TOOLS/orva-cli" call ffs start >/dev/null
    for ((i = 0; i < 600; i++)); do
        (($(grep -c 'provisioning ends in state' "$D/monitor.log") >= 2)) && break
        sleep 0.1
    done
    second=$(grep -o 'provisioning ends in state [0-9]*' "$D/monitor.log" | sed -n 2p)
    echo "second run: $second"
    [[ "$second" =~ state\ (3|4|5|7|8|9)$ ]] || fail "the second run: '$second'"
    expect_eq "counted errors logged" "$(grep -c 'state [0-9]* failed ([0-9] of 6)' "$D/monitor.log")" 5
    # Six authentications in the first run, one (the sixth error) in the second.
    expect_eq "authentications" "$(grep -c '"path": "/v1/session/authenticate"' "$D/peer.jsonl")" 7
    ;;
ap)
    ap_camera
    expect_eq "hostapd ping" "$(hostapd_ping)" PONG
    sed "s|@ROOT@|$ORVA_ROOT|g" "$HERE/hostapd_ap.golden" >"$D/golden.conf"
    diff -u "$D/golden.conf" "$ORVA_ROOT/tmp/hostapd.conf" || fail "hostapd.conf differs from the golden file"
    ip -n "$CAM" -4 addr show wlan1 | grep -q 'inet 192.168.191.1/24' || fail "wlan1: $(ip -n "$CAM" -4 addr show wlan1)"
    sleep 0.5
    grep -q '^62 4 08000000$' "$D/msgs.log" || fail "no LED state 8: $(cat "$D/msgs.log")"
    grep -q '^20491 4 01000000$' "$D/msgs.log" || fail "no 0x500b 1: $(cat "$D/msgs.log")"
    dhcps=$(awk '$1 == 20493 {print $2 " " $3}' "$D/msgs.log" | head -1)
    expected=$($PY -c '
import struct
b = b"wlan1".ljust(32, b"\0") + bytes([192,168,191,1, 255,255,255,0, 192,168,191,1, 192,168,191,1]) \
    + struct.pack("<I", 7200) + bytes([192,168,191,100, 192,168,191,200])
print(len(b), b.hex())')
    expect_eq "0x500d payload" "$dhcps" "$expected"
    # The power cycle on the root's GPIO files, then the module with the
    # programmed MAC and the region's country number.
    CMDLOG >"$D/cmds.txt"
    grep -e '^echo [0-9]* > /sys/class/gpio/export$' -e '^echo low > /sys/class/gpio/gpio[0-9]*/direction$' \
        -e '^echo 1 > /sys/class/gpio/gpio[0-9]*/value$' -e '^insmod /lib/modules/4.9.84/' "$D/cmds.txt" | head -4 |
        sed -E 's/^echo [0-9]+ > (.*export)$/echo N > \1/; s/gpio[0-9]+\//gpioN\//' >"$D/order.txt"
    expect_eq "power cycle, then insmod" "$(tr '\n' '|' <"$D/order.txt")" \
        "echo N > /sys/class/gpio/export|echo low > /sys/class/gpio/gpioN/direction|echo 1 > /sys/class/gpio/gpioN/value|insmod /lib/modules/4.9.84/8192eu.ko rtw_initmac=10:20:30:40:50:60 rtw_country=2|"
    grep -q '^8192eu ' "$ORVA_ROOT/proc/modules" || fail "module not listed"
    ! grep -rq password123 "$D/monitor.log" "$ORVA_ROOT/tmp/.orva_devcmd.log" || fail "the AP key is in a log"
    ;;
ap_name)
    # A factory record that programs a MAC over a stored name of another:
    # the module load stores the name from the MAC, and the access point
    # goes on the air with that one, not the old.
    wifi_root 10-20-30-40-50-60 JP
    wifi_netns
    wlan_defaults ap0.ssid=SomeoneElse ap0.security=psk2 ap0.encryption=ccmp ap0.key=password123 ap0.channel=6 \
        sta0.on_boot=off
    start_camera
    wait_ap
    # What the running daemon holds (the veth carries no beacons: with
    # driver "none" its configuration is all there is of the air).
    running=$(ip netns exec "$PHONE" hostapd_cli -p "$ORVA_ROOT/var/run/hostapd" -i wlan1 get_config |
        sed -n 's/^ssid=//p')
    echo "hostapd_cli get_config: ssid=$running"
    expect_eq "ssid on the air" "$running" Vorn_Cam_5060
    expect_eq "stored ssid" "$(field /wlan/ap0 ssid)" Vorn_Cam_5060
    expect_eq "hostapd.conf" "$(sed -n 's/^ssid=//p' "$ORVA_ROOT/tmp/hostapd.conf")" Vorn_Cam_5060
    ans=$(api '{"method":"get","params":{"wlan":{"name":"default_ap"}}}')
    expect_eq "default_ap" "$($PY -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["wlan"]["default_ap"])' "$ans")" \
        "{'ap': 'ap0', 'ssid': 'Vorn_Cam_5060', 'status': 'on'}"
    # A save of the working copy keeps it (the copy had the old name).
    "$TOOLS/orva-msg" send 0x816b ""
    wait_field /wlan/sta0 connect_onboot off 10
    expect_eq "stored ssid after a save" "$(field /wlan/ap0 ssid)" Vorn_Cam_5060
    ;;
ap_status)
    # "set_ap_status" on a camera without a cable (onboarding) and with one:
    # "on" answers 0 and changes nothing, "off" answers 0 and the access
    # point goes (without the cable the station is not kept on either).
    ap_camera
    ap_pid=$(cat "$ORVA_ROOT/tmp/hostapd_pid")
    starts=$(CMDLOG | grep -c 'hostapd -B')
    expect_eq "cable out, on" "$(ap_status on)" 0
    sleep 1
    expect_eq "cable out, on: same hostapd" "$(cat "$ORVA_ROOT/tmp/hostapd_pid") $(hostapd_ping)" "$ap_pid PONG"
    expect_eq "cable out, on: ap0 on_boot" "$(field /wlan/ap0 on_boot)" on
    expect_eq "cable out, off" "$(ap_status off)" 0
    hostapd_gone "$ap_pid" 10
    wait_field /wlan/ap0 on_boot off 5
    wait_for "$D/msgs.log" '^62 4 04000000$' 5
    expect_eq "cable out, off: sta0 on_boot" "$(field /wlan/sta0 on_boot)" off
    ip -n "$LAN" link set lan0 up
    wait_field /network/phy_status ether 1 10
    before="$(section /wlan/ap0) $(section /wlan/sta0)"
    expect_eq "cable in, on" "$(ap_status on)" 0
    sleep 1
    expect_eq "cable in, on: nothing changed" "$(section /wlan/ap0) $(section /wlan/sta0)" "$before"
    n=$(grep -c '^62 4 05000000$' "$D/msgs.log")
    expect_eq "cable in, off" "$(ap_status off)" 0
    # The station is kept for the next time the cable is out.
    wait_field /wlan/sta0 on_boot on 5
    expect_eq "cable in, off: ap0 on_boot" "$(field /wlan/ap0 on_boot)" off
    for ((i = 0; i < 50; i++)); do
        (($(grep -c '^62 4 05000000$' "$D/msgs.log") > n)) && break
        sleep 0.1
    done
    (($(grep -c '^62 4 05000000$' "$D/msgs.log") > n)) || fail "no LED state 5 for the switch-off with the cable in"
    expect_eq "hostapd starts" "$(CMDLOG | grep -c 'hostapd -B')" "$starts"
    ;;
stop)
    # The soft access point and the station up with Debian's daemons; a
    # SIGTERM to the monitor ends the camera and everything it started.
    wifi_root 10-20-30-40-50-60 US
    wifi_netns
    wlan_defaults ap0.security=psk2 ap0.encryption=ccmp ap0.key=password123 ap0.channel=6 sta0.on_boot=on \
        sta0.ssid=HomeNet sta0.security=psk2 sta0.key=password123 sta0.connect_onboot=on
    start_camera
    LINKWATCH_PID=$BG_PID
    wait_cmd "hostapd -B -P" 40
    wait_cmd "wpa_supplicant -B" 40
    for ((i = 0; i < 100; i++)); do
        [[ "$(hostapd_ping)" == PONG ]] &&
            ip netns exec "$CAM" wpa_cli -p "$ORVA_ROOT/var/run/wpa_supplicant" -i wlan0 ping 2>/dev/null | grep -q PONG &&
            break
        sleep 0.2
    done
    root_procs >"$D/procs_before.txt"
    cat "$D/procs_before.txt"
    grep -q ' hostapd$' "$D/procs_before.txt" || fail "no hostapd of this root: $(cat "$D/procs_before.txt")"
    grep -q ' wpa_supplicant$' "$D/procs_before.txt" || fail "no wpa_supplicant of this root"
    kill -TERM "$MONITOR_PID"
    wait_for "$D/monitor.log" '^STATE ORVA_MAIN_FINISH' 20
    sleep 1
    left=$(root_procs)
    [[ -z "$left" ]] || fail "left 1 s after ORVA_MAIN_FINISH: $left"
    echo "nothing of the root left 1 s after ORVA_MAIN_FINISH"
    ;;
dhcps)
    # The access point's DHCP server with busybox's client and a client of
    # packet frames beside this script (where each reply was sent to), on the
    # onboarding set-up: station and fake supplicant up, dnsmasq on the
    # router, the cable out.
    NO_PHONE=1 onboard_camera
    router_dhcp
    cat >"$D/udhcpc.sh" <<SCRIPT
#!/bin/sh
[ "\$1" = bound ] && echo "ip=\$ip router=\$router dns=\$dns subnet=\$subnet serverid=\$serverid" >>"$D/udhcpc.out"
exit 0
SCRIPT
    chmod +x "$D/udhcpc.sh"
    timeout 20 ip netns exec "$PHONE" busybox udhcpc -i ph0 -s "$D/udhcpc.sh" -q -n -f -t 5 -T 1 >"$D/udhcpc.log" 2>&1 ||
        fail "udhcpc: $(cat "$D/udhcpc.log")"
    expect_eq "udhcpc lease" "$(cat "$D/udhcpc.out")" \
        "ip=192.168.191.100 router=192.168.191.1 dns=192.168.191.1 subnet=255.255.255.0 serverid=192.168.191.1"
    client() {
        timeout 30 ip netns exec "$PHONE" $PY "$HERE/dhcp_client.py" ph0 "$@"
    }
    A=02:00:00:00:0a:01
    mapfile -t R < <(client $A discover request:192.168.191.101:192.168.191.1 request:192.168.191.101:192.168.191.9)
    expect_eq "OFFER" "$(jf "${R[0]}" type yiaddr dst_mac dst_ip options lease)" \
        "2 192.168.191.101 $A 192.168.191.101 [54, 51, 6, 1, 3] 7200"
    expect_eq "ACK" "$(jf "${R[1]}" type yiaddr dst_mac options router dns netmask)" \
        "5 192.168.191.101 $A [54, 51, 6, 1, 3] 192.168.191.1 192.168.191.1 255.255.255.0"
    expect_eq "REQUEST naming another server" "$(jf "${R[2]}" type dst_mac dst_ip)" \
        "6 ff:ff:ff:ff:ff:ff 255.255.255.255"
    # The phone answers ARP for .102: it is skipped (and held back).
    ip -n "$PHONE" addr add 192.168.191.102/24 dev ph0
    mapfile -t R < <(client 02:00:00:00:0a:02 "discover:MSFT 98")
    expect_eq "OFFER to a MSFT 98 client" "$(jf "${R[0]}" type yiaddr dst_mac dst_ip)" \
        "2 192.168.191.103 ff:ff:ff:ff:ff:ff 255.255.255.255"
    grep -q '192.168.191.102 belongs to someone, reserving it for 3600 seconds' "$D/monitor.log" ||
        fail "no ARP conflict logged"
    client $A release:192.168.191.101:192.168.191.1 >/dev/null
    sleep 0.3
    mapfile -t R < <(client 02:00:00:00:0a:03 discover)
    expect_eq "the released address to the next client" "$(jf "${R[0]}" type yiaddr)" "2 192.168.191.101"
    ;;
onboard)
    # The phone scans and hands over the router without a token; the camera
    # joins it, marks onboarding finished and leaves the access point 20 s
    # later. A short press of the reset button ends provisioning first.
    onboard_camera
    "$TOOLS/orva-msg" send 40 000000003e000000
    "$TOOLS/orva-msg" send 40 010000003e000000
    wait_for "$D/msgs.log" '^33132 4 02000000$' 5
    scan=$(phone_api '{"method":"scanApList","params":{"onboarding":{"scan":{}}}}')
    got=$($PY -c '
import json, sys
d = json.loads(sys.argv[1])
s = d["result"]["onboarding"]["scan"]
print(d["error_code"], s["wpa3_supported"], " ".join("%s/%s/%s" % (a["ssid"], a["bssid"], a["rssi"]) for a in s["ap_list"]))
' "$scan") || fail "scan answer: $scan"
    expect_eq "scan" "$got" "0 false HomeNet/0a-1b-2c-3d-4e-02/4 Middle/0a-1b-2c-3d-4e-04/2 Weak/0a-1b-2c-3d-4e-01/1"
    sleep 0.3
    [[ $(grep -c '^33132 4 02000000$' "$D/msgs.log") == 2 ]] || fail "no 0x816c 2 on scan: $(cat "$D/msgs.log")"
    # Wrong parameters first.
    for bad in '"ssid":"'"$(printf 'a%.0s' {1..33})"'","bssid":"x","auth":0' \
        '"ssid":"HomeNet","bssid":"x","auth":3,"pwd_encrypted":0,"password":"1234567"' \
        '"ssid":"HomeNet","bssid":"x","auth":3,"pwd_encrypted":0,"password":"'"$(printf 'z%.0s' {1..64})"'"' \
        '"ssid":"HomeNet","bssid":"x","auth":0,"ipaddr":"192.168.1.5","gateway":"192.168.1.1"'; do
        a=$(phone_api '{"method":"connectAp","params":{"onboarding":{"connect":{'"$bad"'}}}}')
        expect_eq "bad connect {$bad}" "$(jf "$a" error_code)" -40209
    done
    router_dhcp
    echo "after ENABLE_NETWORK: WLAN_WPA_STATUS 9" >>"$EV"
    a=$(connect_encrypted password123)
    mac=$(ip -n "$CAM" link show br-wan | awk '/link\/ether/ {print $2}' | tr : -)
    expect_eq "connect" "$($PY -c 'import json,sys; d=json.loads(sys.argv[1]); c=d["result"]["onboarding"]["connect"]; print(d["error_code"], c["connect_time"], c["mac"], c["support_ap"])' "$a")" \
        "0 60000 $mac true"
    st=$(phone_api '{"method":"getConnectStatus","params":{"onboarding":{"get_connect_status":{}}}}')
    expect_eq "status while connecting" "$($PY -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["onboarding"]["get_connect_status"]["status"])' "$st")" 1
    # Connected: status 0 for the tick before onboarding is marked finished.
    wait_status 0 20
    wait_field /system/onboarding_status finished 1 5
    t_fin=$(date +%s%N)
    grep -q "^20486 2428 01000000000700" "$D/msgs.log" || fail "no prompt: $(cat "$D/msgs.log")"
    grep -a "^20486" "$D/msgs.log" | grep -q "$(printf /lib/audio/wlan_state_connecting.g711 | xxd -p | tr -d '\n')" ||
        fail "no connecting prompt"
    grep -q '^20491 4 00000000$' "$D/msgs.log" || fail "no 0x500b 0"
    ! grep -rq password123 "$D/monitor.log" "$ORVA_ROOT/tmp/.orva_devcmd.log" || fail "the key is in a log"
    # Finished: the onboarding methods need a token again.
    for m in 'getConnectStatus","params":{"onboarding":{"get_connect_status":{}}}' \
        'scanApList","params":{"onboarding":{"scan":{}}}' \
        'connectAp","params":{"onboarding":{"connect":{"ssid":"HomeNet","bssid":"x","auth":0}}}'; do
        a=$(phone_api '{"method":"'"$m"'}')
        expect_eq "after onboarding: $m" "$(jf "$a" error_code)" -40401
    done
    # On the router's network: the station's network and signal.
    printf 'rssi:-45\n' >"$ORVA_ROOT/proc/net/rtl8192eu/wlan0/rx_signal"
    ct=$(api '{"method":"do","params":{"network":{"get_connection_type":{}}}}')
    expect_eq "connection type on Wi-Fi" "$($PY -c 'import json,sys; r=json.loads(sys.argv[1])["result"]; print(r.get("link_type"), r.get("ssid"), r.get("rssiValue"), r.get("rssi"))' "$ct")" \
        "wifi HomeNet -45 4"
    # 20 s later the access point and its DHCP server are gone, with a new
    # 0x816c 2 (the scans and the reset button sent the earlier ones).
    ends=$(grep -c '^33132 4 02000000$' "$D/msgs.log")
    for ((i = 0; i < 300; i++)); do
        [[ "$(hostapd_ping)" == PONG ]] || break
        sleep 0.1
    done
    [[ "$(hostapd_ping)" != PONG ]] || fail "hostapd still answers"
    t_left=$((($(date +%s%N) - t_fin) / 1000000))
    echo "access point left ${t_left} ms after onboarding finished"
    ((t_left >= 19000 && t_left <= 24000)) || fail "the access point left after $t_left ms, not 20 s"
    wait_for "$D/msgs.log" '^20494 ' 5
    for ((i = 0; i < 50; i++)); do
        (($(grep -c '^33132 4 02000000$' "$D/msgs.log") > ends)) && break
        sleep 0.1
    done
    (($(grep -c '^33132 4 02000000$' "$D/msgs.log") > ends)) || fail "no 0x816c 2 on leaving the access point"
    # The router's DHCP server leased br-wan an address.
    wait_for "$D/dnsmasq.log" "DHCPACK\(rt0\) 10\.88\.0\.[0-9]+ $(echo "$mac" | tr - : | tr A-F a-f)" 20
    # A restart brings up the station alone.
    aps=$(CMDLOG | grep -c 'hostapd -B -P')
    sups=$(CMDLOG | grep -c 'wpa_supplicant -B')
    "$TOOLS/orva-msg" send 154 "" >/dev/null
    for ((i = 0; i < 400; i++)); do
        (($(grep -c '^STATE ORVA_START_DONE' "$D/monitor.log") >= 2)) && break
        sleep 0.1
    done
    (($(grep -c '^STATE ORVA_START_DONE' "$D/monitor.log") >= 2)) || fail "no second start"
    for ((i = 0; i < 200; i++)); do
        (($(CMDLOG | grep -c 'wpa_supplicant -B') > sups)) && break
        sleep 0.1
    done
    (($(CMDLOG | grep -c 'wpa_supplicant -B') > sups)) || fail "no station after the restart"
    sleep 2
    expect_eq "access points started" "$(CMDLOG | grep -c 'hostapd -B -P')" "$aps"
    ;;
onboard_keep_ap)
    # A Wi-Fi reset within the 20 s after onboarding keeps the access point.
    onboard_camera
    echo "after ENABLE_NETWORK: WLAN_WPA_STATUS 9" >>"$EV"
    connect_encrypted password123 >/dev/null
    wait_field /system/onboarding_status finished 1 20
    "$TOOLS/orva-msg" send 0x816b ""
    sleep 22
    expect_eq "hostapd ping after 22 s" "$(hostapd_ping)" PONG
    ;;
onboard_noanswer)
    # The router never answers: status -1 after about 31 s.
    onboard_camera
    connect_encrypted password123 >/dev/null
    t0=$(date +%s)
    wait_status -1 45
    t=$(($(date +%s) - t0))
    echo "status -1 after $t s"
    ((t >= 28 && t <= 40)) || fail "status -1 after $t s"
    ;;
onboard_fail)
    # A wrong key: -2 and the password prompt, the access point stays.
    onboard_camera
    echo "after ENABLE_NETWORK: pre-shared key may be incorrect" >>"$EV"
    a=$(connect_encrypted wrongpass1)
    expect_eq "connect" "$(jf "$a" error_code)" 0
    wait_status -2 20
    sleep 0.3
    grep -a "^20486" "$D/msgs.log" | grep -q "$(printf /lib/audio/wlan_state_password_err.g711 | xxd -p | tr -d '\n')" ||
        fail "no password prompt"
    expect_eq "finished" "$(field /system/onboarding_status finished)" 0
    expect_eq "hostapd" "$(hostapd_ping)" PONG
    ;;
wifi_actions)
    # The manager's actions for the phone application and telemetry.
    onboard_camera
    printf 'rssi:-45\n' >"$ORVA_ROOT/proc/net/rtl8192eu/wlan0/rx_signal"
    ct=$(api '{"method":"do","params":{"network":{"get_connection_type":{}}}}')
    expect_eq "connection type" "$($PY -c 'import json,sys; r=json.loads(sys.argv[1])["result"]; print(r.get("link_type"), r.get("rssiValue"), r.get("rssi"))' "$ct")" \
        "wifi -45 4"
    for a in get_cascade_status get_wireless_info switch_cascade_mode cascade_parent_bssid change_sta_connect_config \
        repeat_detection; do
        expect_eq "$a" "$(code_of '{"method":"do","params":{"wlan":{"'$a'":{}}}}')" -40106
    done
    expect_eq "short AP key" "$(code_of '{"method":"set","params":{"wlan":{"default_ap":{"key":"abc"}}}}')" -40209
    ap_pid=$(cat "$ORVA_ROOT/tmp/hostapd_pid")
    [[ -n "$ap_pid" ]] || fail "no hostapd pid"
    expect_eq "AP key" "$(code_of '{"method":"set","params":{"wlan":{"default_ap":{"key":"abcdefgh1"}}}}')" 0
    for ((i = 0; i < 50; i++)); do
        grep -q '^wpa=3$' "$ORVA_ROOT/tmp/hostapd.conf" 2>/dev/null && break
        sleep 0.2
    done
    grep -q '^wpa=3$' "$ORVA_ROOT/tmp/hostapd.conf" || fail "hostapd.conf: $(cat "$ORVA_ROOT/tmp/hostapd.conf")"
    grep -q '^wpa_pairwise=TKIP CCMP$' "$ORVA_ROOT/tmp/hostapd.conf" || fail "no TKIP CCMP"
    # The access point restarted with it: a new hostapd that answers.
    for ((i = 0; i < 100; i++)); do
        [[ -s "$ORVA_ROOT/tmp/hostapd_pid" && "$(cat "$ORVA_ROOT/tmp/hostapd_pid")" != "$ap_pid" &&
            "$(hostapd_ping)" == PONG ]] && break
        sleep 0.2
    done
    [[ "$(cat "$ORVA_ROOT/tmp/hostapd_pid" 2>/dev/null)" != "$ap_pid" ]] || fail "the access point did not restart"
    expect_eq "hostapd after the new key" "$(hostapd_ping)" PONG
    echo "hostapd $ap_pid restarted as $(cat "$ORVA_ROOT/tmp/hostapd_pid")"
    wait_for "$D/msgs.log" '^33132 4 02000000$' 5
    pw=$(api '{"method":"do","params":{"wlan":{"get_ap_pwd_status":{}}}}')
    expect_eq "pwd_status" "$($PY -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["pwd_status"])' "$pw")" 1
    # The cable in: only the link type.
    ip -n "$LAN" link set lan0 up
    wait_field /network/phy_status ether 1 10
    expect_eq "on ethernet" "$(api '{"method":"do","params":{"network":{"get_connection_type":{}}}}' | $PY -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["result"], sort_keys=True))')" \
        '{"link_type": "ethernet"}'
    # With the cable in, a short press of the reset button does nothing.
    n=$(grep -c '^33132 4 02000000$' "$D/msgs.log")
    "$TOOLS/orva-msg" send 40 000000003e000000
    "$TOOLS/orva-msg" send 40 010000003e000000
    sleep 0.5
    expect_eq "0x816c 2 with the cable in" "$(grep -c '^33132 4 02000000$' "$D/msgs.log")" "$n"
    # Telemetry: the driver's current channel and surveyed networks.
    printf 'cur_channel=6, cur_bwmode=0\n' >"$ORVA_ROOT/proc/net/rtl8192eu/wlan0/ap_info"
    printf 'index bssid ch\n1 a 6\n2 b 11\n3 c 1\n' >"$ORVA_ROOT/proc/net/rtl8192eu/wlan0/survey_info"
    wi=$(api '{"method":"do","params":{"telemetry":{"get_wifi_info":{}}}}')
    expect_eq "wifi info" "$($PY -c 'import json,sys; r=json.loads(sys.argv[1])["result"]; print(r.get("channel"), r.get("ap_num"))' "$wi")" "6 3"
    ;;
ap_check)
    ap_camera
    cp "$ORVA_ROOT/tmp/hostapd.conf" "$D/before.conf"
    expect_eq "short key" "$(code_of '{"method":"set","params":{"wlan":{"ap0":{"key":"abc12"}}}}')" -40209
    expect_eq "ssid newline" "$(code_of '{"method":"set","params":{"wlan":{"ap0":{"ssid":"Cam\nchannel=1"}}}}')" -40209
    expect_eq "good key" "$(code_of '{"method":"set","params":{"wlan":{"ap0":{"key":"another-pass"}}}}')" 0
    cmp -s "$D/before.conf" "$ORVA_ROOT/tmp/hostapd.conf" || fail "hostapd.conf changed"
    ;;
two_aps)
    # A second camera of its own root and namespace runs its own hostapd;
    # this camera's AP restarts (a Wi-Fi reset) never end it.
    ap_camera
    FIRST_ROOT="$ORVA_ROOT" FIRST_CAM="$CAM" FIRST_D="$D"
    first_pid=$(cat "$FIRST_ROOT/tmp/hostapd_pid")
    wifi_root 10-20-30-40-50-61 US
    CASE=two_aps_b
    wifi_netns
    wlan_defaults ap0.security=psk2 ap0.encryption=ccmp ap0.key=password123 ap0.channel=6 sta0.on_boot=off
    start_camera
    wait_cmd "hostapd -B -P" 40
    for ((i = 0; i < 100; i++)); do
        [[ -s "$ORVA_ROOT/tmp/hostapd_pid" ]] && break
        sleep 0.2
    done
    second_pid=$(cat "$ORVA_ROOT/tmp/hostapd_pid")
    grep -q 'rtw_country=1$' <(CMDLOG) || fail "US is country 1"
    "$TOOLS/orva-msg" send 33125 ""
    wait_for "$D/monitor.log" 'wlan reset\.' 10
    for ((i = 0; i < 150; i++)); do
        [[ -s "$ORVA_ROOT/tmp/hostapd_pid" && "$(cat "$ORVA_ROOT/tmp/hostapd_pid")" != "$second_pid" ]] && break
        sleep 0.2
    done
    [[ "$(cat "$ORVA_ROOT/tmp/hostapd_pid")" != "$second_pid" ]] || fail "the second camera's AP did not restart"
    kill -0 "$first_pid" 2>/dev/null || fail "the first camera's hostapd was ended"
    [[ "$(cat /proc/$first_pid/comm)" == hostapd ]] || fail "pid $first_pid is no hostapd"
    expect_eq "first camera still answers" "$(hostapd_ping "$FIRST_CAM" "$FIRST_ROOT")" PONG
    ;;
sta)
    wifi_root 10-20-30-40-50-60 US
    wifi_netns
    wlan_defaults ap0.on_boot=off sta0.ssid=HomeNet sta0.security=psk2 sta0.key=password123 sta0.connect_onboot=on
    start_camera
    wait_cmd "wpa_supplicant -B -Dwired -iwlan0 -P$ORVA_ROOT/tmp/supplicant_pid -C$ORVA_ROOT/var/run/wpa_supplicant -bbr-wan" 40
    W=(ip netns exec "$CAM" wpa_cli -p "$ORVA_ROOT/var/run/wpa_supplicant" -i wlan0)
    for ((i = 0; i < 100; i++)); do
        "${W[@]}" list_networks 2>/dev/null | grep -q '^1	HomeNet' && break
        sleep 0.2
    done
    nets=$("${W[@]}" list_networks | awk -F'\t' 'NR > 1 {print $1 ":" $2}' | tr '\n' ' ')
    expect_eq "networks" "$nets" "0:HomeNet 1:HomeNet "
    expect_eq "key_mgmt" "$("${W[@]}" get_network 0 key_mgmt)" "WPA-PSK"
    expect_eq "scan_ssid" "$("${W[@]}" get_network 1 scan_ssid)" "1"
    sleep 0.5
    ! grep -rq password123 "$D/monitor.log" "$ORVA_ROOT/tmp/.orva_devcmd.log" || fail "the key is in a log"
    grep -q 'SET_NETWORK 0 psk \*\*\*' "$D/monitor.log" || fail "no masked psk command in the log"
    # The station reports through the API while the supplicant runs.
    expect_eq "local API" "$(code_of '{"method":"get","params":{"wlan":{"name":"sta0"}}}')" 0
    ;;
events|switch)
    wifi_root 10-20-30-40-50-60 US
    wifi_netns
    fake_supplicant
    wlan_defaults ap0.on_boot=off sta0.ssid=HomeNet sta0.security=psk2 sta0.key=password123 sta0.connect_onboot=on
    EV="$ORVA_ROOT/tmp/fake_supplicant.events"
    FL="$ORVA_ROOT/tmp/fake_supplicant.log"
    : >"$EV"
    start_camera
    wait_for "$FL" 'CMD ENABLE_NETWORK 1' 40
    if [[ "$CASE" == events ]]; then
        echo "pre-shared key may be incorrect" >>"$EV"
        wait_field /wlan/diagnose error_code password_error 5
        # A later "scanning" does not replace the password error.
        echo "WLAN_WPA_STATUS 3" >>"$EV"
        echo "CTRL-EVENT-PRIVACY-MISMATCH" >>"$EV"
        sleep 0.6
        expect_eq "diagnose kept" "$(field /wlan/diagnose error_code)" password_error
        expect_eq "wlan down" "$(field /network/phy_status wlan)" 0
        FAKE_NOTE=1
        echo "WLAN_WPA_STATUS 9" >>"$EV"
        wait_field /network/phy_status wlan 1 5
        expect_eq "sta0 ssid" "$(field /wlan/sta0 ssid)" HomeNet
        expect_eq "sta0 bssid" "$(field /wlan/sta0 bssid)" 0A-1B-2C-3D-4E-01
        # A timed-out authentication: the reconnect commands in their order.
        : >"$D/mark"
        n=$(wc -l <"$FL")
        echo "wlan0: Authentication with 0a:1b:2c:3d:4e:01 timed out." >>"$EV"
        wait_field /network/phy_status wlan 0 5
        for ((i = 0; i < 30; i++)); do
            tail -n +$((n + 1)) "$FL" | grep -q 'CMD ENABLE_NETWORK 1' && break
            sleep 0.1
        done
        got=$(tail -n +$((n + 1)) "$FL" | grep '^CMD' | cut -d' ' -f2- | tr '\n' '|')
        expect_eq "reconnect" "$got" "DISABLE_NETWORK 0|AP_SCAN 1|SELECT_NETWORK 0|DISABLE_NETWORK 1|ENABLE_NETWORK 1|"
        ! grep -rq password123 "$D/monitor.log" "$ORVA_ROOT/tmp/.orva_devcmd.log" "$FL" || fail "the key is in a log"
    else
        echo "WLAN_WPA_STATUS 9" >>"$EV"
        wait_field /network/phy_status wlan 1 5
        sup=$(cat "$ORVA_ROOT/tmp/supplicant_pid")
        # Cable in: the station leaves.
        ip -n "$LAN" link set lan0 up
        wait_field /network/phy_status ether 1 10
        for ((i = 0; i < 100; i++)); do
            kill -0 "$sup" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$sup" 2>/dev/null && fail "the supplicant still runs with the cable in"
        wait_field /network/phy_status wlan 0 5
        wait_field /system/onboarding_status eth_plugged 1 5
        # Cable out: the station is back.
        ip -n "$LAN" link set lan0 down
        wait_field /network/phy_status ether 0 10
        for ((i = 0; i < 200; i++)); do
            [[ -s "$ORVA_ROOT/tmp/supplicant_pid" && "$(cat "$ORVA_ROOT/tmp/supplicant_pid")" != "$sup" ]] && break
            sleep 0.1
        done
        [[ -s "$ORVA_ROOT/tmp/supplicant_pid" ]] || fail "no supplicant after the cable went out"
        wait_for "$FL" "START" 5
        [[ "$(grep -c 'CMD ENABLE_NETWORK 1' "$FL")" -ge 2 ]] || fail "the station did not connect again"
    fi
    ;;
default_mac)
    wifi_root
    wifi_netns
    fake_supplicant
    wlan_defaults ap0.on_boot=off sta0.ssid=HomeNet sta0.security=psk2 sta0.key=password123 sta0.connect_onboot=on
    EV="$ORVA_ROOT/tmp/fake_supplicant.events"
    : >"$EV"
    start_camera
    wait_for "$ORVA_ROOT/tmp/fake_supplicant.log" 'CMD ENABLE_NETWORK 1' 40
    echo "WLAN_WPA_STATUS 9" >>"$EV"
    wait_field /network/phy_status wlan 1 5
    sup=$(cat "$ORVA_ROOT/tmp/supplicant_pid")
    ip -n "$LAN" link set lan0 up
    wait_field /network/phy_status ether 1 10
    wait_for "$D/monitor.log" 'MAC is default, do not switch to ethernet' 10
    sleep 1
    kill -0 "$sup" 2>/dev/null || fail "the supplicant was stopped on the default MAC"
    expect_eq "eth_plugged" "$(field /system/onboarding_status eth_plugged)" 0
    ;;
diag_missing|diag_error)
    wifi_root 10-20-30-40-50-60 US
    wifi_netns
    fake_supplicant
    wlan_defaults ap0.on_boot=off sta0.ssid=HomeNet sta0.security=psk2 sta0.key=password123 sta0.connect_onboot=on
    if [[ "$CASE" == diag_error ]]; then ssid=SG9tZU5ldA==; else ssid=T2ZmaWNl; fi
    cat >"$ORVA_ROOT/etc/fake_scan.txt" <<SCAN
wlan0     Scan completed :
          Cell 01 - Address: 0a:1b:2c:3d:4e:01
                    ESSID:"$ssid"
                    Channel 6)
                    Encryption key:on
                    IE: IEEE 802.11i/WPA2 Version 1
                        Pairwise Ciphers (1) : CCMP
                        Authentication Suites (1) : PSK
                    Quality=70/100  Signal level=60/100
SCAN
    : >"$ORVA_ROOT/tmp/fake_supplicant.events"
    start_camera
    wait_for "$ORVA_ROOT/tmp/fake_supplicant.log" 'CMD ENABLE_NETWORK 1' 40
    # The supplicant stays at "scanning".
    echo "WLAN_WPA_STATUS 3" >>"$ORVA_ROOT/tmp/fake_supplicant.events"
    start=$(date +%s)
    want=ap_not_find
    [[ "$CASE" == diag_error ]] && want=connect_error
    wait_field /wlan/diagnose error_code "$want" 75
    took=$(($(date +%s) - start))
    # The camera starts its 50 s before this script sees the supplicant
    # enabled, and whole seconds round: 48 is the least a correct run shows.
    ((took >= 48)) || fail "diagnose after ${took} s"
    grep -q 'wlan0 scan done' "$ORVA_ROOT/tmp/iwlist.calls" || fail "no scan on wlan0"
    ;;
restart)
    wifi_root 10-20-30-40-50-60 US
    wifi_netns
    fake_supplicant
    wlan_defaults ap0.on_boot=off sta0.ssid=HomeNet sta0.security=psk2 sta0.key=password123 sta0.connect_onboot=on
    : >"$ORVA_ROOT/tmp/fake_supplicant.events"
    listen "$D/msgs.log" 0x8171
    start_camera
    wait_for "$ORVA_ROOT/tmp/fake_supplicant.log" 'CMD ENABLE_NETWORK 1' 40
    sup=$(cat "$ORVA_ROOT/tmp/supplicant_pid")
    "$TOOLS/orva-msg" send 71 2c01000001000000
    wait_cmd "rmmod 8192eu" 20
    wait_for "$D/monitor.log" 'wlan reboot done' 60
    [[ "$(cat "$ORVA_ROOT/tmp/supplicant_pid")" != "$sup" ]] || fail "the supplicant was not restarted"
    grep -q '^8192eu ' "$ORVA_ROOT/proc/modules" || fail "module not loaded again"
    # A Wi-Fi reset forgets the network.
    "$TOOLS/orva-msg" send 0x816b ""
    wait_field /wlan/sta0 connect_onboot off 10
    expect_eq "ssid" "$(field /wlan/sta0 ssid)" ""
    wait_for "$D/msgs.log" '^33137 0$' 5
    ;;
no_wlan0)
    wifi_root 10-20-30-40-50-60 US
    wifi_netns no_wlan0
    wlan_defaults ap0.on_boot=off sta0.ssid=HomeNet sta0.security=psk2 sta0.key=password123 sta0.connect_onboot=on
    start_camera
    wait_http ip netns exec "$CAM" || fail "no HTTP listener"
    # The local API answers while the station tries.
    sleep 2
    expect_eq "API meanwhile" "$(code_of '{"method":"get","params":{"wlan":{"name":"sta0"}}}')" 0
    wait_for "$D/monitor.log" 'station start given up after 3 rounds' 90
    [[ "$(grep -c 'driver is not ready' "$D/monitor.log")" -ge 9 ]] || fail "no wait for wlan0"
    expect_eq "API after" "$(code_of '{"method":"get","params":{"wlan":{"name":"sta0"}}}')" 0
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
echo "PASS $CASE"
