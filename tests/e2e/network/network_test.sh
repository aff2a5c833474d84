#!/usr/bin/env bash
# The wired network of the real camera: a camera namespace whose "eth0" is a
# veth to a LAN namespace ("lan0", 10.77.0.1/24) with real peers there
# (busybox udhcpd, dnsmasq, tcpdump read back with tshark). Requests go
# through the reference client as root. One case per run:
#   network_test.sh static|dhcp|cable|hostname|decline|errors|hostsafe
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
# The module's trace lines go to the camera's log, for the waits below.
export ORVA_DEBUG_LEVEL=1
CASE="$1"

new_root
netns_setup "$CASE"
D="$E2E_ROOT"
MAC=02:4f:52:56:41:01

expect_eq() {
    [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

# settings KEY=VALUE...: edits the default protocol settings of the root
# ("static.ipaddr=10.77.0.2", "wan.wan_type=static", ...).
settings() {
    $PY - "$ORVA_ROOT/etc/default/protocol/protocol.json" "$@" <<'PYEOF'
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

static_settings() {
    settings wan.wan_type=static wan.proto=static static.ipaddr=10.77.0.2 static.netmask=255.255.255.0 \
        static.gateway="${1:-10.77.0.1}" static.pri_dns=10.77.0.1 static.snd_dns=0.0.0.0
}

api() {
    ip netns exec "$CAM" $PY "$HERE/api.py" "$@"
}

# jq-like: field PATH of the JSON text on stdin ("result.network.wan.link_status").
field() {
    $PY -c '
import json, sys
v = json.loads(sys.stdin.read())
for k in sys.argv[1].split("."):
    v = v.get(k) if isinstance(v, dict) else None
print("" if v is None else v)' "$1"
}

wan() {
    api '{"method":"get","params":{"network":{"name":"wan"}}}'
}

code_of() {
    api "$1" | field error_code
}

# The stored wan_status through the console (no login).
wan_status_field() {
    "$TOOLS/orva-cli" call ds config.print /network/wan_status | tr -d ' \t\n' |
        grep -oE "\"$1\":\"[^\"]*\"" | cut -d'"' -f4
}

# wait_wan FIELD VALUE SECONDS
wait_wan() {
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        [[ "$(wan_status_field "$1")" == "$2" ]] && return 0
        sleep 0.1
    done
    fail "wan_status $1 is '$(wan_status_field "$1")', not '$2' after $3 s"
}

start_camera() {
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    wait_http ip netns exec "$CAM" || fail "no HTTP listener"
}

capture() {
    in_ns "$LAN" "$D/tcpdump.log" tcpdump -i lan0 -n -U -w "$D/cap.pcap" udp port 67 or udp port 68 or arp
    TCPDUMP_PID=$BG_PID
    wait_for "$D/tcpdump.log" 'listening on' 5
}

# DHCP frames of the capture: time, source, destination, message type,
# then the requested fields.
frames() {
    tshark -r "$D/cap.pcap" -Y dhcp -T fields -E separator=' ' -e frame.time_relative -e ip.src -e ip.dst \
        -e dhcp.option.dhcp "$@" 2>/dev/null
}

udhcpd_start() {
    local lease="${1:-600}"
    cat >"$D/udhcpd.conf" <<EOF
start 10.77.0.50
end 10.77.0.60
interface lan0
lease_file $D/udhcpd.leases
pidfile $D/udhcpd.pid
max_leases 10
option subnet 255.255.255.0
option router 10.77.0.1
option dns 10.77.0.1
option lease $lease
EOF
    touch "$D/udhcpd.leases"
    in_ns "$LAN" "$D/udhcpd.log" busybox udhcpd -f "$D/udhcpd.conf"
    UDHCPD_PID=$BG_PID
}

# listen LOG IDS...: orva-msg on the camera's bus.
listen() {
    local log="$1"; shift
    "$TOOLS/orva-msg" listen "$@" >"$log" 2>&1 &
    PIDS+=("$!")
}

# Control words of the 0x5002 messages seen: "start" or "stop:CODE".
ctrl_words() {
    awk '{print $3}' "$1" | while read -r hex; do
        ctrl=${hex:8:2} code=$((16#${hex:24:2}))
        if [[ "$ctrl" == 01 ]]; then echo start; else echo "stop:$code"; fi
    done | tr '\n' ' '
}

case "$CASE" in
static)
    static_settings
    start_camera
    wait_wan link_status 1 10
    out=$(ip -n "$CAM" -4 addr show br-wan)
    grep -q 'inet 10.77.0.2/24' <<<"$out" || fail "br-wan address: $out"
    ip -n "$CAM" link show eth0 | grep -q 'master br-wan' || fail "eth0 is not in br-wan"
    expect_eq "default route" "$(ip -n "$CAM" route show default)" "default via 10.77.0.1 dev br-wan "
    expect_eq "resolver" "$(cat "$ORVA_ROOT/tmp/resolv.conf")" $'nameserver 10.77.0.1\nnameserver 8.8.8.8\nnameserver 8.8.4.4'
    w=$(wan)
    expect_eq "link_status" "$(field result.network.wan.link_status <<<"$w")" 1
    expect_eq "proto" "$(field result.network.wan.proto <<<"$w")" static
    expect_eq "mac" "$(field result.network.wan.mac <<<"$w")" 02-4f-52-56-41-01
    expect_eq "wan_type" "$(field result.network.wan.wan_type <<<"$w")" static
    ip netns exec "$LAN" curl -s -m 3 -o /dev/null http://10.77.0.2/ || fail "camera does not answer on the LAN"
    # A gateway outside the subnet gets a host route first.
    r=$(api '{"method":"do","params":{"protocol":{"set_network_interfaces":{"proto":"static","ipaddr":"10.77.0.2","netmask":"255.255.255.0","gateway":"10.88.0.1","pri_dns":"10.77.0.1"}}}}')
    expect_eq "set static" "$(field error_code <<<"$r")" 0
    for ((i = 0; i < 50; i++)); do
        ip -n "$CAM" route | grep -q '^10.88.0.1 dev br-wan' && break
        sleep 0.1
    done
    routes=$(ip -n "$CAM" route)
    grep -q '^10.88.0.1 dev br-wan' <<<"$routes" || fail "no host route: $routes"
    grep -q '^default via 10.88.0.1 dev br-wan' <<<"$routes" || fail "no default route via 10.88.0.1: $routes"
    grep -q 'via 10.77.0.1' <<<"$routes" && fail "old default route kept: $routes"
    ;;
dhcp)
    udhcpd_start 20
    capture
    listen "$D/status.log" 0x5001
    start_camera
    wait_wan link_status 1 20
    ip=$(wan_status_field ipaddr)
    [[ "$ip" =~ ^10\.77\.0\.(5[0-9]|60)$ ]] || fail "wan_status address $ip"
    ip -n "$CAM" -4 addr show br-wan | grep -q "inet $ip/24" || fail "$ip not on br-wan"
    expect_eq "route" "$(ip -n "$CAM" route show default)" "default via 10.77.0.1 dev br-wan "
    expect_eq "resolver" "$(head -1 "$ORVA_ROOT/tmp/resolv.conf")" "nameserver 10.77.0.1"
    stat_ip=$("$TOOLS/orva-cli" call ds config.print /protocol/static | tr -d ' \t\n' | grep -oE '"ipaddr":"[^"]*"' | cut -d'"' -f4)
    expect_eq "lease copied to /protocol/static" "$stat_ip" "$ip"
    leases=$(grep -c '' "$D/status.log")
    # The DISCOVER: options 53, 57, 61, 60, 55 and END, short, no hostname.
    d=$(tshark -r "$D/cap.pcap" -Y 'dhcp.option.dhcp == 1' -T fields -E separator='|' -e dhcp.option.type \
        -e frame.len -e dhcp.option.dhcp_max_message_size -e dhcp.option.vendor_class_id \
        -e dhcp.option.request_list_item -e dhcp.hw.mac_addr -e dhcp.option.value 2>/dev/null | head -1)
    [[ -n "$d" ]] || fail "no DISCOVER captured"
    IFS='|' read -r types len maxsize vendor reqs chaddr values <<<"$d"
    # (tshark lists the END option's type as 0; its tree names it.)
    expect_eq "DISCOVER options" "${types%,*}" "53,57,61,60,55"
    expect_eq "last option" "$(tshark -r "$D/cap.pcap" -Y 'dhcp.option.dhcp == 1' -V 2>/dev/null |
        grep -E 'Option: \(' | tail -1 | head -1 | xargs)" "Option: (255) End"
    ((len - 42 < 300)) || fail "DISCOVER of $((len - 42)) bytes"
    expect_eq "max size bytes 04 00" "$maxsize" 1024
    expect_eq "vendor class" "$vendor" "MSFT 5.0"
    expect_eq "request list" "$reqs" "1,3,6,15,43,44,46,47,33,121,249"
    expect_eq "chaddr" "${chaddr%%,*}" "$MAC"
    IFS=, read -r _ v57 v61 _ <<<"$values"
    expect_eq "option 57 bytes" "$v57" 0400
    expect_eq "option 61 bytes" "$v61" 01024f52564101
    # Renewal at T1 (10 s of 20): a unicast REQUEST to the server, no new
    # status message.
    sleep 11.5
    r=$(frames | awk '$4 == 3 && $3 == "10.77.0.1"')
    [[ -n "$r" ]] || fail "no unicast renewal: $(frames)"
    expect_eq "status messages after renewal" "$(grep -c '' "$D/status.log")" "$leases"
    expect_eq "still bound" "$(wan_status_field link_status)" 1
    ;;
cable)
    udhcpd_start 600
    listen "$D/ctrl.log" 0x5002
    listen "$D/diag.log" 150
    start_camera
    wait_wan link_status 1 20
    ip=$(wan_status_field ipaddr)
    : >"$D/ctrl.log"
    # Out for 2 s: a new start, no stop.
    ip -n "$LAN" link set lan0 down
    sleep 2
    ip -n "$LAN" link set lan0 up
    wait_wan link_status 1 6
    sleep 0.5
    expect_eq "short pull" "$(ctrl_words "$D/ctrl.log")" "start "
    [[ -s "$D/diag.log" ]] && fail "the first plug-in asked for a diagnose"
    # Out for more than 6 s: a stop with code 4 and LINK_DOWN code 4.
    : >"$D/ctrl.log"
    ip -n "$LAN" link set lan0 down
    sleep 5
    expect_eq "before 6 s" "$(ctrl_words "$D/ctrl.log")" ""
    for ((i = 0; i < 40; i++)); do
        [[ -s "$D/ctrl.log" ]] && break
        sleep 0.1
    done
    sleep 0.2
    expect_eq "long pull" "$(ctrl_words "$D/ctrl.log")" "stop:4 "
    expect_eq "link_status" "$(wan_status_field link_status)" 0
    expect_eq "error_code" "$(wan_status_field error_code)" 4
    # Re-plugged with the server gone: six unicast REQUESTs a second apart,
    # six broadcast ones, then DISCOVERs.
    kill "$UDHCPD_PID"
    wait "$UDHCPD_PID" 2>/dev/null || true
    # Captured on the camera's side, which stays up while the cable is out.
    in_ns "$CAM" "$D/tcpdump.log" tcpdump -i eth0 -n -U -w "$D/cap.pcap" udp port 67 or udp port 68
    wait_for "$D/tcpdump.log" 'listening on' 5
    ip -n "$LAN" link set lan0 up
    for ((i = 0; i < 200; i++)); do
        frames | awk '$4 == 1 {f = 1} END {exit !f}' && break
        sleep 0.1
    done
    [[ -s "$D/diag.log" ]] || fail "the second plug-in sent no diagnose request"
    seq=$(frames | awk '{ t = ($4 == 1) ? "D" : ($3 == "10.77.0.1" ? "U" : "B"); printf "%s", t }')
    [[ "$seq" =~ ^UUUUUUBBBBBBD+$ ]] || fail "reconnect sequence $seq"
    gaps=$(frames | awk '$4 == 3 && $3 == "10.77.0.1" { if (p != "") printf "%.0f ", $1 - p; p = $1 }')
    expect_eq "one second apart" "$gaps" "1 1 1 1 1 "
    ;;
hostname)
    udhcpd_start 600
    listen "$D/status.log" 0x5001
    start_camera
    wait_wan link_status 1 20
    r=$(api '{"method":"do","params":{"network":{"get_dhcp_ip":{}}}}')
    expect_eq "before" "$(field result.result <<<"$r")" waiting
    capture
    : >"$D/status.log"
    r=$(api '{"method":"set","params":{"protocol":{"dhcp":{"hostname":"cam-one"}}}}')
    expect_eq "set hostname" "$(field error_code <<<"$r")" 0
    # The lease comes back and is applied 4 s after its status message.
    for ((i = 0; i < 100; i++)); do
        grep -qE '^(20481|0x5001) 52 ........00000000010000000000' "$D/status.log" && break
        sleep 0.1
    done
    t0=$(date +%s.%N)
    r=$(api '{"method":"do","params":{"network":{"get_dhcp_ip":{}}}}')
    expect_eq "pending" "$(field result.result <<<"$r")" success
    [[ -n "$(field result.ipv4 <<<"$r")" ]] || fail "no ipv4: $r"
    sleep 2
    expect_eq "not yet applied" "$(wan_status_field link_status)" 2
    wait_wan link_status 1 4
    t1=$(date +%s.%N)
    $PY -c "import sys; d=float(sys.argv[2])-float(sys.argv[1]); sys.exit(0 if 3.0 < d < 5.5 else 1)" "$t0" "$t1" ||
        fail "lease applied after $t0 .. $t1"
    frames -e dhcp.option.hostname | grep -q 'cam-one' || fail "no hostname option: $(frames -e dhcp.option.hostname)"
    # Again, cut short by release_static_ip: 1 s.
    : >"$D/status.log"
    api '{"method":"set","params":{"protocol":{"dhcp":{"hostname":"cam-two"}}}}' >/dev/null
    for ((i = 0; i < 100; i++)); do
        grep -qE '^(20481|0x5001) 52 ........00000000010000000000' "$D/status.log" && break
        sleep 0.1
    done
    t0=$(date +%s.%N)
    r=$(api '{"method":"do","params":{"network":{"release_static_ip":{}}}}')
    expect_eq "release" "$(field error_code <<<"$r")" 0
    wait_wan link_status 1 3
    t1=$(date +%s.%N)
    $PY -c "import sys; d=float(sys.argv[2])-float(sys.argv[1]); sys.exit(0 if d < 2.5 else 1)" "$t0" "$t1" ||
        fail "release_static_ip did not shorten the wait ($t0 .. $t1)"
    # Static addressing has no DHCP address to give.
    r=$(api '{"method":"do","params":{"protocol":{"set_network_interfaces":{"proto":"static","ipaddr":"10.77.0.2","netmask":"255.255.255.0","gateway":"10.77.0.1"}}}}')
    expect_eq "to static" "$(field error_code <<<"$r")" 0
    for ((i = 0; i < 30; i++)); do
        c=$(code_of '{"method":"do","params":{"network":{"get_dhcp_ip":{}}}}')
        [[ "$c" == -62901 ]] && break
        sleep 0.2
    done
    expect_eq "get_dhcp_ip static" "$c" -62901
    ;;
