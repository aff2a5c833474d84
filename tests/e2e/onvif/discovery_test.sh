#!/usr/bin/env bash
# WS-Discovery of the real camera: a camera namespace with "eth0" at
# 10.77.0.2/24 (static addressing, no bridge) and a LAN namespace at
# 10.77.0.1 where wsd.py probes and listens; every datagram goes through
# xmllint. One case per run:
#   discovery_test.sh probe|hostsafe
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
CASE="$1"
CLI="$TOOLS/orva-cli"
command -v xmllint >/dev/null || fail "xmllint (libxml2-utils) is not installed"

new_root
netns_setup "disc$CASE"
D="$E2E_ROOT"

# The root: static 10.77.0.2 on a plain eth0, the link up.
$PY - "$ORVA_ROOT" <<'PYEOF'
import json, sys
root = sys.argv[1]
p = root + "/etc/default/protocol/protocol.json"
d = json.load(open(p))
d["wan"].update({"wan_type": "static", "proto": "static"})
d["static"].update({"ipaddr": "10.77.0.2", "netmask": "255.255.255.0", "gateway": "10.77.0.1",
                    "pri_dns": "10.77.0.1", "snd_dns": "0.0.0.0"})
json.dump(d, open(p, "w"), indent=4)
p = root + "/etc/default/network/network.json"
d = json.load(open(p))
d["if_config"].update({"support_bridge": "0", "ifname": "eth0", "ethname": "eth0"})
json.dump(d, open(p, "w"), indent=4)
PYEOF
ip -n "$CAM" addr add 10.77.0.2/24 dev eth0
ip -n "$CAM" link set eth0 up
ip -n "$CAM" route add 224.0.0.0/4 dev eth0
ip -n "$LAN" route add 224.0.0.0/4 dev lan0

probe() {   # probe NAME ARGS...: replies into $D/NAME/, their count printed
    mkdir -p "$D/$1"
    local dir="$D/$1"; shift
    ip netns exec "$LAN" "$PY" "$HERE/wsd.py" probe "$dir" "$@" 2>>"$D/wsd.log"
}

xml_ok() {
    local out
    out=$(xmllint --noout "$1" 2>&1) || fail "xmllint on $1: $out"
    [[ -z "$out" ]] || fail "xmllint on $1: $out"
}

expect_replies() {   # expect_replies WANT NAME ARGS...
    local want="$1" got; shift
    got=$(probe "$@")
    [[ "$got" == "$want" ]] || fail "probe $1: $got replies, expected $want"
}

field_of() {   # field_of FILE XPATH-LOCAL-NAME
    xmllint --xpath "string(//*[local-name()='$2'])" "$1"
}

