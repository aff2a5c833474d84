#!/usr/bin/env bash
# P2P through NATs in network namespaces this script makes and removes:
#
#   cam  (WAN 203.0.113.2)  ---  pub (203.0.113.1 | 198.51.100.1, coturn)
#                                  |
#   peer (10.0.0.2)  ---  nat (10.0.0.1 | 198.51.100.2, nftables masquerade)
#
# The camera's WAN interface "WAN" is the one named in "/network/if_config".
# Cases:
#   stream the real camera: "request_p2p" over the local HTTP API, the STUN
#          exchange with coturn, footprint-TTL pings, "is_ready" 1, the
#          peer's SYN / SYN ACK, the hand-over message 0x98, then UDT
#          rendezvous and an HTTP streaming session over it: Digest login,
#          a preview, media parts decrypted with the media key and read by
#          ffprobe.
#   udt    the P2P test camera, whose echo service stands in for the HTTP
#          streaming server: the same punch, then UDT rendezvous over the
#          punched socket and bytes both ways.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
PEER_BIN="${P2P_PEER:?}"
TEST_CAM="${P2P_TEST_CAM:?}"
CLI="$TOOLS/orva-cli"

TAG="p2p$$"
NS_CAM="$TAG-cam" NS_PUB="$TAG-pub" NS_NAT="$TAG-nat" NS_PEER="$TAG-peer"
NSS=()

p2p_cleanup() {
    e2e_cleanup
    local n
    for n in "${NSS[@]:-}"; do
        [[ -n "$n" ]] && ip netns del "$n" 2>/dev/null
    done
    return 0
}
trap p2p_cleanup EXIT

command -v nft >/dev/null || fail "nft (nftables) is not installed"
command -v turnserver >/dev/null || fail "turnserver (coturn) is not installed"

in_ns() { local n="$1"; shift; ip netns exec "$n" "$@"; }

# Every link is made inside the namespaces, so no name ever appears in the
# host's own namespace.
make_topology() {
    local n
    for n in "$NS_CAM" "$NS_PUB" "$NS_NAT" "$NS_PEER"; do
        ip netns add "$n"
        NSS+=("$n")
        ip -n "$n" link set lo up
    done
    ip -n "$NS_CAM" link add WAN type veth peer name tocam netns "$NS_PUB"
    ip -n "$NS_NAT" link add out0 type veth peer name tonat netns "$NS_PUB"
    ip -n "$NS_PEER" link add lan0 type veth peer name in0 netns "$NS_NAT"
    ip -n "$NS_CAM" addr add 203.0.113.2/24 dev WAN
    ip -n "$NS_PUB" addr add 203.0.113.1/24 dev tocam
    ip -n "$NS_PUB" addr add 198.51.100.1/24 dev tonat
    ip -n "$NS_NAT" addr add 198.51.100.2/24 dev out0
    ip -n "$NS_NAT" addr add 10.0.0.1/24 dev in0
    ip -n "$NS_PEER" addr add 10.0.0.2/24 dev lan0
    ip -n "$NS_CAM" link set WAN up
    ip -n "$NS_PUB" link set tocam up
    ip -n "$NS_PUB" link set tonat up
    ip -n "$NS_NAT" link set out0 up
    ip -n "$NS_NAT" link set in0 up
    ip -n "$NS_PEER" link set lan0 up
    ip -n "$NS_CAM" route add default via 203.0.113.1
    ip -n "$NS_NAT" route add default via 198.51.100.1
    ip -n "$NS_PEER" route add default via 10.0.0.1
    # The namespaces' own forwarding switches, never the host's.
    in_ns "$NS_PUB" sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward'
    in_ns "$NS_NAT" sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward'
    in_ns "$NS_NAT" nft -f - <<'NFT'
table ip nat {
    chain post {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "out0" masquerade
    }
}
table ip probe {
    counter footprints {}
    chain in {
        type filter hook input priority filter; policy accept;
        ip saddr 203.0.113.2 ip ttl 1 udp dport 1-65535 counter name footprints
    }
}
NFT
}