decline)
    # A LAN host holds 10.77.0.70, which dnsmasq (no ping check) offers.
    HOST=$(netns_extra "${CASE}h")
    ip -n "$LAN" link add h0 type veth peer name eth0 netns "$HOST"
    ip -n "$LAN" link add br0 type bridge
    ip -n "$LAN" addr del 10.77.0.1/24 dev lan0
    ip -n "$LAN" link set lan0 master br0
    ip -n "$LAN" link set h0 master br0
    ip -n "$LAN" addr add 10.77.0.1/24 dev br0
    ip -n "$LAN" link set br0 up
    ip -n "$LAN" link set h0 up
    ip -n "$HOST" addr add 10.77.0.70/24 dev eth0
    ip -n "$HOST" link set eth0 up
    in_ns "$LAN" "$D/dnsmasq.log" dnsmasq --no-daemon --no-ping --port=0 --interface=br0 --bind-interfaces \
        --dhcp-range=10.77.0.70,10.77.0.70,255.255.255.0,120 --dhcp-leasefile="$D/dnsmasq.leases" \
        --pid-file="$D/dnsmasq.pid" --conf-file=/dev/null --dhcp-authoritative
    in_ns "$LAN" "$D/tcpdump.log" tcpdump -i br0 -n -U -w "$D/cap.pcap" udp port 67 or udp port 68
    wait_for "$D/tcpdump.log" 'listening on' 5
    start_camera
    sleep 14
    dec=$(frames | awk '$4 == 4 {print $1; exit}')
    [[ -n "$dec" ]] || fail "no DECLINE: $(frames)"
    next=$(frames | awk -v t="$dec" '$4 == 1 && $1 > t {print $1; exit}')
    [[ -n "$next" ]] || fail "no DISCOVER after the DECLINE: $(frames)"
    $PY -c "import sys; d=float(sys.argv[2])-float(sys.argv[1]); sys.exit(0 if 9.0 <= d <= 11.5 else 1)" "$dec" "$next" ||
        fail "DISCOVER $dec -> $next"
    expect_eq "no address taken" "$(ip -n "$CAM" -4 addr show br-wan | grep -c 10.77.0.70)" 0
    ;;
