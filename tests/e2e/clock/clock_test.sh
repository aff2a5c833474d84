#!/usr/bin/env bash
# Keeping the camera's clock, with the real camera in a namespace whose
# "eth0" is a veth to a LAN namespace ("lan0", 10.77.0.1/24): chronyd -x
# (never touches the host's clock; its files in the test's directory; the
# binary scripts/test.sh unpacked from Debian's package into the build
# folder, as the package itself would replace the host's time daemon), a
# small SNTP server for replies the camera refuses, tcpdump read back with
# tshark, and a python TLS stand-in of the time service. Every time server
# of the camera's table is an address of the LAN namespace. One case a run:
#   clock_test.sh sntp|refused|backoff|dates|fixtime|https
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
export ORVA_DEBUG_LEVEL=1
CASE="$1"
HOST_NAME=ntp.orva-cloud.invalid

new_root
netns_setup "clk$CASE"
D="$E2E_ROOT"
HOST_YEAR_BEFORE=$(date -u +%Y)

expect_eq() {
    [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

api() {
    ip netns exec "$CAM" $PY "$HERE/../network/api.py" "$@"
}

field() {
    $PY -c '
import json, sys
v = json.loads(sys.stdin.read())
for k in sys.argv[1].split("."):
    v = v.get(k) if isinstance(v, dict) else None
print("" if v is None else v)' "$1"
}

clock_status() {
    api '{"method":"get","params":{"system":{"name":"clock_status"}}}'
}

camera_secs() {
    clock_status | field result.system.clock_status.seconds_from_1970
}

do_system() {
    api "{\"method\":\"do\",\"params\":{\"system\":$1}}" | field error_code
}

# The camera's clock file ("hardware clock"): wall time SECS.
set_clock_file() {
    local secs="$1"
    local now_ns
    now_ns=$(date +%s%N)
    printf 'offset_ns=%s\n' "$((secs * 1000000000 - now_ns))" >"$ORVA_ROOT/tmp/.orva_clock"
}

# System settings of the root: NTP server, and every fixed server of the
# table at ADDR; the camera's static address 10.77.0.2.
prepare_root() {
    local addr="${1:-10.77.0.1}"
    $PY - "$ORVA_ROOT" "$addr" <<'PYEOF'
import json, sys
root, addr = sys.argv[1], sys.argv[2]
p = root + "/etc/time_services.json"
d = json.load(open(p))
d["sntp_servers"] = [addr] * 9
json.dump(d, open(p, "w"), indent=4)
p = root + "/etc/default/system/system.json"
d = json.load(open(p))
d["ntp"]["server"] = addr
json.dump(d, open(p, "w"), indent=4)
p = root + "/etc/default/protocol/protocol.json"
d = json.load(open(p))
d["wan"].update(wan_type="static", proto="static")
d["static"].update(ipaddr="10.77.0.2", netmask="255.255.255.0", gateway="10.77.0.1", pri_dns="10.77.0.1",
                   snd_dns="0.0.0.0")
json.dump(d, open(p, "w"), indent=4)
PYEOF
}

start_camera() {
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    wait_http ip netns exec "$CAM" || fail "no HTTP listener"
}

listen_cal() {
    "$TOOLS/orva-msg" listen 0x5005 >"$D/cal.log" 2>&1 &
    PIDS+=("$!")
}

# cal_count RESULT SOURCE: 0x5005 messages seen with that payload.
cal_count() {
    local hex
    hex=$(printf '%02x000000%02x000000' "$1" "$2")
    grep -c " 8 $hex\$" "$D/cal.log" || true
}

wait_cal() {
    local i
    for ((i = 0; i < ${3:-10} * 10; i++)); do
        (($(cal_count "$1" "$2") > 0)) && return 0
        sleep 0.1
    done
    fail "no 0x5005 {$1, $2}: $(cat "$D/cal.log")"
}

capture_ntp() {
    in_ns "$LAN" "$D/tcpdump.log" tcpdump -i lan0 -n -U -w "$D/ntp.pcap" udp port 123
    wait_for "$D/tcpdump.log" 'listening on' 5
}

# Requests to UDP 123 seen: "time src dst length first-byte".
ntp_requests() {
    tshark -r "$D/ntp.pcap" -Y 'udp.dstport == 123' -T fields -E separator=' ' -e frame.time_relative \
        -e ip.src -e ip.dst -e udp.length -e ntp.flags 2>/dev/null
}

host_clock_untouched() {
    # chronyd ran with -x and the camera sets only its own offset.
    expect_eq "host year" "$(date -u +%Y)" "$HOST_YEAR_BEFORE"
    [[ ! -f "$D/chronyd.log" ]] || grep -q 'Disabled control of system clock' "$D/chronyd.log" ||
        fail "chronyd may control the clock"
    pgrep -x chronyd >/dev/null && ! ip netns identify "$(pgrep -x chronyd | head -1)" | grep -q "$LAN" &&
        fail "a chronyd outside the LAN namespace"
    return 0
}

chronyd_path() {
    local p="${ORVA_BUILD_DIR:-}/deb/chrony/usr/sbin/chronyd"
    [[ -x "$p" ]] || p="$(command -v chronyd 2>/dev/null)" ||
        fail "no chronyd: scripts/test.sh unpacks it into ${ORVA_BUILD_DIR:-the build folder}/deb/chrony"
    echo "$p"
}

start_chronyd() {
    local chronyd
    chronyd="$(chronyd_path)" || exit 1
    # No command socket: it would be made under the host's /run.
    cat >"$D/chrony.conf" <<EOF
local stratum 1
allow 10.77.0.0/24
bindaddress 10.77.0.1
cmdport 0
bindcmdaddress /
pidfile $D/chronyd.pid
driftfile $D/chrony.drift
EOF
    in_ns "$LAN" "$D/chronyd.log" "$chronyd" -x -d -u root -f "$D/chrony.conf"
    local i
    for ((i = 0; i < 50; i++)); do
        ip netns exec "$LAN" ss -uln | grep -q '10.77.0.1:123' && return 0
        sleep 0.1
    done
    fail "chronyd does not listen: $(cat "$D/chronyd.log")"
}

case "$CASE" in
sntp)
    prepare_root
    set_clock_file 978307200   # 2001-01-01
    set_camera_zone UTC+01:00
    start_chronyd
    capture_ntp
    listen_cal
    start_camera
    wait_for "$D/monitor.log" 'link_status change to :1' 20
    link_up=$(date +%s.%N)
    wait_cal 0 1 12
    synced=$(date +%s.%N)
    for ((i = 0; i < 30; i++)); do
        r=$(ntp_requests)
        [[ -n "$r" ]] && break
        sleep 0.1
    done
    first=$(head -1 <<<"$r")
    read -r _ src dst len flags <<<"$first"
    expect_eq "request to" "$src>$dst" "10.77.0.2>10.77.0.1"
    expect_eq "UDP length (8 + 48)" "$len" 56
    expect_eq "first byte" "$flags" 0x1b
    awk -v a="$link_up" -v b="$synced" 'BEGIN { exit !(b - a < 10) }' || fail "synchronised $(awk -v a="$link_up" -v b="$synced" 'BEGIN{print b-a}') s after link-up"
    # The host's clock before and after the query: on a loaded machine the
    # query itself takes seconds.
    h0=$(date +%s)
    s=$(clock_status)
    host=$(date +%s)
    secs=$(field result.system.clock_status.seconds_from_1970 <<<"$s")
    ((secs >= h0 - 1 && secs <= host + 1)) || fail "camera clock $secs, host $h0 .. $host"
    # The local time in the camera's zone (UTC+1).
    lt=$(field result.system.clock_status.local_time <<<"$s")
    [[ "$lt" == "$(date -u -d "@$((secs + 3600))" '+%Y-%m-%d %H:%M:%S')" ||
        "$lt" == "$(date -u -d "@$((secs + 3601))" '+%Y-%m-%d %H:%M:%S')" ]] || fail "local_time '$lt' for $secs"
    echo "local_time $lt seconds_from_1970 $secs host $host"
    host_clock_untouched
    n=$(ntp_requests | grep -c '' || true)
    # The next query is a day away.
    sleep 30
    expect_eq "requests after 30 s more" "$(ntp_requests | grep -c '' || true)" "$n"
    expect_eq "SNTP calibrations" "$(cal_count 0 1)" 1
    ;;
refused)
    prepare_root
    ip -n "$LAN" addr add 10.77.0.3/24 dev lan0
    set_clock_file 978307200
    in_ns "$LAN" "$D/sntpd.log" $PY "$HERE/sntp_server.py" 10.77.0.1 10.77.0.3 "$D/sntp_requests.log" \
        v4 li3 zero other good:1893456000
    wait_for "$D/sntp_requests.log" ready 5
    listen_cal
    start_camera
    wait_cal 0 1 40
    r=$(grep -v ready "$D/sntp_requests.log")
    echo "$r"
    expect_eq "behaviours" "$(awk '{print $5}' <<<"$r" | head -5 | tr '\n' ' ')" "v4 li3 zero other good:1893456000 "
    # Each refused reply is retried after the 3 s countdown (the action
    # follows one tick after it ends).
    gaps=$(awk 'NR > 1 && NR <= 5 { printf "%.0f ", $1 - t } { t = $1 }' <<<"$r")
    for g in $gaps; do ((g >= 3 && g <= 5)) || fail "retry gaps $gaps"; done
    echo "retry gaps: $gaps"
    secs=$(camera_secs)
    ((secs >= 1893456000 && secs < 1893456000 + 10)) || fail "camera clock $secs, not 2030"
    expect_eq "SNTP calibrations" "$(cal_count 0 1)" 1
    host_clock_untouched
    ;;