# Datagrams from the camera that reached the NAT box with TTL 1: sent with
# TTL 2, one hop (the public router) on the way.
footprints_at_nat() {
    in_ns "$NS_NAT" nft list counter ip probe footprints | grep -oE 'packets [0-9]+' | awk '{print $2}'
}

start_stun() {
    mkdir -p "$E2E_ROOT/turn"
    in_ns "$NS_PUB" turnserver --stun-only -L 203.0.113.1 --listening-port 3478 --no-cli --no-tls --no-dtls \
        -n --no-software-attribute --log-file "$E2E_ROOT/turn/log" --simple-log --no-stdout-log \
        --pidfile "$E2E_ROOT/turn/pid" -b "$E2E_ROOT/turn/db" -m 0 >/dev/null 2>&1 &
    PIDS+=($!)
}

# start_camera BINARY: the root's if_config names "WAN"; the camera under
# the monitor inside its namespace.
start_camera() {
    "$PY" - "$ORVA_ROOT/etc/default/network/network.json" <<'PYEOF'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["if_config"]["ifname"] = "WAN"
json.dump(d, open(p, "w"), indent=4)
PYEOF
    ORVA_DEBUG_LEVEL=1 in_ns "$NS_CAM" "$TOOLS/orva-monitor" -- "$1" >"$E2E_ROOT/monitor.log" 2>&1 &
    PIDS+=($!)
    wait_streaming_ready "$E2E_ROOT/monitor.log" 30
    grep -q '\[P2P\]p2p module started. version: 2.0' "$E2E_ROOT/monitor.log" || fail "p2p module did not start"
}

# start_peer [ARGS]: the peer behind the NAT as a coprocess; sets PEER_LINE
# to its "PEER ..." line.
start_peer() {
    coproc PEER { in_ns "$NS_PEER" "$PEER_BIN" --bind 10.0.0.2 --stun 203.0.113.1:3478 "$@" 2>&1; }
    PIDS+=("$PEER_PID")
    # Bash forgets a coprocess's descriptors when it ends; keep copies.
    exec {PEER_OUT}<&"${PEER[0]}" {PEER_IN}>&"${PEER[1]}"
    read -r -t 10 -u "$PEER_OUT" PEER_LINE || fail "the peer printed nothing"
    [[ "$PEER_LINE" == PEER\ * ]] || fail "peer: $PEER_LINE"
    read -r _ PEER_PUB_IP PEER_PUB_PORT PEER_PRI_IP PEER_PRI_PORT <<<"$PEER_LINE"
    [[ "$PEER_PUB_IP" == 198.51.100.2 ]] || fail "the peer is not behind the NAT: $PEER_LINE"
}

peer_read() {
    local line
    read -r -t "${2:-15}" -u "$PEER_OUT" line || fail "peer said nothing for $1"
    [[ "$line" == "$1"* ]] || fail "peer: $line (expected $1)"
    echo "$line"
}

request_p2p_json() {
    printf '{"method":"do","p2p":{"request_p2p":{"stun_url":"203.0.113.1","nat_type":2,"pub_ip":"%s","pub_port":%s,"pri_ip":"%s","pri_port":%s}}}' \
        "$PEER_PUB_IP" "$PEER_PUB_PORT" "$PEER_PRI_IP" "$PEER_PRI_PORT"
}

# json_field TEXT KEY: a member of the first JSON object in TEXT with KEY.
json_field() {
    "$PY" -c '
import json, sys
def find(o, k):
    if isinstance(o, dict):
        if k in o: return o[k]
        for v in o.values():
            r = find(v, k)
            if r is not None: return r
    if isinstance(o, list):
        for v in o:
            r = find(v, k)
            if r is not None: return r
for line in sys.argv[1].splitlines():
    try: o = json.loads(line)
    except ValueError: continue
    r = find(o, sys.argv[2])
    if r is not None: print(r); break
' "$1" "$2"
}