case "$CASE" in
probe)
    # A listener joined before the start sees the Hello.
    in_ns "$LAN" "$D/hello.log" "$PY" "$HERE/wsd.py" listen "$D/hello" 8 --source 10.77.0.2
    wait_for "$D/hello.log" '^ready' 5
    "$TOOLS/orva-msg" listen 0x5506 >"$D/msg5506.log" 2>&1 &
    PIDS+=("$!")
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    mac=$("$CLI" call ds config.print /device_info/basic_info | tr -d ' \t\n' | grep -oE '"mac":"[^"]*"' |
        cut -d'"' -f4 | tr -d ':-' | tr 'A-F' 'a-f')
    [[ "$mac" =~ ^[0-9a-f]{12}$ ]] || fail "no MAC in basic_info: '$mac'"
    addr="uuid:3fa1fe68-b915-4053-a3e1-$mac"

    expect_replies 1 nvt --types dn:NetworkVideoTransmitter
    r="$D/nvt/reply-1.xml"
    xml_ok "$r"
    [[ "$(field_of "$r" XAddrs)" == "http://10.77.0.2:2020/onvif/device_service" ]] || fail "XAddrs: $(cat "$r")"
    [[ "$(field_of "$r" Address)" == "$addr" ]] || fail "Address $(field_of "$r" Address), expected $addr"
    [[ "$(field_of "$r" Action)" == "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches" ]] ||
        fail "Action: $(field_of "$r" Action)"
    [[ "$(field_of "$r" Types)" == "tdn:NetworkVideoTransmitter" ]] || fail "Types"
    grep -q 'onvif://www.onvif.org/type/NetworkVideoTransmitter' "$r" || fail "no type scope"
    wait_for "$D/msg5506.log" '^21766 4 0a4d0001' 3

    # Types and scopes that match and that do not.
    # A Probe with nothing in it is not answered; Types alone or an empty
    # Scopes is.
    expect_replies 0 empty
    expect_replies 1 device --types tds:Device
    expect_replies 1 emptyscopes --scopes ''
    expect_replies 0 nvr --types tdn:NetworkVideoRecorder
    expect_replies 0 nvr2 --types tdn:NetworkVideoRecorder --scopes onvif://www.onvif.org/type
    expect_replies 1 typecut --scopes onvif://www.onvif.org/type
    expect_replies 0 midword --scopes onvif://www.onvif.org/ty
    expect_replies 1 second --scopes "onvif://www.onvif.org/nothing onvif://www.onvif.org/Profile/Streaming"
    expect_replies 0 none --scopes "onvif://www.onvif.org/nothing"
    # A probe naming a matching rule gets the fault.
    expect_replies 1 rule --scopes onvif://www.onvif.org/type --match-by "<d:MatchBy>x</d:MatchBy>"
    printf '<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Body><d:Probe><d:Scopes>onvif://www.onvif.org/type</d:Scopes><d:MatchBy>strcmp0</d:MatchBy></d:Probe></s:Body></s:Envelope>' >"$D/rule.xml"
    expect_replies 1 rule2 --raw "$D/rule.xml"
    xml_ok "$D/rule2/reply-1.xml"
    grep -q 'MatchingRuleNotSupported' "$D/rule2/reply-1.xml" || fail "no fault: $(cat "$D/rule2/reply-1.xml")"
    # Garbage gets nothing and harms nothing.
    head -c 3000 /dev/urandom >"$D/junk.bin"
    expect_replies 0 junk --raw "$D/junk.bin"

    # The Hello: one, with the address and the device service.
    wait_for "$D/hello.log" '^[0-9]+$' 15
    [[ "$(tail -n1 "$D/hello.log")" == 1 ]] || fail "Hello datagrams: $(tail -n1 "$D/hello.log")"
    xml_ok "$D/hello-1.xml"
    grep -q '<wsdd:Hello>' "$D/hello-1.xml" || fail "no Hello: $(cat "$D/hello-1.xml")"
    [[ "$(field_of "$D/hello-1.xml" XAddrs)" == "http://10.77.0.2:2020/onvif/device_service" ]] || fail "Hello XAddrs"

    # Not discoverable: silence; 0x500b with 1 brings answers back.
    "$TOOLS/orva-msg" send 0x500b 00000000
    sleep 0.3
    expect_replies 0 hidden --types dn:NetworkVideoTransmitter
    "$TOOLS/orva-msg" send 0x500b 02000000
    sleep 0.3
    expect_replies 0 still --types dn:NetworkVideoTransmitter
    "$TOOLS/orva-msg" send 0x500b 01000000
    sleep 0.3
    expect_replies 1 back --types dn:NetworkVideoTransmitter
    grep -q 'Wrong onvif set status(2)' "$D/monitor.log" || fail "value 2 not refused"

    ;;
hostsafe)
    # Without the opt-in nothing listens on 3702 and nothing is sent.
    in_ns "$CAM" "$D/monitor.log" "$TOOLS/orva-monitor" -- "$BUILD/core/orva"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    grep -q 'discovery off' "$D/monitor.log" || fail "no word of discovery being off"
    if ip netns exec "$CAM" ss -uln | grep -q ':3702 '; then fail "3702 open without the opt-in"; fi
    ;;
*) fail "unknown case $CASE" ;;
esac
echo PASS
