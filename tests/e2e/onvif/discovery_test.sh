#!/usr/bin/env bash
# WS-Discovery and the device service of the real camera: a camera namespace
# with "eth0" at 10.77.0.2/24 (static addressing, no bridge) and a LAN
# namespace at 10.77.0.1 where wsd.py probes and listens and curl posts the
# envelopes of envelope.py; every datagram and reply goes through xmllint.
# The npm onvif client (device.js over cam.js, installed by npm_setup.sh) and
# Debian's onvif-util are the clients of the "npm", "util" and "tokens"
# cases. One case per run:
#   discovery_test.sh probe|hostsafe|device|setters|npm|util|tokens
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/onvif_lib.sh"
CASE="$1"

new_root
netns_setup "disc$CASE"
D="$E2E_ROOT"

# The root: static 10.77.0.2 on a plain eth0, the link up.
onvif_root_net "$ORVA_ROOT"
USER_NAME=onvifuser
PASS='Onvif-Pass-2024!'
# The third account, and an empty manufacturer (the device service then
# names its default).
bash "$HERE/third_account.sh" "$ORVA_ROOT" "$USER_NAME" "$PASS" || fail "third account"
$PY - "$ORVA_ROOT" <<'PYEOF'
import json, sys
root = sys.argv[1]
p = root + "/etc/default/brand_spec/brand_spec.json"
d = json.load(open(p))
d["info"]["manufacturer"] = ""
json.dump(d, open(p, "w"), indent=4)
PYEOF
onvif_root_media2 "$ORVA_ROOT" off
onvif_cam_addr
ip -n "$CAM" route add 224.0.0.0/4 dev eth0
ip -n "$LAN" route add 224.0.0.0/4 dev lan0

probe() {   # probe NAME ARGS...: replies into $D/NAME/, their count printed
    mkdir -p "$D/$1"
    local dir="$D/$1"; shift
    ip netns exec "$LAN" "$PY" "$HERE/wsd.py" probe "$dir" "$@" 2>>"$D/wsd.log"
}

expect_replies() {   # expect_replies WANT NAME ARGS...
    local want="$1" got; shift
    got=$(probe "$@")
    [[ "$got" == "$want" ]] || fail "probe $1: $got replies, expected $want"
}

camera_mac() {   # the MAC of basic_info: twelve lower-case hex digits
    "$CLI" call ds config.print /device_info/basic_info | tr -d ' \t\n' | grep -oE '"mac":"[^"]*"' |
        cut -d'"' -f4 | tr -d ':-' | tr 'A-F' 'a-f'
}

field_of() {   # field_of FILE XPATH-LOCAL-NAME
    xmllint --xpath "string(//*[local-name()='$2'])" "$1"
}

post() {   # post FILE: sets STATUS and BODY (linted)
    post_raw "$1" /onvif/device_service
    [[ -z "$BODY" ]] || xml_ok "$D/reply.body"
}
call() {   # call BODY_XML [plain]: with a fresh token unless "plain"
    envelope_to "$D/env.xml" "$1" "${2:-}"
    post "$D/env.xml"
}