# wait_ready ASK: runs the command ASK (an is_p2p_ready request) until the
# answer says "is_ready" 1; sets READY to that answer.
wait_ready() {
    local i
    for ((i = 0; i < 100; i++)); do
        READY=$("$@") || true
        [[ "$(json_field "$READY" is_ready)" == 1 ]] && return 0
        sleep 0.05
    done
    fail "never ready: $READY"
}

check_ready_answer() {
    [[ "$(json_field "$READY" pub_ip)" == 203.0.113.2 ]] || fail "camera public address: $READY"
    [[ "$(json_field "$READY" pri_ip)" == 203.0.113.2 ]] || fail "camera private address: $READY"
    [[ "$(json_field "$READY" nat_type)" == 14 ]] || fail "nat_type: $READY"
    CAM_PORT=$(json_field "$READY" pub_port)
    [[ "$CAM_PORT" == "$(json_field "$READY" pri_port)" ]] || fail "ports of a camera without NAT: $READY"
}

new_root
make_topology
start_stun

case "$1" in
stream)
    start_camera "$BUILD/core/orva"
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact)
    wait_http in_ns "$NS_CAM"
    out=$(in_ns "$NS_CAM" "${C[@]}" login) || fail "login: $out"
    in_ns "$NS_CAM" "$TOOLS/orva-msg" listen 152 >"$E2E_ROOT/handover.txt" 2>&1 &
    PIDS+=($!)
    read -r user pass < <(sed -n 's/^root_username: *//p; s/^root_passwd: *\([0-9A-F]*\).*/\1/p' "$SRC/docs/product-data.md" | paste -sd' ')
    start_peer --http "$E2E_ROOT/http.out" --user "$user" --password "$pass"
    ans=$(in_ns "$NS_CAM" "${C[@]}" request "$(request_p2p_json)") || fail "request_p2p: $ans"
    SID=$(json_field "$ans" sid)
    [[ "$(json_field "$ans" is_ready)" == 0 && ${#SID} -ge 40 ]] || fail "request_p2p answer: $ans"
    wait_ready in_ns "$NS_CAM" "${C[@]}" request "{\"method\":\"do\",\"p2p\":{\"is_p2p_ready\":{\"sid\":\"$SID\"}}}"
    check_ready_answer
    echo "CAM $SID 203.0.113.2 $CAM_PORT" >&"$PEER_IN"
    # Footprints went out with the first guess, TTL 2: they reach the NAT
    # box one router away and no further.
    fp=$(footprints_at_nat)
    [[ "$fp" -ge 3 ]] || fail "footprints with TTL 2 at the NAT: $fp"
    punched=$(peer_read PUNCHED)
    [[ "$punched" == "PUNCHED 203.0.113.2:$CAM_PORT footprints 0" ]] || fail "punch: $punched"
    wait_for "$E2E_ROOT/handover.txt" '^152 148 ' 5
    # The message names the peer's NAT as the winner. The NAT may give the
    # punching flow another port than the STUN flow had (the camera's own
    # datagrams reached it first): that source is taken as it comes.
    hex=$(grep -m1 '^152 148 ' "$E2E_ROOT/handover.txt" | awk '{print $3}')
    ho=$("$PY" -c 'import sys; b = bytes.fromhex(sys.argv[1]); print(b[8:24].split(b"\0")[0].decode(), int.from_bytes(b[4:8], "little"), int.from_bytes(b[24:28], "little"), b[28:93].split(b"\0")[0].decode())' "$hex")
    read -r ho_ip ho_port ho_ignore ho_sid <<<"$ho"
    [[ "$ho_ip" == 198.51.100.2 && "$ho_port" -gt 0 && "$ho_ignore" == 0 && "$ho_sid" == "$SID" ]] || fail "hand-over: $ho"
    grep -q "recvd SYN ACK from 198.51.100.2:$ho_port\." "$E2E_ROOT/monitor.log" || fail "winner not the SYN ACK's source"
    grep -q '\[P2P\]punching succeed' "$E2E_ROOT/monitor.log" || fail "no success in the log"
    # The tracker measured the peer's NAT one hop away with a real ping.
    wait_for "$E2E_ROOT/monitor.log" '\[P2P\]recv valid reply by socket\[[0-9]+\] ttl\[1\]' 5
    ! grep -q "${SID: -16}" "$E2E_ROOT/monitor.log" || fail "the sid reached the log"
    dump=$("$CLI" call p2p dump_sessions) || fail "dump_sessions"
    [[ $(grep -c '^\[[0-9][0-9]\] status 0 ' <<<"$dump") == 16 ]] || fail "dump_sessions: $dump"
    # The HTTP streaming session over the UDT connection.
    http=$(peer_read HTTP 20)
    grep -q '\[HTTP\] http client(p2p-0) add!' "$E2E_ROOT/monitor.log" || fail "no p2p session in the HTTP server"
    key=$(in_ns "$NS_CAM" "${C[@]}" request '{"method":"do","cet":{"get_aes_key":{}}}') || fail "get_aes_key: $key"
    summary=$("$PY" "$HERE/parts.py" "$E2E_ROOT/http.out" "$(json_field "$key" aes_key)" "$(json_field "$key" aes_iv)" \
        "$E2E_ROOT/preview.ts") || fail "reply over UDT ($http): $(head -c 400 "$E2E_ROOT/http.out" | tr -d '\r')"
    [[ "$summary" =~ ^statuses\ 401,200\ json\ [1-9][0-9]*\ media\ ([0-9]+)\ encrypted\ ([0-9]+) ]] ||
        fail "reply over UDT: $summary"
    [[ ${BASH_REMATCH[1]} -ge 2 && ${BASH_REMATCH[1]} == "${BASH_REMATCH[2]}" ]] || fail "media parts: $summary"
    probe=$(ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 "$E2E_ROOT/preview.ts" 2>&1) ||
        fail "ffprobe: $probe"
    grep -qE '^h26[45],video,[0-9]+,[0-9]+' <<<"$probe" || fail "no video in the stream: $probe"
    echo "over UDT: $summary; ffprobe: $(tr '\n' ' ' <<<"$probe")"
    # The peer went away: the HTTP server closes the P2P session and frees the client.
    wait_for "$E2E_ROOT/monitor.log" 'p2p del client' 15
    ;;
udt)
    start_camera "$TEST_CAM"
    start_peer --udt 20
    ans=$("$CLI" call e2e request "{\"rights\":3,\"request\":$(request_p2p_json)}") || fail "request_p2p: $ans"
    SID=$(json_field "$ans" sid)
    [[ -n "$SID" ]] || fail "request_p2p answer: $ans"
    wait_ready "$CLI" call e2e request "{\"rights\":3,\"request\":{\"method\":\"do\",\"p2p\":{\"is_p2p_ready\":{\"sid\":\"$SID\"}}}}"
    check_ready_answer
    echo "CAM $SID 203.0.113.2 $CAM_PORT" >&"$PEER_IN"
    peer_read PUNCHED >/dev/null
    wait_for "$E2E_ROOT/monitor.log" '\[E2E\]echo client [0-9]+ from 198\.51\.100\.2:[0-9]+ ' 5
    udt=$(peer_read UDT 20)
    [[ "$udt" == "UDT 250" ]] || fail "echoed bytes: $udt"
    # The peer closed its end: the camera notices and frees the client.
    wait_for "$E2E_ROOT/monitor.log" '\[E2E\]echo client [0-9]+ gone' 15
    wait_for "$E2E_ROOT/monitor.log" 'p2p del client' 5
    ;;
*)
    fail "unknown case $1"
    ;;
esac
echo "PASS $1"
