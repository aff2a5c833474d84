#!/usr/bin/env bash
# DHCP benchmark: time from a client's first DHCP frame to its address on
# the interface, for the camera, busybox udhcpc and ISC dhclient, each in a
# namespace of its own (a veth "eth0" into one LAN bridge) against one
# busybox udhcpd. Each client gets a fresh start per run (the camera a fresh
# root, dhclient no lease file), so every run is a full DISCOVER, OFFER,
# REQUEST, ACK exchange. Frames are timed by tcpdump on the LAN bridge,
# addresses by `ip -ts monitor address` in the client's namespace.
#
#   ORVA_BUILD_DIR=build bench/network/dhcp_bench.sh [RUNS=20]
#
# Needs root. Peers keep their script, lease and pid files in the run's
# folder (the distribution's default scripts would rewrite the host's
# resolv.conf). Not a test: it prints median and maximum per client.
set -euo pipefail
export ORVA_SOURCE_DIR="${ORVA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
export ORVA_BUILD_DIR="$(cd "${ORVA_BUILD_DIR:?set ORVA_BUILD_DIR to the build folder}" && pwd)"
source "$ORVA_SOURCE_DIR/tests/e2e/lib.sh"
RUNS="${1:-20}"
PY=/usr/bin/python3

new_root
D="$E2E_ROOT"
LANNS=$(netns_extra bench-lan)
ip -n "$LANNS" link add br0 type bridge
ip -n "$LANNS" addr add 10.77.0.1/24 dev br0
ip -n "$LANNS" link set br0 up

declare -A NS MACS=([camera]=02:4f:52:56:41:01 [udhcpc]=02:00:00:00:00:0b [dhclient]=02:00:00:00:00:0c)
for k in camera udhcpc dhclient; do
    NS[$k]=$(netns_extra "bench-$k")
    ip -n "${NS[$k]}" link add eth0 type veth peer name "p-$k" netns "$LANNS"
    ip -n "${NS[$k]}" link set eth0 address "${MACS[$k]}"
    ip -n "$LANNS" link set "p-$k" master br0
    ip -n "$LANNS" link set "p-$k" up
    in_ns "${NS[$k]}" "$D/mon-$k.log" ip -ts monitor address
done

cat >"$D/udhcpd.conf" <<EOF
start 10.77.0.50
end 10.77.0.250
interface br0
lease_file $D/udhcpd.leases
pidfile $D/udhcpd.pid
option subnet 255.255.255.0
option router 10.77.0.1
option dns 10.77.0.1
option lease 600
EOF
touch "$D/udhcpd.leases"
in_ns "$LANNS" "$D/udhcpd.log" busybox udhcpd -f "$D/udhcpd.conf"
in_ns "$LANNS" "$D/tcpdump.log" tcpdump -i br0 -n -U -w "$D/cap.pcap" udp port 67 or udp port 68
wait_for "$D/tcpdump.log" 'listening on' 5

cat >"$D/udhcpc.sh" <<'EOF'
#!/bin/sh
[ "$1" = bound ] && ip addr add "$ip/${mask:-24}" dev "$interface"
exit 0
EOF
cat >"$D/dhclient.sh" <<'EOF'
#!/bin/sh
case "$reason" in
BOUND | RENEW | REBIND | REBOOT) ip addr add "$new_ip_address/$new_subnet_mask" dev "$interface" ;;
esac
exit 0
EOF
chmod +x "$D/udhcpc.sh" "$D/dhclient.sh"

# wait_addr NS DEV: until DEV holds a 10.77.0.x address (30 s at most).
wait_addr() {
    local i
    for ((i = 0; i < 600; i++)); do
        ip -n "$1" -4 addr show "$2" 2>/dev/null | grep -q 'inet 10\.77\.0\.' && return 0
        sleep 0.05
    done
    echo "no address on $2 in $1" >&2
    return 1
}

stop_pid() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

: >"$D/runs.txt"
for k in camera udhcpc dhclient; do
    ns=${NS[$k]}
    for ((r = 0; r < RUNS; r++)); do
        start=$(date +%s.%N)
        case $k in
        camera)
            rm -rf "$D/root"
            "$ORVA_SOURCE_DIR/scripts/mkroot.sh" "$ORVA_SOURCE_DIR/rootfs" "$D/root" >/dev/null
            start=$(date +%s.%N)
            in_ns "$ns" "$D/camera.log" env ORVA_ROOT="$D/root" ORVA_NETNS=1 "$TOOLS/orva-monitor" -- "$BUILD/core/orva"
            pid=$BG_PID
            wait_addr "$ns" br-wan
            stop_pid "$pid"
            ip -n "$ns" link del br-wan 2>/dev/null || true
            ;;
        udhcpc)
            ip -n "$ns" link set eth0 up
            in_ns "$ns" "$D/udhcpc.log" busybox udhcpc -i eth0 -f -q -n -t 20 -s "$D/udhcpc.sh" -p "$D/udhcpc.pid"
            pid=$BG_PID
            wait_addr "$ns" eth0
            stop_pid "$pid"
            ;;
        dhclient)
            ip -n "$ns" link set eth0 up
            rm -f "$D/dhclient.leases"
            in_ns "$ns" "$D/dhclient.log" dhclient -d -1 -sf "$D/dhclient.sh" -lf "$D/dhclient.leases" \
                -pf "$D/dhclient.pid" eth0
            pid=$BG_PID
            wait_addr "$ns" eth0
            stop_pid "$pid"
            ;;
        esac
        ip -n "$ns" addr flush dev eth0
        ip -n "$ns" link set eth0 down
        echo "$k $start" >>"$D/runs.txt"
        sleep 0.3
    done
done
sleep 0.5
tshark -r "$D/cap.pcap" -Y dhcp -T fields -e frame.time_epoch -e eth.src 2>/dev/null >"$D/frames.txt"
$PY - "$D" "${MACS[camera]}" "${MACS[udhcpc]}" "${MACS[dhclient]}" <<'PYEOF'
import datetime, re, statistics, sys
d, macs = sys.argv[1], dict(zip(["camera", "udhcpc", "dhclient"], sys.argv[2:5]))
runs = [(l.split()[0], float(l.split()[1])) for l in open(d + "/runs.txt")]
frames = [(float(t), m) for t, m in (l.split() for l in open(d + "/frames.txt") if l.strip())]
def addr_times(kind):
    out = []
    for l in open("%s/mon-%s.log" % (d, kind)):
        m = re.match(r"\[(\S+)\] (?!Deleted).*inet 10\.77\.0\.", l)
        if m:
            out.append(datetime.datetime.fromisoformat(m.group(1)).timestamp())
    return out
res = {}
for kind in macs:
    starts = [s for k, s in runs if k == kind]
    addrs = addr_times(kind)
    vals = []
    for i, s in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else float("inf")
        f = [t for t, m in frames if m == macs[kind] and s <= t < end]
        a = [t for t in addrs if s <= t < end]
        if f and a:
            vals.append(a[0] - f[0])
    res[kind] = vals
print("first DHCP frame to address on the interface, seconds (%d runs each)" % len(starts))
for kind, vals in res.items():
    if vals:
        print("%-9s runs %2d  median %.3f  max %.3f  min %.3f" % (kind, len(vals), statistics.median(vals), max(vals), min(vals)))
    else:
        print("%-9s no complete run" % kind)
PYEOF