case "$CASE" in
probe)
    export ORVA_DEBUG_LEVEL=1
    # A listener joined before the start sees the Hello.
    in_ns "$LAN" "$D/hello.log" "$PY" "$HERE/wsd.py" listen "$D/hello" 8 --source 10.77.0.2
    wait_for "$D/hello.log" '^ready' 5
    # Two captures of what the camera multicasts: by the discovery port, and
    # every IP packet (fragments after the first carry no UDP header).
    in_ns "$LAN" "$D/tcpdump-port.log" tcpdump -i lan0 -n -U -w "$D/port.pcap" \
        'src host 10.77.0.2 and dst host 239.255.255.250 and udp port 3702'
    in_ns "$LAN" "$D/tcpdump-ip.log" tcpdump -i lan0 -n -U -w "$D/ip.pcap" 'src host 10.77.0.2 and dst host 239.255.255.250'
    wait_for "$D/tcpdump-port.log" 'listening on' 5
    wait_for "$D/tcpdump-ip.log" 'listening on' 5
    "$TOOLS/orva-msg" listen 0x5506 >"$D/msg5506.log" 2>&1 &
    PIDS+=("$!")
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    mac=$(camera_mac)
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
    # It is larger than the link's MTU: IP-fragmented, the port filter sees
    # only its first part (more fragments follow, offset 0), the IP capture
    # sees the rest too.
    hello_len=$(stat -c %s "$D/hello-1.xml")
    mtu=$(ip netns exec "$LAN" cat /sys/class/net/lan0/mtu)
    port_pkts=$(tcpdump -r "$D/port.pcap" -n -v 2>/dev/null | grep -c 'proto UDP')
    port_first=$(tcpdump -r "$D/port.pcap" -n -v 2>/dev/null | grep -c 'offset 0, flags \[+\]')
    ip_pkts=$(tcpdump -r "$D/ip.pcap" -n -v 2>/dev/null | grep -c 'proto UDP')
    echo "Hello: $hello_len bytes, MTU $mtu; port-filtered capture $port_pkts packet(s), IP capture $ip_pkts"
    ((hello_len > mtu)) || fail "the Hello ($hello_len bytes) fits the MTU $mtu"
    [[ "$port_pkts" == 1 && "$port_first" == 1 ]] ||
        fail "port-filtered capture: $(tcpdump -r "$D/port.pcap" -n -v 2>&1)"
    ((ip_pkts >= 2)) || fail "IP capture: $(tcpdump -r "$D/ip.pcap" -n -v 2>&1)"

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
    # Hidden through the device service, shown again by 0x500b: answers
    # come back, no Hello goes out.
    call '<d:SetDiscoveryMode><d:DiscoveryMode>NonDiscoverable</d:DiscoveryMode></d:SetDiscoveryMode>'
    expect "set NonDiscoverable" "$STATUS" "200 OK"
    expect_replies 0 hidden2 --types dn:NetworkVideoTransmitter
    in_ns "$LAN" "$D/hello2.log" "$PY" "$HERE/wsd.py" listen "$D/hello2" 2 --source 10.77.0.2
    wait_for "$D/hello2.log" '^ready' 5
    "$TOOLS/orva-msg" send 0x500b 01000000
    sleep 0.3
    expect_replies 1 back2 --types dn:NetworkVideoTransmitter
    wait_for "$D/hello2.log" '^[0-9]+$' 5
    [[ "$(tail -n1 "$D/hello2.log")" == 0 ]] || fail "a Hello after 0x500b: $(cat "$D/hello2-1.xml")"

    # A firmware image being written closes discovery and 2020 for good.
    code=$(ip netns exec "$CAM" "$PY" "$HERE/local_api.py" 80 '{"method":"set","upgrade":{"status":{"status":"on"}}}') ||
        fail "local API: $code"
    [[ "$code" == 0 ]] || fail "upgrade status set: error_code $code"
    wait_for "$D/monitor.log" 'upgrade_status.status:1' 5
    expect_replies 0 upgrading --types dn:NetworkVideoTransmitter
    rc=0
    ip netns exec "$LAN" curl -s -o /dev/null --max-time 3 http://10.77.0.2:2020/onvif/device_service || rc=$?
    [[ "$rc" == 7 ]] || fail "2020 still accepts connections during an upgrade (curl $rc)"

    ;;
hostsafe)
    # Without the opt-in nothing listens on 3702 and nothing is sent.
    in_ns "$CAM" "$D/monitor.log" "$TOOLS/orva-monitor" -- "$BUILD/core/orva"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    grep -q 'discovery off' "$D/monitor.log" || fail "no word of discovery being off"
    if ip netns exec "$CAM" ss -uln | grep -q ':3702 '; then fail "3702 open without the opt-in"; fi
    ;;