backoff)
    prepare_root
    set_clock_file 978307200
    capture_ntp
    start_camera
    wait_for "$D/monitor.log" 'link_status change to :1' 20
    # Back to NTP from manual: one attempt at once, then the back-off.
    set_mode() { api "{\"method\":\"set\",\"params\":{\"system\":{\"basic\":{\"timing_mode\":\"$1\",\"timezone\":\"UTC+00:00\",\"zone_id\":\"Europe/London\"}}}}" | field error_code; }
    expect_eq "manual" "$(set_mode manual)" 0
    sleep 1
    n0=$(ntp_requests | grep -c '' || true)
    expect_eq "ntp" "$(set_mode ntp)" 0
    # Six attempts after the switch, on the camera's back-off (4 + 7 + 13 +
    # 25 + 25 = 74 s), with a margin for a loaded machine.
    for ((i = 0; i < 104; i++)); do
        (($(ntp_requests | grep -c '' || true) >= n0 + 6)) && break
        sleep 1
    done
    t=$(ntp_requests | awk -v n="$n0" 'NR > n && NR <= n + 6 {print $1}')
    gaps=$(awk 'NR > 1 { printf "%.1f ", $1 - p } { p = $1 }' <<<"$t")
    echo "gaps between attempts: $gaps"
    # The first wait is 3 ticks of the running 1 s timer plus the part of a
    # second until its next tick (4 s from a fresh start); then 7, 13, 25, 25.
    awk -v g="$gaps" 'BEGIN { n = split(g, a, " "); split("4 7 13 25 25", w, " ");
        if (n < 5 || a[1] < 2.9 || a[1] > 4.1) exit 1;
        for (i = 2; i <= 5; i++) if (a[i] < w[i] - 0.3 || a[i] > w[i] + 0.3) exit 1 }' ||
        fail "gaps $gaps, not 4 7 13 25 25"
    # Manual timing: nothing more is sent.
    expect_eq "manual" "$(set_mode manual)" 0
    n=$(ntp_requests | grep -c '' || true)
    sleep 30
    expect_eq "requests in manual mode" "$(ntp_requests | grep -c '' || true)" "$n"
    ;;