errors)
    static_settings
    start_camera
    wait_wan link_status 1 10
    check() {
        expect_eq "$1" "$(code_of "$2")" "$3"
    }
    check "set {}" '{"method":"do","params":{"protocol":{"set_network_interfaces":{}}}}' -40209
    check "set static without ipaddr" '{"method":"do","params":{"protocol":{"set_network_interfaces":{"proto":"static"}}}}' -40209
    check "sync in use" '{"method":"do","params":{"network":{"check_ip_conflict":{"ipaddr":"10.77.0.1"}}}}' -40321
    check "sync free" '{"method":"do","params":{"network":{"check_ip_conflict":{"ipaddr":"10.77.0.99"}}}}' 0
    check "sync bad" '{"method":"do","params":{"network":{"check_ip_conflict":{"ipaddr":"x"}}}}' -40303
    check "sync missing" '{"method":"do","params":{"network":{"check_ip_conflict":{}}}}' -40205
    # Asynchronous: a second check before the result was collected is
    # refused, as is a switch to DHCP; a collected "in use" frees the block.
    check "async in use" '{"method":"do","params":{"protocol":{"check_ip_conflict":{"ipaddr":"10.77.0.1"}}}}' 0
    check "second check" '{"method":"do","params":{"protocol":{"check_ip_conflict":{"ipaddr":"10.77.0.99"}}}}' -40203
    check "dhcp while checking" '{"method":"do","params":{"protocol":{"set_network_interfaces":{"proto":"dhcp"}}}}' -40203
    sleep 0.5
    r=$(api '{"method":"do","params":{"protocol":{"get_ip_conflict_status":{"ipaddr":"10.77.0.1"}}}}')
    expect_eq "in use" "$(field result.protocol.status <<<"$r")" -1
    check "after collecting" '{"method":"do","params":{"protocol":{"check_ip_conflict":{"ipaddr":"10.77.0.99"}}}}' 0
    r=$(api '{"method":"do","params":{"protocol":{"get_ip_conflict_status":{"ipaddr":"10.77.0.99"}}}}')
    expect_eq "checking" "$(field result.protocol.status <<<"$r")" 1
    sleep 2.3
    r=$(api '{"method":"do","params":{"protocol":{"get_ip_conflict_status":{"ipaddr":"10.77.0.99"}}}}')
    expect_eq "free" "$(field result.protocol.status <<<"$r")" 0
    check "free is not collected" '{"method":"do","params":{"protocol":{"check_ip_conflict":{"ipaddr":"10.77.0.98"}}}}' -40203
    check "mtu 575" '{"method":"set","params":{"protocol":{"dhcp":{"mtu":"575"}}}}' -50101
    check "mtu 1501" '{"method":"set","params":{"protocol":{"dhcp":{"mtu":"1501"}}}}' -50101
    check "hostname 32" '{"method":"set","params":{"protocol":{"dhcp":{"hostname":"abcdefghijabcdefghijabcdefghijab"}}}}' -40201
    check "pppoe" '{"method":"set","params":{"protocol":{"wan":{"wan_type":"pppoe"}}}}' -50121
    check "pri_dns multicast" '{"method":"set","params":{"protocol":{"static":{"pri_dns":"224.0.0.1"}}}}' -50102
    check "upnpc uhttpd on rtsp" '{"method":"set","params":{"upnpc":{"uhttpd":{"ext_port":"554"}}}}' -62505
    # Nothing of it reached the interface.
    ip -n "$CAM" -4 addr show br-wan | grep -q 'inet 10.77.0.2/24' || fail "address changed"
    ;;