device)
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    call '<d:GetSystemDateAndTime/>' plain
    expect time "$STATUS" "200 OK"
    expect time "$BODY" "<tt:DateTimeType>"
    expect time "$BODY" "<tt:Year>$(date -u +%Y)</tt:Year>"
    call '<d:GetDeviceInformation/>' plain
    expect "info without token" "$STATUS" "400"
    expect "info without token" "$BODY" "ter:NotAuthorized"
    call '<d:GetDeviceInformation/>'
    expect info "$STATUS" "200 OK"
    expect info "$BODY" "<tds:Model>Vorn C100</tds:Model>"
    expect info "$BODY" "<tds:Manufacturer>Ostrel</tds:Manufacturer>"
    mac=$(camera_mac)
    expect info "$BODY" "<tds:SerialNumber>${mac:4}</tds:SerialNumber>"
    # Services and capabilities (media2 off, no PTZ).
    call '<d:GetServices><d:IncludeCapability>true</d:IncludeCapability></d:GetServices>' plain
    expect services "$STATUS" "200 OK"
    [[ "$(grep -o '<tds:Service>' <<<"$BODY" | wc -l)" == 6 ]] || fail "services: $BODY"
    [[ "$(grep -o '<tds:XAddr>http://10.77.0.2:2020/onvif/service</tds:XAddr>' <<<"$BODY" | wc -l)" == 6 ]] ||
        fail "service addresses: $BODY"
    [[ "$(grep -o '<tds:Version><tt:Major>2</tt:Major><tt:Minor>20</tt:Minor></tds:Version>' <<<"$BODY" | wc -l)" == 6 ]] ||
        fail "service versions: $BODY"
    for ns in 'xmlns:tds="http://www.onvif.org/ver10/device/wsdl"' 'xmlns:trt=' 'xmlns:tev=' 'xmlns:tan=' 'xmlns:timg=' 'xmlns:tmd='; do
        expect services "$BODY" "$ns"
    done
    expect services "$BODY" 'AudioSources="1"'
    expect_not services "$BODY" "ver20/media/wsdl</tds:Namespace>"
    # An empty-element request has no body to read: HTTP 500, no envelope.
    call '<d:GetServices/>' plain
    expect "services without body" "$STATUS" "500"
    [[ -z "$BODY" ]] || fail "services without body: $BODY"
    call '<d:GetServices><d:IncludeCapability>false</d:IncludeCapability></d:GetServices>' plain
    expect_not "services without caps" "$BODY" "<tds:Capabilities>"
    expect "services without caps" "$BODY" "<tds:Service>"
    call '<d:GetCapabilities><d:Category>Media</d:Category></d:GetCapabilities>' plain
    expect "caps media" "$BODY" "<tt:Media><tt:XAddr>http://10.77.0.2:2020/onvif/service</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
    expect_not "caps media" "$BODY" "<tt:Device>"
    call '<d:GetCapabilities><d:Category>Med</d:Category></d:GetCapabilities>' plain
    expect "caps Med" "$BODY" "<tt:Device>"
    expect "caps Med" "$BODY" "<tt:AudioSources>1</tt:AudioSources>"
    call '<d:GetServiceCapabilities/>' plain
    expect servcap "$BODY" '<tds:Capabilities><tds:Network DHCPv6="false" NTP="1"'
    expect_not servcap "$BODY" 'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" DHCPv6'

    # Scopes: two added, a third refused; a scope with markup comes back
    # the same, here and in the ProbeMatch.
    odd='onvif://www.onvif.org/name/a&amp;b&lt;c'
    call "<d:AddScopes><d:ScopeItem>$odd</d:ScopeItem><d:ScopeItem>onvif://www.onvif.org/location/desk</d:ScopeItem></d:AddScopes>"
    expect add "$STATUS" "200 OK"
    call '<d:AddScopes><d:ScopeItem>onvif://www.onvif.org/x</d:ScopeItem></d:AddScopes>'
    expect "third scope" "$STATUS" "500"
    expect "third scope" "$BODY" "ter:TooManyScopes"
    call '<d:GetScopes/>'
    expect scopes "$BODY" "<tt:ScopeDef>Configurable</tt:ScopeDef><tt:ScopeItem>$odd</tt:ScopeItem>"
    expect scopes "$BODY" "<tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/type/NetworkVideoTransmitter</tt:ScopeItem>"
    [[ "$(xmllint --xpath "string((//*[local-name()='ScopeItem'])[7])" "$D/reply.body")" == 'onvif://www.onvif.org/name/a&b<c' ]] ||
        fail "scope text: $BODY"
    ip -n "$CAM" route add 224.0.0.0/4 dev eth0 2>/dev/null || true
    expect_replies 1 odd --types dn:NetworkVideoTransmitter
    xml_ok "$D/odd/reply-1.xml"
    grep -qF "onvif://www.onvif.org/location/desk $odd</wsdd:Scopes>" "$D/odd/reply-1.xml" ||
        fail "scopes of the match: $(cat "$D/odd/reply-1.xml")"
    expect_replies 1 bydesk --scopes onvif://www.onvif.org/location/desk
    call '<d:RemoveScopes><d:ScopeItem>onvif://www.onvif.org/type/NetworkVideoTransmitter</d:ScopeItem></d:RemoveScopes>'
    expect "remove fixed" "$STATUS" "400"
    expect "remove fixed" "$BODY" "ter:FixedScope"
    call '<d:RemoveScopes><d:ScopeItem>onvif://www.onvif.org/location/desk</d:ScopeItem><d:ScopeItem>onvif://nowhere</d:ScopeItem></d:RemoveScopes>'
    expect "remove unknown" "$BODY" "ter:NoScope"
    call '<d:RemoveScopes><d:ScopeItem>onvif://www.onvif.org/location/desk</d:ScopeItem></d:RemoveScopes>'
    expect remove "$BODY" "<tds:RemoveScopesResponse><tds:ScopeItem>onvif://www.onvif.org/location/desk</tds:ScopeItem></tds:RemoveScopesResponse>"
    expect_replies 0 gone --scopes onvif://www.onvif.org/location/desk
    call '<d:SetScopes><d:Scopes>onvif://www.onvif.org/name/ZT-IPC</d:Scopes></d:SetScopes>'
    call '<d:SetScopes><d:Scopes>onvif://www.onvif.org/hardware/C100</d:Scopes></d:SetScopes>'
    expect "set fixed" "$BODY" "ter:ScopeOverwrite"

    # Discovery mode, through the device service.
    call '<d:SetDiscoveryMode><d:DiscoveryMode>NonDiscoverable</d:DiscoveryMode></d:SetDiscoveryMode>'
    expect setmode "$STATUS" "200 OK"
    call '<d:GetDiscoveryMode/>'
    expect getmode "$BODY" "<tds:DiscoveryMode>NonDiscoverable</tds:DiscoveryMode>"
    expect_replies 0 nondisc --types dn:NetworkVideoTransmitter
    call '<d:SetDiscoveryMode><d:DiscoveryMode>Discoverable</d:DiscoveryMode></d:SetDiscoveryMode>'
    expect_replies 1 disc --types dn:NetworkVideoTransmitter

    # Users: names and levels, never a password.
    call '<d:GetUsers/>'
    expect users "$BODY" "<tt:UserLevel>Administrator</tt:UserLevel>"
    expect_not users "$BODY" "Password"
    # Host name, network reports.
    call '<d:SetHostname><d:Name>other</d:Name></d:SetHostname>'
    expect hostname "$BODY" "ter:InvalidHostname"
    call '<d:GetHostname/>' plain
    expect hostname "$BODY" "<tt:Name>hostname</tt:Name>"
    call '<d:GetDNS/>'
    expect dns "$BODY" "<tt:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>10.77.0.1 0.0.0.0</tt:IPv4Address></tt:DNSManual>"
    call '<d:GetNetworkInterfaces/>'
    expect ifs "$BODY" "<tt:Address>10.77.0.2</tt:Address><tt:PrefixLength>24</tt:PrefixLength>"
    expect ifs "$BODY" "<tt:HwAddress>${mac:0:2}-${mac:2:2}-${mac:4:2}-${mac:6:2}-${mac:8:2}-${mac:10:2}</tt:HwAddress>"
    call '<d:GetNetworkDefaultGateway/>'
    expect gw "$BODY" "<tt:IPv4Address>10.77.0.1</tt:IPv4Address>"
    call '<d:GetNetworkProtocols/>'
    expect protos "$BODY" "<tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>80</tt:Port>"
    expect protos "$BODY" "<tt:Name>RTSP</tt:Name>"
    call '<d:GetScopes/>'
    expect_not "scopes after set" "$BODY" "location/desk"
    ;;
setters)
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    print() { "$CLI" call ds config.print "$1" | tr -d ' \t\n'; }
    # The accounts are not the ONVIF client's to change.
    before=$(print /user_management/root)$(print /user_management/third_account)
    call "<d:SetUser><d:User><tt:Username xmlns:tt=\"http://www.onvif.org/ver10/schema\">admin</tt:Username><tt:Password xmlns:tt=\"http://www.onvif.org/ver10/schema\">$(printf 'x%.0s' {1..40})</tt:Password></d:User></d:SetUser>"
    expect setuser "$STATUS" "400"
    expect setuser "$BODY" "<SOAP-ENV:Value>ter:OperationProhibited</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:FixedUser</SOAP-ENV:Value>"
    [[ "$(print /user_management/root)$(print /user_management/third_account)" == "$before" ]] || fail "accounts changed"
    call '<d:SetSystemFactoryDefault><d:FactoryDefault>Hard</d:FactoryDefault></d:SetSystemFactoryDefault>'
    expect factory "$STATUS" "500"
    expect factory "$BODY" "ter:ActionNotSupported"

    # The camera's clock, two years ahead; the host's stays.
    "$TOOLS/orva-msg" listen 0x5005 >"$D/msg5005.log" 2>&1 &
    PIDS+=("$!")
    sleep 0.2
    read -r Y MO DD HH MI SS SKEW < <($PY -c '
import datetime as d
n = d.datetime.now(d.timezone.utc).replace(microsecond=0)
t = n.replace(year=n.year + 2) if not (n.month == 2 and n.day == 29) else n.replace(year=n.year + 2, day=28)
print(t.year, t.month, t.day, t.hour, t.minute, t.second, int((t - n).total_seconds()))')
    dt() { echo "<d:SetSystemDateAndTime><d:DateTimeType>Manual</d:DateTimeType><d:DaylightSavings>false</d:DaylightSavings><d:UTCDateTime><tt:Time xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Hour>$4</tt:Hour><tt:Minute>$5</tt:Minute><tt:Second>$6</tt:Second></tt:Time><tt:Date xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Year>$1</tt:Year><tt:Month>$2</tt:Month><tt:Day>$3</tt:Day></tt:Date></d:UTCDateTime></d:SetSystemDateAndTime>"; }
    host_year=$(date -u +%Y)
    call "$(dt "$Y" "$MO" "$DD" "$HH" "$MI" "$SS")"
    expect settime "$STATUS" "200 OK"
    wait_for "$D/msg5005.log" '^20485 8 0000000004000000' 3
    call '<d:GetSystemDateAndTime/>' plain
    expect "camera time" "$BODY" "<tt:UTCDateTime><tt:Time>"
    expect "camera time" "$BODY" "<tt:Year>$Y</tt:Year>"
    expect "camera time" "$BODY" "<tt:DateTimeType>Manual</tt:DateTimeType>"
    [[ "$(date -u +%Y)" == "$host_year" ]] || fail "the host's clock moved"
    # A token made on the host's clock is now too old; one on the camera's passes.
    call '<d:GetDeviceInformation/>'
    expect "host-time token" "$BODY" "ter:NotAuthorized"
    "$PY" "$HERE/envelope.py" token "$USER_NAME" "$PASS" '<d:GetDeviceInformation/>' --skew "$SKEW" >"$D/env.xml"
    post "$D/env.xml"
    expect "camera-time token" "$STATUS" "200 OK"
    # Before the limit: refused, nothing changes.
    "$PY" "$HERE/envelope.py" token "$USER_NAME" "$PASS" "$(dt 1999 12 31 15 59 59)" --skew "$SKEW" >"$D/env.xml"
    post "$D/env.xml"
    expect "old time" "$STATUS" "500"
    call '<d:GetSystemDateAndTime/>' plain
    expect "after old time" "$BODY" "<tt:Year>$Y</tt:Year>"
    tok() { "$PY" "$HERE/envelope.py" token "$USER_NAME" "$PASS" "$1" --skew "$SKEW" >"$D/env.xml"; post "$D/env.xml"; }

    # Addressing and ports, as the store keeps them.
    tok '<d:SetDNS><d:FromDHCP>false</d:FromDHCP><d:DNSManual><tt:Type xmlns:tt="http://www.onvif.org/ver10/schema">IPv4</tt:Type><tt:IPv4Address xmlns:tt="http://www.onvif.org/ver10/schema">10.77.0.9</tt:IPv4Address></d:DNSManual></d:SetDNS>'
    expect setdns "$STATUS" "200 OK"
    expect setdns "$(print /protocol/static)" '"pri_dns":"10.77.0.9"'
    tok '<d:SetNetworkInterfaces><d:InterfaceToken>eth0</d:InterfaceToken><d:NetworkInterface><tt:IPv4 xmlns:tt="http://www.onvif.org/ver10/schema"><tt:Manual><tt:Address>10.77.0.2</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:IPv4></d:NetworkInterface></d:SetNetworkInterfaces>'
    expect setif "$BODY" "<tds:RebootNeeded>false</tds:RebootNeeded>"
    expect setif "$(print /protocol/static)" '"ipaddr":"10.77.0.2"'
    tok '<d:SetNetworkProtocols><d:NetworkProtocols><tt:Name xmlns:tt="http://www.onvif.org/ver10/schema">HTTP</tt:Name><tt:Enabled xmlns:tt="http://www.onvif.org/ver10/schema">true</tt:Enabled><tt:Port xmlns:tt="http://www.onvif.org/ver10/schema">8080</tt:Port></d:NetworkProtocols></d:SetNetworkProtocols>'
    expect setproto "$STATUS" "200 OK"
    expect setproto "$(print /uhttpd/main)" '"listen_http":"8080"'
    for i in $(seq 50); do
        code=$(ip netns exec "$LAN" curl -s -o /dev/null -w '%{http_code}' http://10.77.0.2:8080/ || true)
        [[ "$code" != 000 ]] && break
        sleep 0.1
    done
    [[ "$code" != 000 ]] || fail "the local API does not answer on 8080"
    for port in 80 2020; do
        ip netns exec "$LAN" curl -s -o "$D/p.body" -H 'Content-Type: application/soap+xml' --data-binary \
            "$("$PY" "$HERE/envelope.py" plain '<d:GetSystemDateAndTime/>')" "http://10.77.0.2:$port/onvif/device_service" ||
            fail "SOAP on $port"
        grep -q 'GetSystemDateAndTimeResponse' "$D/p.body" || fail "SOAP on $port: $(cat "$D/p.body")"
    done
    # The interface still holds the address SetNetworkInterfaces repeated.
    ip -n "$CAM" -4 addr show dev eth0 | grep -q 'inet 10.77.0.2/24' || fail "eth0: $(ip -n "$CAM" -4 addr show dev eth0)"

    # A reboot is answered, then the monitor starts the camera again.
    tok '<d:SystemReboot/>'
    expect reboot "$BODY" "<tds:Message>Rebooting in 30 seconds</tds:Message>"
    for i in $(seq 300); do
        [[ "$(grep -c '^STATE ORVA_START_DONE' "$D/monitor.log")" -ge 2 ]] && break
        sleep 0.1
    done
    [[ "$(grep -c '^STATE ORVA_START_DONE' "$D/monitor.log")" -ge 2 ]] || fail "no restart after the reboot"
    ;;
npm)
    export ONVIF_NODE_MODULES="$BUILD/tests/e2e/onvif/npm/node_modules"
    [[ -d "$ONVIF_NODE_MODULES/onvif" ]] ||
        fail "the npm onvif client is missing in $ONVIF_NODE_MODULES: npm_setup.sh (the e2e_onvif_npm_setup test) failed"
    export ONVIF_USER="$USER_NAME" ONVIF_PASS="$PASS" ONVIF_RAW_DIR="$D/raw"
    mkdir -p "$ONVIF_RAW_DIR"
    node() {   # node STEP ARGS...: device.js in the LAN namespace, its lines in $D/STEP.out
        local step="$1"
        ip netns exec "$LAN" /usr/bin/node "$HERE/device.js" "$@" >"$D/$step.out" 2>&1 ||
            fail "device.js $*: $(cat "$D/$step.out")"
        OUT="$(cat "$D/$step.out")"
        sed "s/^/$step: /" "$D/$step.out"
    }
    line() { grep -m1 "^$1 " <<<"$OUT" | cut -d' ' -f2-; }
    "$TOOLS/orva-msg" listen 0x5506 >"$D/msg5506.log" 2>&1 &
    PIDS+=("$!")
    "$TOOLS/orva-msg" listen 0x5005 >"$D/msg5005.log" 2>&1 &
    PIDS+=("$!")
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    mac=$(camera_mac)
    [[ "$mac" =~ ^[0-9a-f]{12}$ ]] || fail "no MAC in basic_info: '$mac'"

    # Discovery: one match, the device service's address, the MAC in the
    # endpoint; the probe (Types dn:NetworkVideoTransmitter) is reported.
    node probe
    [[ "$(line count)" == 1 ]] || fail "probe: $OUT"
    [[ "$(line xaddrs)" == "http://10.77.0.2:2020/onvif/device_service" ]] || fail "probe XAddrs: $OUT"
    [[ "$(line address)" == "uuid:3fa1fe68-b915-4053-a3e1-$mac" ]] || fail "probe address: $OUT"
    wait_for "$D/msg5506.log" '^21766 4 0a4d0001' 3

    # Without credentials: the time; then the services with their
    # capabilities (media2 off: six).
    node time
    host=$(date -u +%s)
    cam_t=$(date -u -d "$(line time)" +%s) || fail "time: $OUT"
    (( cam_t - host < 5 && host - cam_t < 5 )) || fail "camera time $(line time), host $(date -u -Is)"
    node services
    [[ "$(line count)" == 6 ]] || fail "services: $OUT"
    [[ "$(grep -c ' http://10.77.0.2:2020/onvif/service 2.20 caps$' <<<"$OUT")" == 6 ]] || fail "services: $OUT"
    for ns in device/wsdl media/wsdl events/wsdl analytics/wsdl imaging/wsdl deviceIO/wsdl; do
        grep -q "^service http://www.onvif.org/ver[12]0/$ns " <<<"$OUT" || fail "no $ns service: $OUT"
    done
    [[ "$(line media2)" == false ]] || fail "media2: $OUT"
    # The account's token, on the host's clock (still the camera's).
    node info
    [[ "$(line model)" == "Vorn C100" ]] || fail "info: $OUT"
    [[ "$(line manufacturer)" == "Ostrel" ]] || fail "info (empty manufacturer): $OUT"
    [[ "$(line serialNumber)" == "${mac:4}" ]] || fail "info serial: $OUT"

    # The camera's clock two years ahead: 0x5005 {0, 4}; the client's read
    # back follows it, the host's clock does not.
    host_year=$(date -u +%Y)
    node settime 2
    wait_for "$D/msg5005.log" '^20485 8 0000000004000000' 3
    [[ "$(line time)" == "$((host_year + 2))"-* ]] || fail "time after the set: $OUT"
    [[ "$(date -u +%Y)" == "$host_year" ]] || fail "the host's clock moved"
    # A new Cam: refused on the host's clock, let in once it took the
    # camera's; a zeep token on the host's clock is refused.
    node newcam
    [[ "$(line before)" == NotAuthorized ]] || fail "newcam before the time: $OUT"
    [[ "$(line time)" == "$((host_year + 2))"-* ]] || fail "newcam time: $OUT"
    [[ "$(line model)" == "Vorn C100" ]] || fail "newcam info: $OUT"
    call '<d:GetDeviceInformation/>'
    expect "zeep token on the host's clock" "$STATUS" "400"
    expect "zeep token on the host's clock" "$BODY" "ter:NotAuthorized"
    n=$(ls "$ONVIF_RAW_DIR" | wc -l)
    ((n >= 8)) || fail "only $n raw replies linted"
    ;;
util)
    command -v onvif-util >/dev/null || fail "onvif-util (Debian onvif-tools) is not installed"
    "$TOOLS/orva-msg" listen 0x5506 >"$D/msg5506.log" 2>&1 &
    PIDS+=("$!")
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    model=$("$CLI" call ds config.print /device_info/info | tr -d '\n' | grep -oE '"device_model"[^,}]*' | cut -d'"' -f4)
    [[ -n "$model" ]] || fail "no device_model"
    ip netns exec "$LAN" timeout 20 onvif-util -a >"$D/util.out" 2>&1 || fail "onvif-util -a: $(cat "$D/util.out")"
    cat "$D/util.out"
    grep -q 'Found 1 cameras' "$D/util.out" || fail "onvif-util -a: $(cat "$D/util.out")"
    grep -q "10.77.0.2.*$model" "$D/util.out" || fail "onvif-util -a names no 10.77.0.2 $model: $(cat "$D/util.out")"
    # Its probe is answered, but is not the NetworkVideoTransmitter one.
    sleep 0.3
    if grep -q '^21766' "$D/msg5506.log"; then fail "0x5506 for onvif-util's probe: $(cat "$D/msg5506.log")"; fi
    ;;
tokens)
    # Debian's onvif-util keeps one Nonce for its session, with a new
    # Created (to the millisecond) per request; the seen-token table keys on
    # both, and a read may repeat its own token.
    command -v onvif-util >/dev/null || fail "onvif-util (Debian onvif-tools) is not installed"
    command -v ffprobe >/dev/null || fail "ffprobe (ffmpeg) is not installed"
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 20
    wait_streaming_ready "$D/monitor.log" 30
    printf 'get profiles\nget rtsp\nquit\n' |
        ip netns exec "$LAN" timeout 30 onvif-util -u "$USER_NAME" -p "$PASS" 10.77.0.2 >"$D/util.out" 2>&1 ||
        fail "onvif-util session: $(cat "$D/util.out")"
    cat "$D/util.out"
    expect_not "onvif-util session" "$(cat "$D/util.out")" "NotAuthorized"
    for p in profile_1 profile_2; do
        grep -q "$p" "$D/util.out" || fail "onvif-util does not list $p: $(cat "$D/util.out")"
    done
    uri=$(grep -oE 'rtsp://[^ ]+' "$D/util.out" | head -1)
    [[ "$uri" == "rtsp://10.77.0.2:554/stream1" ]] || fail "onvif-util's rtsp address: '$uri'"
    got=$(ip netns exec "$LAN" timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height \
        -of csv=p=0 "rtsp://$USER_NAME:$PASS@10.77.0.2:554/stream1" 2>"$D/ffprobe.err") ||
        fail "ffprobe $uri: $(cat "$D/ffprobe.err")"
    grep -qx "h264,1920,1080" <<<"$got" || fail "the address onvif-util got plays: $got"
    # One zeep-signed envelope sent twice (the same Nonce and Created): a
    # request that changes state is refused the second time, a read from the
    # same address is answered again, from another address refused.
    ip -n "$LAN" addr add 10.77.0.3/24 dev lan0
    send() {   # send FILE SOURCE: sets STATUS and BODY
        ip netns exec "$LAN" curl -s -S --interface "$2" -D "$D/reply.head" -o "$D/reply.body" \
            -H 'Content-Type: application/soap+xml; charset=utf-8' --data-binary @"$1" \
            "http://10.77.0.2:2020/onvif/device_service" >/dev/null || fail "curl"
        STATUS="$(head -n1 "$D/reply.head" | tr -d '\r')"
        BODY="$(cat "$D/reply.body")"
        [[ -z "$BODY" ]] || xml_ok "$D/reply.body"
    }
    read -r Y MO DD HH MI SS < <(date -u '+%Y %-m %-d %-H %-M %-S')
    envelope_to "$D/settime.xml" "<d:SetSystemDateAndTime><d:DateTimeType>Manual</d:DateTimeType><d:DaylightSavings>false</d:DaylightSavings><d:UTCDateTime><tt:Time xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Hour>$HH</tt:Hour><tt:Minute>$MI</tt:Minute><tt:Second>$SS</tt:Second></tt:Time><tt:Date xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Year>$Y</tt:Year><tt:Month>$MO</tt:Month><tt:Day>$DD</tt:Day></tt:Date></d:UTCDateTime></d:SetSystemDateAndTime>"
    send "$D/settime.xml" 10.77.0.1
    expect "SetSystemDateAndTime" "$STATUS" "200 OK"
    send "$D/settime.xml" 10.77.0.1
    expect "SetSystemDateAndTime again" "$STATUS" "400"
    expect "SetSystemDateAndTime again" "$BODY" "ter:NotAuthorized"
    envelope_to "$D/profiles.xml" '<trt:GetProfiles xmlns:trt="http://www.onvif.org/ver10/media/wsdl"/>'
    for src in 10.77.0.1 10.77.0.1 10.77.0.3; do
        send "$D/profiles.xml" "$src"
        if [[ "$src" == 10.77.0.3 ]]; then
            expect "GetProfiles repeated from another address" "$STATUS" "400"
            expect "GetProfiles repeated from another address" "$BODY" "ter:NotAuthorized"
        else
            expect "GetProfiles from $src" "$STATUS" "200 OK"
            expect "GetProfiles from $src" "$BODY" 'token="profile_2"'
        fi
    done
    # The same Nonce with a new Created is a new token, for any request.
    "$PY" "$HERE/envelope.py" token "$USER_NAME" "$PASS" '<d:GetDeviceInformation/>' --nonce "session-$$" >"$D/n1.xml"
    "$PY" "$HERE/envelope.py" token "$USER_NAME" "$PASS" '<d:GetDeviceInformation/>' --nonce "session-$$" --skew -30 >"$D/n2.xml"
    send "$D/n1.xml" 10.77.0.3
    expect "nonce, first Created" "$STATUS" "200 OK"
    send "$D/n2.xml" 10.77.0.1
    expect "nonce, second Created" "$STATUS" "200 OK"
    ;;
*) fail "unknown case $CASE" ;;
esac
echo PASS