dates)
    prepare_root 10.77.0.9   # no time server answers
    listen_cal
    start_camera
    # A plausible clock at init.
    wait_cal 0 6 5
    expect_eq "no parameters" "$(do_system '{"set_date":null}')" -60102
    # Once at boot, before any set_date.
    now=$(camera_secs)
    h0=$(date +%s)
    expect_eq "boot_set_date" "$(do_system "{\"boot_set_date\":{\"seconds_from_1970\":$((now + 1000))}}")" 0
    wait_cal 0 7 5
    secs=$(camera_secs)
    # Set to now + 1000, then it runs on for as long as the calls took here.
    h1=$(date +%s)
    ((secs >= now + 1000 && secs <= now + 1000 + h1 - h0 + 2)) ||
        fail "boot_set_date: clock $secs, wanted $((now + 1000)) and $((h1 - h0)) s on"
    expect_eq "boot_set_date again" "$(do_system "{\"boot_set_date\":{\"seconds_from_1970\":$((now + 5000))}}")" 0
    secs=$(camera_secs)
    ((secs < now + 1010)) || fail "a second boot_set_date set the clock to $secs"
    expect_eq "boot calibrations" "$(cal_count 0 7)" 1
    # set_date, each sent at the start of a camera second.
    out=$(ip netns exec "$CAM" $PY "$HERE/set_date.py" "$ORVA_ROOT/tmp/.orva_clock" 4 6 none 946655999 946656000)
    echo "$out"
    expect_eq "set_date answers" "$(awk '{print $2}' <<<"$out" | tr '\n' ' ')" "0 0 -40205 -60105 0 "
    wait_cal 0 4 5
    expect_eq "{2, 4}" "$(cal_count 2 4)" 1
    # 4 s off left the clock, 6 s off set it: the clock is then 2000-01-01.
    expect_eq "{0, 4}" "$(cal_count 0 4)" 2
    secs=$(camera_secs)
    ((secs >= 946656000 && secs <= 946656003)) || fail "clock $secs after set_date 946656000"
    ;;