hostsafe)
    # No opt-in: the camera's "eth0" (up, as with a cable in) keeps no
    # address and no route, and nothing is sent onto the LAN.
    static_settings
    ip -n "$CAM" link set eth0 up
    in_ns "$LAN" "$D/tcpdump.log" tcpdump -i lan0 -n -U -w "$D/cap.pcap" not ip6
    TCPDUMP_PID=$BG_PID
    wait_for "$D/tcpdump.log" 'listening on' 5
    ip netns exec "$CAM" "$TOOLS/orva-monitor" -- "$BUILD/core/orva" >"$D/monitor.log" 2>&1 &
    PIDS+=("$!")
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    grep -q 'no ORVA_NETNS opt-in' "$D/monitor.log" || fail "no word of the missing opt-in"
    sleep 2.5
    expect_eq "link before the cable report" "$(wan_status_field link_status)" 0
    "$TOOLS/orva-cli" call network wan_status.phy_status '{"status":1}' >/dev/null
    wait_wan link_status 1 5
    expect_eq "address" "$(wan_status_field ipaddr)" 10.77.0.2
    expect_eq "interfaces" "$(ip -n "$CAM" -o link show | awk -F': ' '{print $2}' | cut -d@ -f1 | tr '\n' ' ')" "lo eth0 "
    expect_eq "eth0 addresses" "$(ip -n "$CAM" -4 -o addr show eth0 | wc -l)" 0
    expect_eq "routes" "$(ip -n "$CAM" route | wc -l)" 0
    # Asked for a conflict check and a DHCP switch, it still sends nothing.
    api '{"method":"do","params":{"network":{"check_ip_conflict":{"ipaddr":"10.77.0.1"}}}}' >/dev/null
    api '{"method":"do","params":{"protocol":{"set_network_interfaces":{"proto":"dhcp"}}}}' >/dev/null
    sleep 3
    # The cable watcher refuses to run without the opt-in.
    ip netns exec "$CAM" "$TOOLS/orva-linkwatch" eth0 >"$D/lw.log" 2>&1 && fail "linkwatch ran without the opt-in"
    kill "$TCPDUMP_PID" 2>/dev/null || true
    wait "$TCPDUMP_PID" 2>/dev/null || true
    n=$(tcpdump -r "$D/cap.pcap" -n 2>/dev/null | wc -l)
    expect_eq "frames on the LAN" "$n" 0
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
echo "PASS $CASE"