fixtime)
    prepare_root 10.77.0.9
    set_clock_file 86400
    touch -d '2024-05-01 00:00:00 UTC' "$ORVA_ROOT/etc/init.d/luci_fixtime"
    listen_cal
    start_camera
    wait_cal 0 5 5
    secs=$(camera_secs)
    ((secs >= 1714521600 && secs < 1714521600 + 30)) || fail "clock $secs, not 2024-05-01"
    expect_eq "{0, 6}" "$(cal_count 0 6)" 0
    ;;
https)
    prepare_root 10.77.0.9
    $PY "$HERE/certs.py" "$D" "$HOST_NAME"
    mkdir -p "$ORVA_ROOT/www/cert"
    cp "$D/ca.crt" "$ORVA_ROOT/www/cert/cloud.crt"
    echo "10.77.0.1 $HOST_NAME" >>"$ORVA_ROOT/etc/hosts"
    $PY - "$ORVA_ROOT/etc/default/system/system.json" <<'PYEOF'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["sys"]["dev_alias"] = "Front%20door%20%C3%A9"
json.dump(d, open(p, "w"), indent=4)
PYEOF
    listen_cal
    start_camera
    alias=$(api '{"method":"get","params":{"system":{"name":"sys"}}}' | field result.system.sys.dev_alias)
    [[ "$alias" == "Front door é" || "$alias" == "Front%20door%20%C3%A9" ]] || fail "alias '$alias'"
    # serve MODE CERT: the stand-in (anew).
    serve() {
        [[ -n "${HTTPS_PID:-}" ]] && { kill "$HTTPS_PID" 2>/dev/null || true; wait "$HTTPS_PID" 2>/dev/null || true; }
        : >"$D/https.log"
        in_ns "$LAN" "$D/https_server.log" $PY "$HERE/https_server.py" 10.77.0.1 "$D/$2.crt" "$D/$2.key" \
            "$D/https.log" "$1" "$ORVA_ROOT/tmp/.orva_clock"
        HTTPS_PID=$BG_PID
        wait_for "$D/https.log" ready 5
    }
    start_query() { "$TOOLS/orva-msg" send 0x5005 0100000001000000; }
    stop_query() { "$TOOLS/orva-msg" send 0x5005 0000000004000000; }

    serve answer:400 valid
    before=$(camera_secs)
    start_query
    wait_cal 0 2 15
    req=$(grep -m1 '^[0-9.]* request ' "$D/https.log" | cut -d' ' -f3- | $PY -c 'import json,sys; print(json.loads(sys.stdin.read()), end="")')
    line=$(head -1 <<<"$req" | tr -d '\r')
    echo "$line"
    [[ "$line" =~ ^GET\ /getNtpTime\?deviceId=[^\&]*\&mac=([0-9A-F]{2}-){5}[0-9A-F]{2}\&deviceName=[^\&]*\&alias=Front%20door%20%C3%A9\&model=[^\&]*\&hwVer=[^\&]*\&fwId=[0-9a-fA-F]{32}\&fwVer=[^\&\ ]*\ HTTP/1.1$ ]] ||
        fail "request line '$line'"
    grep -q $'^User-Agent: device/IPC\r$' <<<"$req" || fail "no User-Agent: $req"
    grep -q $'^HOST: '"$HOST_NAME"$'\r$' <<<"$req" || fail "no HOST: $req"
    after=$(camera_secs)
    ((after - before >= 398 && after - before <= 410)) || fail "clock moved by $((after - before)) s, not 400"
    stop_query

    # An expired certificate of the right CA is accepted.
    serve answer:0 expired
    start_query
    wait_for "$D/https.log" ' request ' 15
    wait_for "$D/https.log" ' answered ' 5
    stop_query

    # A certificate of another CA is refused: no request reaches the server.
    serve answer:0 other
    start_query
    wait_for "$D/https.log" ' conn' 15
    sleep 2
    grep -q ' request ' "$D/https.log" && fail "request sent to a server of another CA"
    stop_query

    # {0, 1} while connected closes the connection and ends the queries.
    serve hold valid
    start_query
    wait_for "$D/https.log" ' request ' 15
    "$TOOLS/orva-msg" send 0x5005 0000000001000000
    wait_for "$D/https.log" ' closed' 5
    n=$(grep -c ' conn' "$D/https.log")
    sleep 15
    expect_eq "connections after the stop" "$(grep -c ' conn' "$D/https.log")" "$n"
    expect_eq "{0, 2}" "$(cal_count 0 2)" 1
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
echo "PASS $CASE"
