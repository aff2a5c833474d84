#!/usr/bin/env bash
# The media services of the real camera: a camera namespace with "eth0" at
# 10.77.0.2/24 and a client namespace at 10.77.0.1 where curl posts the
# envelopes of envelope.py (zeep's UsernameToken) and ffprobe plays the
# stream addresses with the third account. Every reply goes through xmllint.
# One case per run:
#   media_test.sh profiles|encoder|osd|media2|smartip|snapshot
# (smartip: the camera on DHCP, busybox udhcpd in the client namespace
# handing out 10.77.0.2.)
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/onvif_lib.sh"
CASE="$1"
command -v ffprobe >/dev/null || fail "ffprobe (ffmpeg) is not installed"

new_root
netns_setup "media$CASE"
D="$E2E_ROOT"
USER_NAME=onvifuser
PASS='Onvif-Pass-2024'
MEDIA2=off
[[ "$CASE" == media2 || "$CASE" == snapshot ]] && MEDIA2=on
WAN=static
[[ "$CASE" == smartip ]] && WAN=dhcp
# Static 10.77.0.2 (or DHCP) on a plain eth0, the third account, the media2
# switch.
onvif_root_net "$ORVA_ROOT" "$WAN"
bash "$HERE/third_account.sh" "$ORVA_ROOT" "$USER_NAME" "$PASS" || fail "third account"
onvif_root_media2 "$ORVA_ROOT" "$MEDIA2"
if [[ "$WAN" == static ]]; then
    ip -n "$CAM" addr add 10.77.0.2/24 dev eth0
else
    printf '%s\n' "start 10.77.0.2" "end 10.77.0.2" "interface lan0" "lease_file $D/udhcpd.leases" \
        "pidfile $D/udhcpd.pid" "option subnet 255.255.255.0" "option router 10.77.0.1" "option dns 10.77.0.1" \
        "option lease 600" >"$D/udhcpd.conf"
    touch "$D/udhcpd.leases"
    in_ns "$LAN" "$D/udhcpd.log" busybox udhcpd -f "$D/udhcpd.conf"
fi
ip -n "$CAM" link set eth0 up

post() {   # post FILE: sets STATUS and BODY (linted)
    post_raw "$1" /onvif/device_service
    [[ -z "$BODY" ]] || xml_ok "$D/reply.body"
}
TRT='xmlns:trt="http://www.onvif.org/ver10/media/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
TR2='xmlns:tr2="http://www.onvif.org/ver20/media/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
call() {   # call BODY_XML [plain]: with a fresh token unless "plain"
    envelope_to "$D/env.xml" "$1" "${2:-}"
    post "$D/env.xml"
}
field() {   # field XPATH: over the last reply
    xmllint --xpath "$1" "$D/reply.body" 2>/dev/null
}
store() { "$CLI" call ds config.print "$1" | tr -d ' \t\n'; }
probe_stream() {   # probe_stream URI: "codec WxH" lines of its streams
    ip netns exec "$LAN" timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height \
        -of csv=p=0 "$1" 2>"$D/ffprobe.err" || fail "ffprobe $1: $(cat "$D/ffprobe.err")"
}
with_creds() { sed "s#rtsp://#rtsp://$USER_NAME:$PASS@#" <<<"$1"; }
# npm onvif, installed by npm_setup.sh (the e2e_onvif_npm_setup test).
npm_connect() {   # [setenc PROFILE]: prints media_connect.js's JSON
    local dir="$BUILD/tests/e2e/onvif/npm"
    [[ -d "$dir/node_modules/onvif" ]] ||
        fail "the npm onvif client is missing in $dir/node_modules: npm_setup.sh (the e2e_onvif_npm_setup test) failed"
    mkdir -p "$D/npm-requests"
    ip netns exec "$LAN" env NODE_PATH="$dir/node_modules" ONVIF_DUMP_DIR="$D/npm-requests" node "$HERE/media_connect.js" 10.77.0.2 "$USER_NAME" "$PASS" "$@" \
        2>"$D/npm.err" || fail "npm onvif: $(cat "$D/npm.err")"
    # ONVIF_KEEP_REQUESTS=DIR keeps the client's envelopes (fuzz seeds).
    [[ -z "${ONVIF_KEEP_REQUESTS:-}" ]] || cp -r "$D/npm-requests" "$ONVIF_KEEP_REQUESTS-$CASE"
}
json_get() { $PY -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2], {}, {"d": d}))' "$1" "$2"; }

# The snapshot case reads the media interface's calls: which JPEG channels
# were made, at what size, and when they went.
[[ "$CASE" == snapshot ]] && export ORVA_MI_CALL_LOG=/tmp/mi_calls.log
start_camera_netns "$D/monitor.log"
wait_streaming_ready "$D/monitor.log" 30

case "$CASE" in
profiles)
    # npm onvif connects over media and gets both addresses.
    out=$(npm_connect)
    echo "npm onvif: $out"
    [[ "$(json_get "$out" 'd["media2"]')" == False ]] || fail "media2 taken while off: $out"
    [[ "$(json_get "$out" '[(p["token"], p["encoder"], p["width"], p["height"], p["uri"]) for p in d["profiles"]]')" == \
        "[('profile_1', 'main', 1920, 1080, 'rtsp://10.77.0.2:554/stream1'), ('profile_2', 'minor', 640, 360, 'rtsp://10.77.0.2:554/stream2')]" ]] ||
        fail "npm onvif profiles: $out"
    [[ "$(json_get "$out" 'd["sources"]')" == 1 ]] || fail "npm onvif video sources: $out"
    [[ "$(json_get "$out" "[x for x in d['actions'] if 'ver20/media' in x]")" == "[]" ]] || fail "media2 used: $out"
    call "<trt:GetProfiles $TRT/>"
    expect profiles "$STATUS" "200"
    [[ "$(field 'count(//*[local-name()="Profiles"])')" == 2 ]] || fail "two profiles: $BODY"
    for i in 1 2; do
        p="//*[local-name()='Profiles'][$i]"
        tok=$(field "string($p/@token)")
        [[ "$tok" == "profile_$i" ]] || fail "profile $i token '$tok'"
        [[ "$(field "string($p/@fixed)")" == true ]] || fail "profile $i fixed"
    done
    ve() { field "string(//*[local-name()='Profiles'][$1]/*[local-name()='VideoEncoderConfiguration']/$2)"; }
    [[ "$(ve 1 @token)" == main && "$(ve 2 @token)" == minor ]] || fail "encoder tokens"
    [[ "$(ve 1 "*[local-name()='Resolution']/*[local-name()='Width']")" == 1920 ]] || fail "main width"
    [[ "$(ve 1 "*[local-name()='Resolution']/*[local-name()='Height']")" == 1080 ]] || fail "main height"
    [[ "$(ve 2 "*[local-name()='Resolution']/*[local-name()='Width']")" == 640 ]] || fail "minor width"
    [[ "$(ve 2 "*[local-name()='Resolution']/*[local-name()='Height']")" == 360 ]] || fail "minor height"
    [[ "$(ve 1 "*[local-name()='RateControl']/*[local-name()='FrameRateLimit']")" == 15 ]] || fail "frame rate"
    [[ "$(ve 1 "*[local-name()='SessionTimeout']")" == PT0H1M5S ]] || fail "session timeout"
    # The same source, audio and analytics configurations in both.
    for part in VideoSourceConfiguration AudioSourceConfiguration AudioEncoderConfiguration VideoAnalyticsConfiguration; do
        a=$(xmllint --xpath "//*[local-name()='Profiles'][1]/*[local-name()='$part']" "$D/reply.body")
        b=$(xmllint --xpath "//*[local-name()='Profiles'][2]/*[local-name()='$part']" "$D/reply.body")
        [[ -n "$a" && "$a" == "$b" ]] || fail "$part differs: $a / $b"
    done
    expect bounds "$BODY" '<tt:Bounds height="1080" width="1920" y="0" x="0"'
    expect audio "$BODY" '<tt:SampleRate>8000</tt:SampleRate>'
    expect audio "$BODY" '<tt:Bitrate>65536</tt:Bitrate>'
    expect layout "$BODY" '<tt:Translate y="-1" x="-1"'
    expect layout "$BODY" '<tt:Scale y="0.109999999" x="0.0900000036"'
    # The whole frame is one region: every cell.
    cells=$(field "string(//*[local-name()='SimpleItem'][@Name='ActiveCells']/@Value)")
    [[ "$cells" == "0P8A8A==" ]] || fail "ActiveCells '$cells'"
    expect_not ptz "$BODY" "PTZConfiguration"

    call "<trt:GetProfile $TRT><trt:ProfileToken>profile_2</trt:ProfileToken></trt:GetProfile>"
    expect profile "$STATUS" "200"
    [[ "$(field 'string(//*[local-name()="Profile"]/@token)')" == profile_2 ]] || fail "GetProfile token: $BODY"
    [[ "$(field 'count(//*[local-name()="Rule"]//*[local-name()="SimpleItem"])')" == 1 ]] || fail "rule items"
    call "<trt:GetProfile $TRT><trt:ProfileToken>profile_3</trt:ProfileToken></trt:GetProfile>"
    expect profile3 "$STATUS" "500"

    for i in 1 2; do
        call "<trt:GetStreamUri $TRT><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>HTTP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>profile_$i</trt:ProfileToken></trt:GetStreamUri>"
        expect uri "$STATUS" "200"
        uri=$(field "string(//*[local-name()='Uri'])")
        [[ "$uri" == "rtsp://10.77.0.2:554/stream$i" ]] || fail "uri $i: $uri"
        expect uri "$BODY" "<tt:Timeout>PT0H0M2S</tt:Timeout>"
        got=$(probe_stream "$(with_creds "$uri")")
        size=$([[ $i == 1 ]] && echo "1920,1080" || echo "640,360")
        grep -qx "h264,$size" <<<"$got" || fail "stream $i: $got"
        grep -qvE '^h264,' <<<"$got" || fail "stream $i without audio: $got"
    done
    call "<trt:GetStreamUri $TRT><trt:ProfileToken>%s%s%n</trt:ProfileToken></trt:GetStreamUri>"
    expect badtoken "$STATUS" "500"
    # Key frames: an unknown profile is refused by the streaming server's
    # answer, a known one gets the empty response.
    call "<trt:SetSynchronizationPoint $TRT><trt:ProfileToken>profile_3</trt:ProfileToken></trt:SetSynchronizationPoint>"
    expect sync3 "$STATUS" "400"
    expect sync3 "$BODY" "ter:InvalidArgVal"
    call "<trt:SetSynchronizationPoint $TRT><trt:ProfileToken>profile_2</trt:ProfileToken></trt:SetSynchronizationPoint>"
    expect sync2 "$STATUS" "200"
    expect sync2 "$BODY" "<trt:SetSynchronizationPointResponse></trt:SetSynchronizationPointResponse>"
    # Credentials: the service capabilities need none, the fixed replies do,
    # and they change nothing.
    call "<trt:GetServiceCapabilities $TRT/>" plain
    expect caps "$STATUS" "200"
    expect caps "$BODY" '<trt:ProfileCapabilities MaximumNumberOfProfiles="10"'
    before=$(store /video/main)
    call "<trt:AddVideoEncoderConfiguration $TRT><trt:ProfileToken>profile_1</trt:ProfileToken><trt:ConfigurationToken>minor</trt:ConfigurationToken></trt:AddVideoEncoderConfiguration>" plain
    expect addve "$STATUS" "400"
    expect addve "$BODY" "ter:NotAuthorized"
    call "<trt:AddVideoEncoderConfiguration $TRT><trt:ProfileToken>profile_1</trt:ProfileToken><trt:ConfigurationToken>minor</trt:ConfigurationToken></trt:AddVideoEncoderConfiguration>"
    expect addve "$STATUS" "200"
    expect addve "$BODY" "<trt:AddVideoEncoderConfigurationResponse></trt:AddVideoEncoderConfigurationResponse>"
    [[ "$(store /video/main)" == "$before" ]] || fail "AddVideoEncoderConfiguration changed the store"
    call "<tmd:GetServiceCapabilities xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\"/>" plain
    expect tmdcaps "$STATUS" "400"
    call "<tmd:GetServiceCapabilities xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\"/>"
    expect tmdcaps "$BODY" 'AudioSources="1"'
    call "<trt:GetAudioEncoderConfigurations $TRT/>"
    expect aenc "$BODY" "<tt:Encoding>G711</tt:Encoding><tt:Bitrate>65536</tt:Bitrate><tt:SampleRate>8000</tt:SampleRate>"
    call "<trt:GetGuaranteedNumberOfVideoEncoderInstances $TRT><trt:ConfigurationToken>vsconf</trt:ConfigurationToken></trt:GetGuaranteedNumberOfVideoEncoderInstances>"
    expect instances "$BODY" "<trt:TotalNumber>1</trt:TotalNumber><trt:H264>1</trt:H264>"
    # Media2 off: no tr2 rows, no tr2 declaration, not in GetServices.
    call "<tr2:GetProfiles $TR2/>"
    expect tr2off "$STATUS" 500
    expect tr2off "$BODY" "ter:ActionNotSupported"
    expect_not tr2off "$BODY" 'xmlns:tr2'
    call '<d:GetServices><d:IncludeCapability>false</d:IncludeCapability></d:GetServices>' plain
    expect_not services "$BODY" 'ver20/media/wsdl'
    expect_not services "$BODY" 'xmlns:tr2'
    # Static addressing: the address handed out is left alone.
    sleep 1.5
    [[ "$(store /protocol/wan)" == *'"wan_type":"static"'* ]] || fail "wan type changed"
    ;;
encoder)
    call "<trt:GetVideoSources $TRT/>"
    expect sources "$BODY" '<trt:VideoSources token="raw_vs1" ><tt:Framerate>30</tt:Framerate><tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height>'
    call "<trt:GetVideoSourceConfigurations $TRT/>"
    expect vsc "$BODY" '<trt:Configurations token="vsconf" ><tt:Name>VideoSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>raw_vs1</tt:SourceToken><tt:Bounds height="1080" width="1920" y="0" x="0">'
    call "<trt:GetVideoSourceConfigurationOptions $TRT/>"
    expect vsco "$BODY" '<tt:XRange><tt:Min>0</tt:Min><tt:Max>10</tt:Max></tt:XRange>'
    expect vsco "$BODY" '<tt:WidthRange><tt:Min>0</tt:Min><tt:Max>1920</tt:Max></tt:WidthRange>'
    call "<trt:GetCompatibleVideoEncoderConfigurations $TRT><trt:ProfileToken>profile_2</trt:ProfileToken></trt:GetCompatibleVideoEncoderConfigurations>"
    [[ "$(field 'count(//*[local-name()="Configurations"])')" == 1 ]] || fail "compatible: $BODY"
    expect compatible "$BODY" 'token="minor"'
    call "<trt:GetCompatibleVideoEncoderConfigurations $TRT><trt:ProfileToken>profile_9</trt:ProfileToken></trt:GetCompatibleVideoEncoderConfigurations>"
    expect compatible9 "$STATUS" 500
    call "<trt:GetVideoEncoderConfigurationOptions $TRT><trt:ConfigurationToken>minor</trt:ConfigurationToken><trt:ProfileToken>profile_1</trt:ProfileToken></trt:GetVideoEncoderConfigurationOptions>"
    expect options "$BODY" '<tt:ResolutionsAvailable><tt:Width>640</tt:Width><tt:Height>360</tt:Height></tt:ResolutionsAvailable>'
    expect options "$BODY" '<tt:BitrateRange><tt:Min>64</tt:Min><tt:Max>1024</tt:Max></tt:BitrateRange>'
    expect options "$BODY" '<tt:FrameRateRange><tt:Min>15</tt:Min><tt:Max>15</tt:Max></tt:FrameRateRange>'

    vec() {   # vec TOKEN INNER: a SetVideoEncoderConfiguration
        call "<trt:SetVideoEncoderConfiguration $TRT><trt:Configuration token=\"$1\"><tt:Name>VideoEncoder_1</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding>$2<tt:SessionTimeout>PT60S</tt:SessionTimeout></trt:Configuration><trt:ForcePersistence>true</trt:ForcePersistence></trt:SetVideoEncoderConfiguration>"
    }
    before=$(store /video/main)
    # Refusals change nothing: a profile other than Main, a third stream,
    # no resolution, a part out of order, a bad number.
    for bad in "main|<tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:Resolution><tt:H264><tt:GovLength>25</tt:GovLength><tt:H264Profile>High</tt:H264Profile></tt:H264>" \
               "third|<tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:Resolution>" \
               "main|<tt:Quality>3</tt:Quality>" \
               "main|<tt:Width>1280</tt:Width><tt:Resolution><tt:Height>720</tt:Height></tt:Resolution>" \
               "main|<tt:Resolution><tt:Width>12x</tt:Width><tt:Height>720</tt:Height></tt:Resolution>"; do
        vec "${bad%%|*}" "${bad#*|}"
        expect "refused ${bad:0:40}" "$STATUS" 500
        [[ -z "$BODY" ]] || fail "refusal with a body: $BODY"
    done
    # npm onvif's setVideoEncoderConfiguration: High is refused, Main taken.
    out=$(npm_connect setenc High)
    [[ "$out" == *'"error"'* ]] || fail "High profile accepted: $out"
    [[ "$(store /video/main)" == "$before" ]] || fail "a refused set changed /video/main"
    out=$(npm_connect setenc Main)
    [[ "$out" == '{"width":1280,"height":720}' ]] || fail "npm set: $out"
    main=$(store /video/main)
    expect npm-stored "$main" '"resolution":"1280*720"'
    expect npm-stored "$main" '"frame_rate":"65551"'
    expect npm-stored "$main" '"bitrate":"1024"'
    # 1280x720 at 15 fps and 1000 kbit/s: the capability's 1024.
    vec main "<tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:Resolution><tt:Quality>4</tt:Quality><tt:RateControl><tt:FrameRateLimit>15</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>1000</tt:BitrateLimit></tt:RateControl><tt:H264><tt:GovLength>30</tt:GovLength><tt:H264Profile>Main</tt:H264Profile></tt:H264><tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
    expect set "$STATUS" 200
    expect set "$BODY" "<trt:SetVideoEncoderConfigurationResponse></trt:SetVideoEncoderConfigurationResponse>"
    main=$(store /video/main)
    expect stored "$main" '"resolution":"1280*720"'
    expect stored "$main" '"frame_rate":"65551"'
    expect stored "$main" '"bitrate":"1024"'
    expect stored "$main" '"quality":"3"'
    # The live stream follows.
    for ((i = 0; i < 40; i++)); do
        got=$(probe_stream "$(with_creds rtsp://10.77.0.2:554/stream1)")
        grep -qx "h264,1280,720" <<<"$got" && break
        sleep 0.5
    done
    grep -qx "h264,1280,720" <<<"$got" || fail "stream after the set: $got"
    call "<trt:GetVideoEncoderConfiguration $TRT><trt:ConfigurationToken>main</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>"
    expect get "$BODY" '<tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:Resolution>'
    # A size the video module refuses is a fault of the store's answer.
    vec minor "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
    expect minorbig "$STATUS" 500
    ;;
osd)
    osd_body() {   # osd_body ACTION OSD_ATTRS INNER
        printf '<trt:%s %s><trt:OSD %s><tt:VideoSourceConfigurationToken>vsconf</tt:VideoSourceConfigurationToken>%s</trt:OSD></trt:%s>' \
            "$1" "$TRT" "$2" "$3" "$1"
    }
    call "$(osd_body CreateOSD 'token="x"' '<tt:Type>Text</tt:Type><tt:Position><tt:Type>Custom</tt:Type><tt:Pos x="0.5" y="-0.5"/></tt:Position><tt:TextString><tt:Type>Plain</tt:Type><tt:PlainText>Door</tt:PlainText></tt:TextString>')"
    expect create "$STATUS" 200
    expect create "$BODY" "<trt:OSDToken>textOSD</trt:OSDToken>"
    label=$(store /OSD/label_info)
    expect label "$label" '"enabled":"on"'
    expect label "$label" '"text":"Door"'
    expect label "$label" '"x_coor":"7500"'
    expect label "$label" '"y_coor":"7500"'
    # A label with markup in it reads back unchanged.
    call "$(osd_body SetOSD 'token="textOSD"' '<tt:Type>Text</tt:Type><tt:Position><tt:Type>Custom</tt:Type><tt:Pos x="-1" y="1"/></tt:Position><tt:TextString><tt:Type>Plain</tt:Type><tt:PlainText>A&lt;B&amp;C</tt:PlainText></tt:TextString>')"
    expect setosd "$STATUS" 200
    call "<trt:GetOSDs $TRT><trt:ConfigurationToken>vsconf</trt:ConfigurationToken></trt:GetOSDs>"
    expect getosds "$STATUS" 200
    [[ "$(field "string(//*[local-name()='OSDs'][@token='textOSD']//*[local-name()='PlainText'])")" == 'A<B&C' ]] ||
        fail "label text: $BODY"
    expect getosds "$BODY" '<tt:Pos y="1" x="-1"'
    call "<trt:GetOSDs $TRT><trt:ConfigurationToken>other</trt:ConfigurationToken></trt:GetOSDs>"
    expect getosds-other "$STATUS" 500
    # The date: on by CreateOSD DateAndTime, off by DeleteOSD.
    call "$(osd_body CreateOSD 'token="y"' '<tt:Type>Text</tt:Type><tt:Position><tt:Type>Custom</tt:Type></tt:Position><tt:TextString><tt:Type>DateAndTime</tt:Type></tt:TextString>')"
    expect createdate "$BODY" "<trt:OSDToken>timeOSD</trt:OSDToken>"
    expect date "$(store /OSD/date)" '"x_coor":"5000","y_coor":"5000","enabled":"on"'
    call "<trt:DeleteOSD $TRT><trt:OSDToken>timeOSD</trt:OSDToken></trt:DeleteOSD>"
    expect delete "$STATUS" 200
    expect date "$(store /OSD/date)" '"enabled":"off"'
    call "<trt:DeleteOSD $TRT><trt:OSDToken>cover</trt:OSDToken></trt:DeleteOSD>"
    expect deletecover "$STATUS" 500
    call "$(osd_body SetOSD 'token="ROI"' '<tt:Type>Text</tt:Type>')"
    expect roi "$STATUS" 500
    call "$(osd_body CreateOSD 'token="z"' '<tt:Type>Text</tt:Type><tt:TextString><tt:Type>Plain</tt:Type></tt:TextString>')"
    expect noplain "$STATUS" 500
    call "<trt:GetOSDOptions $TRT/>"
    expect options "$BODY" '<tt:MaximumNumberOfOSDs  DateAndTime="1" Time="0" Date="0" PlainText="1" Image="0" Total="2"></tt:MaximumNumberOfOSDs >'
    # A client's own store request: refused unless it is a set of the two
    # OSD sections.
    osd_before=$(store /OSD/label_info)$(store /OSD/date)
    cover_before=$(store /cover/cover)
    main_before=$(store /video/main)
    for any in '{"method":"delete","OSD":{"label_info_1":{}}}' \
               '{"method":"add","OSD":{"label_info_1":{"text":"x"}}}' \
               '{"method":"set","video":{"main":{"resolution":"1280*720"}}}' \
               '{"method":"set","cover":{"cover":{"enabled":"on"}}}' \
               '{"method":"set","OSD":{"font":{"size":"auto"}}}' \
               '{"method":"set","OSD":{"label_info_1":{"text":"x"}},"video":{"main":{}}}' \
               'not json'; do
        attr=$(sed 's/"/\&quot;/g' <<<"$any")
        for action in CreateOSD SetOSD; do
            call "$(osd_body $action "token=\"textOSD\" anyAttribute=\"$attr\"" '<tt:Type>Text</tt:Type>')"
            expect "any $action $any" "$STATUS" 500
        done
    done
    [[ "$(store /OSD/label_info)$(store /OSD/date)" == "$osd_before" ]] || fail "a refused request changed the OSD"
    [[ "$(store /cover/cover)" == "$cover_before" ]] || fail "a refused request changed the cover"
    [[ "$(store /video/main)" == "$main_before" ]] || fail "a refused request changed the video"
    attr=$(sed 's/"/\&quot;/g' <<<'{"method":"set","OSD":{"label_info_1":{"text":"Gate","x_coor":"100"}}}')
    call "$(osd_body CreateOSD "token=\"textOSD\" anyAttribute=\"$attr\"" '<tt:Type>Text</tt:Type>')"
    expect anyset "$STATUS" 200
    expect anyset "$(store /OSD/label_info)" '"text":"Gate"'
    # The cover table, read-only, as JSON inside the attribute.
    call "<trt:GetOSD $TRT><trt:OSDToken>cover</trt:OSDToken></trt:GetOSD>"
    expect getosd "$STATUS" 200
    json=$(field "string(//*[local-name()='OSD']/@anyAttribute)")
    $PY -c 'import json,sys; d=json.loads(sys.argv[1]); assert "cover" in d, d' "$json" || fail "cover JSON: $json"
    call "<trt:GetOSD $TRT><trt:OSDToken>textOSD</trt:OSDToken></trt:GetOSD>"
    expect getosd-text "$STATUS" 500
    ;;
media2)
    out=$(npm_connect)
    echo "npm onvif: $out"
    [[ "$(json_get "$out" 'd["media2"]')" == True ]] || fail "media2 not taken: $out"
    [[ "$(json_get "$out" '[(p["token"], p["uri"]) for p in d["profiles"]]')" == \
        "[('profile_1', 'rtsp://10.77.0.2:554/stream1'), ('profile_2', 'rtsp://10.77.0.2:554/stream2')]" ]] ||
        fail "npm onvif over media2: $out"
    for a in GetProfiles GetStreamUri; do
        [[ "$(json_get "$out" "len([x for x in d['actions'] if x == 'http://www.onvif.org/ver20/media/wsdl $a'])")" -ge 1 ]] ||
            fail "$a did not go through media2: $out"
    done
    call '<d:GetServices><d:IncludeCapability>true</d:IncludeCapability></d:GetServices>' plain
    expect services "$BODY" '<tds:XAddr>http://10.77.0.2:2020/onvif/service</tds:XAddr>'
    expect services "$BODY" 'http://www.onvif.org/ver20/media/wsdl'
    call "<tr2:GetServiceCapabilities $TR2/>" plain
    expect caps2 "$STATUS" 200
    expect caps2 "$BODY" 'MaximumNumberOfProfiles="2"'
    call "<tr2:GetProfiles $TR2><tr2:Type>All</tr2:Type></tr2:GetProfiles>" plain
    expect profiles2-noauth "$STATUS" 400
    call "<tr2:GetProfiles $TR2><tr2:Token>profile_2</tr2:Token><tr2:Type>All</tr2:Type></tr2:GetProfiles>"
    expect profiles2 "$STATUS" 200
    [[ "$(field 'count(//*[local-name()="Profiles"])')" == 2 ]] || fail "tr2 profiles: $BODY"
    expect profiles2 "$BODY" '<tr2:VideoEncoder token="main" GovLength="25">'
    expect profiles2 "$BODY" '<tr2:VideoEncoder token="minor" GovLength="25">'
    expect profiles2 "$BODY" '<tt:Resolution><tt:Width>640</tt:Width><tt:Height>360</tt:Height></tt:Resolution><tt:RateControl ConstantBitRate="false"><tt:FrameRateLimit>15</tt:FrameRateLimit>'
    expect profiles2 "$BODY" 'Name="MyTamperDetecModule" Type="tt:TamperEngine"'
    for i in 1 2; do
        call "<tr2:GetStreamUri $TR2><tr2:Protocol>RtspOverHttp</tr2:Protocol><tr2:ProfileToken>profile_$i</tr2:ProfileToken></tr2:GetStreamUri>"
        uri=$(field "string(//*[local-name()='Uri'])")
        [[ "$uri" == "rtsp://10.77.0.2:554/stream$i" ]] || fail "tr2 uri $i: $uri ($BODY)"
    done
    got=$(probe_stream "$(with_creds "$uri")")
    grep -qx "h264,640,360" <<<"$got" || fail "tr2 stream: $got"
    call "<tr2:GetStreamUri $TR2><tr2:ProfileToken>profile_3</tr2:ProfileToken></tr2:GetStreamUri>"
    expect uri3 "$STATUS" 500
    call "<tr2:GetSnapshotUri $TR2><tr2:ProfileToken>profile_2</tr2:ProfileToken></tr2:GetSnapshotUri>"
    expect snapshot "$BODY" '<tr2:Uri>http://10.77.0.2/snapshot</tr2:Uri>'
    call "<tr2:GetVideoEncoderConfigurationOptions $TR2><tr2:ProfileToken>profile_1</tr2:ProfileToken></tr2:GetVideoEncoderConfigurationOptions>"
    expect options2 "$STATUS" 200
    expect options2 "$BODY" 'GovLengthRange="25 25" FrameRatesSupported="30 25 20 15 10 5" ProfilesSupported="Main" ConstantBitRateSupported="true"'
    [[ "$(field 'count(//*[local-name()="Options"])')" == 2 ]] || fail "H264 and H265 option sets: $BODY"
    call "<tr2:GetVideoEncoderConfigurations $TR2/>"
    expect vec2-notoken "$STATUS" 500
    call "<tr2:GetVideoEncoderConfigurations $TR2><tr2:ConfigurationToken>minor</tr2:ConfigurationToken></tr2:GetVideoEncoderConfigurations>"
    expect vec2 "$BODY" '<tr2:Configurations token="minor" GovLength="25">'
    # The encoder setter: H.265 and a size on minor, refusals change nothing.
    before=$(store /video/minor)
    call "<tr2:SetVideoEncoderConfiguration $TR2><tr2:Configuration token=\"minor\"><tt:Encoding>JPEG</tt:Encoding><tt:Resolution><tt:Width>320</tt:Width><tt:Height>180</tt:Height></tt:Resolution></tr2:Configuration></tr2:SetVideoEncoderConfiguration>"
    expect jpeg "$STATUS" 500
    attr=$(sed 's/"/\&quot;/g' <<<'{"method":"set","OSD":{"date":{"enabled":"off"}}}')
    call "<tr2:SetVideoEncoderConfiguration $TR2><tr2:Configuration token=\"minor\" anyAttribute=\"$attr\"/></tr2:SetVideoEncoderConfiguration>"
    expect any-osd "$STATUS" 500
    attr=$(sed 's/"/\&quot;/g' <<<'{"method":"delete","video":{"minor":{}}}')
    call "<tr2:SetVideoEncoderConfiguration $TR2><tr2:Configuration token=\"minor\" anyAttribute=\"$attr\"/></tr2:SetVideoEncoderConfiguration>"
    expect any-delete "$STATUS" 500
    [[ "$(store /video/minor)" == "$before" ]] || fail "a refused tr2 set changed /video/minor"
    call "<tr2:SetVideoEncoderConfiguration $TR2><tr2:Configuration token=\"minor\"><tt:Encoding>H265</tt:Encoding><tt:Resolution><tt:Width>320</tt:Width><tt:Height>180</tt:Height></tt:Resolution><tt:RateControl ConstantBitRate=\"true\"><tt:FrameRateLimit>10</tt:FrameRateLimit><tt:BitrateLimit>100</tt:BitrateLimit></tt:RateControl></tr2:Configuration></tr2:SetVideoEncoderConfiguration>"
    expect set2 "$STATUS" 200
    minor=$(store /video/minor)
    expect stored2 "$minor" '"encode_type":"H265"'
    expect stored2 "$minor" '"resolution":"320*180"'
    expect stored2 "$minor" '"frame_rate":"65546"'
    expect stored2 "$minor" '"bitrate":"128"'
    expect stored2 "$minor" '"bitrate_type":"cbr"'
    call "<tr2:SetSynchronizationPoint $TR2><tr2:ProfileToken>profile_3</tr2:ProfileToken></tr2:SetSynchronizationPoint>"
    expect sync2-3 "$STATUS" 400
    call "<tr2:SetSynchronizationPoint $TR2><tr2:ProfileToken>profile_1</tr2:ProfileToken></tr2:SetSynchronizationPoint>"
    expect sync2 "$BODY" '<tr2:SetSynchronizationPointResponse></tr2:SetSynchronizationPointResponse>'
    call "<tr2:GetOSDOptions $TR2/>"
    expect osdopts2 "$BODY" '<tt:Type>Text</tt:Type><tt:PositionOption>Custom</tt:PositionOption>'
    call "<tr2:CreateOSD $TR2><tr2:OSD token=\"a\"><tt:Type>Text</tt:Type><tt:Position><tt:Type>Custom</tt:Type><tt:Pos x=\"0\" y=\"0\"/></tt:Position><tt:TextString><tt:Type>Plain</tt:Type><tt:PlainText>Hall</tt:PlainText></tt:TextString></tr2:OSD></tr2:CreateOSD>"
    expect create2 "$BODY" '<tr2:OSDToken>textOSD</tr2:OSDToken>'
    call "<tr2:GetOSDs $TR2/>"
    expect osds2 "$BODY" '<tt:PlainText>Hall</tt:PlainText>'
    call "<tr2:GetVideoSourceConfigurations $TR2/>"
    expect vsc2 "$BODY" '<tr2:Configurations token="vsconf" >'
    call "<tr2:GetVideoSourceConfigurationOptions $TR2/>"
    expect vsco2 "$BODY" '<tt:HeightRange><tt:Min>0</tt:Min><tt:Max>1080</tt:Max></tt:HeightRange>'
    call "<tr2:GetAudioEncoderConfigurations $TR2/>"
    expect aenc2 "$BODY" '<tt:Encoding>G711</tt:Encoding><tt:Bitrate>65536</tt:Bitrate><tt:SampleRate>8000</tt:SampleRate>'
    call "<tr2:GetAudioEncoderConfigurationOptions $TR2/>"
    expect aopts2 "$BODY" '<tt:SampleRateList><tt:Items>8</tt:Items></tt:SampleRateList>'
    call "<tr2:SetAudioEncoderConfiguration $TR2><tr2:Configuration token=\"raw_as1\"><tt:Name>Mic</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>G711ulaw</tt:Encoding><tt:Bitrate>65536</tt:Bitrate><tt:SampleRate>8000</tt:SampleRate></tr2:Configuration></tr2:SetAudioEncoderConfiguration>"
    expect aset2 "$STATUS" 200
    mic=$(store /audio_config/microphone)
    expect mic "$mic" '"encode_type":"G711ulaw"'
    expect mic "$mic" '"sampling_rate":"8"'
    expect mic "$mic" '"bitrate":"64"'
    call "<tr2:GetAudioSourceConfigurations $TR2/>"
    expect asc2 "$BODY" '<tt:Name>Mic</tt:Name><tt:UseCount>2</tt:UseCount>'
    call "<tr2:GetAnalyticsConfigurations $TR2/>"
    expect analytics2 "$BODY" 'Name="MyTamperDetectorRule" Type="tt:TamperDetector"'
    call "<tr2:GetVideoEncoderInstances $TR2><tr2:ConfigurationToken>vsconf</tr2:ConfigurationToken></tr2:GetVideoEncoderInstances>"
    expect instances2 "$BODY" '<tr2:Codec><tr2:Encoding>H265</tr2:Encoding><tr2:Number>1</tr2:Number></tr2:Codec><tr2:Total>'
    ;;
smartip)
    for ((i = 0; i < 100; i++)); do
        [[ "$(store /network/wan_status)" == *'"ipaddr":"10.77.0.2"'* ]] && break
        sleep 0.1
    done
    [[ "$(store /network/wan_status)" == *'"ipaddr":"10.77.0.2"'* ]] || fail "no lease: $(store /network/wan_status)"
    [[ "$(store /protocol/wan)" == *'"wan_type":"dhcp"'* ]] || fail "not on DHCP: $(store /protocol/wan)"
    call "<trt:GetStreamUri $TRT><trt:ProfileToken>profile_1</trt:ProfileToken></trt:GetStreamUri>"
    expect uri "$BODY" "<tt:Uri>rtsp://10.77.0.2:554/stream1</tt:Uri>"
    t0=$(date +%s%N)
    for ((i = 0; i < 40; i++)); do
        [[ "$(store /protocol/wan)" == *'"wan_type":"static"'* ]] && break
        sleep 0.05
    done
    ms=$((($(date +%s%N) - t0) / 1000000))
    [[ "$(store /protocol/wan)" == *'"wan_type":"static"'* ]] || fail "still on DHCP 2 s after GetStreamUri"
    echo "static addressing $ms ms after GetStreamUri"
    expect static "$(store /protocol/static)" '"ipaddr":"10.77.0.2"'
    ;;
snapshot)
    # The address media2 hands out serves the main stream's picture behind
    # Digest with the ONVIF account.
    call "<tr2:GetSnapshotUri $TR2><tr2:ProfileToken>profile_1</tr2:ProfileToken></tr2:GetSnapshotUri>"
    expect snapshot-uri "$STATUS" 200
    uri=$(field "string(//*[local-name()='Uri'])")
    [[ "$uri" == "http://10.77.0.2/snapshot" ]] || fail "snapshot address $uri"
    # get_snap NAME [CURL ARGS]: the last answer's status (SNAP_STATUS) and
    # head (SNAP_HEAD), the picture in $D/NAME.jpg
    get_snap() {
        local name="$1"; shift
        SNAP_STATUS=$(ip netns exec "$LAN" curl -s -S --max-time 10 -D "$D/$name.head" -o "$D/$name.jpg" \
            -w '%{http_code}' "$@" "$uri") || fail "curl $name"
        SNAP_HEAD="$(tr -d '\r' <"$D/$name.head" | awk '/^HTTP\//{h=""} {h=h $0 "\n"} END{printf "%s", h}')"
    }
    get_snap none
    expect "no credentials" "$SNAP_STATUS" 401
    grep -qiE '^WWW-Authenticate: Digest realm="[^"]+", nonce="[0-9a-f]{32}"' <<<"$SNAP_HEAD" ||
        fail "no Digest challenge: $SNAP_HEAD"
    get_snap basic -u "$USER_NAME:$PASS" --basic
    expect "basic credentials" "$SNAP_STATUS" 401
    get_snap wrong --digest -u "$USER_NAME:wrong-$PASS"
    expect "wrong password" "$SNAP_STATUS" 401
    get_snap good --digest -u "$USER_NAME:$PASS"
    expect "digest" "$SNAP_STATUS" 200
    grep -qix 'Content-Type: image/jpeg' <<<"$SNAP_HEAD" || fail "content type: $SNAP_HEAD"
    # The picture is a still of the main stream's picture at the main
    # stream's size, which PIL and ffprobe both read.
    SNAP_SIZE="mjpeg,1920,1080"
    pil_size() { $PY -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); print(im.format, "%dx%d" % im.size)' "$1"; }
    pil=$(pil_size "$D/good.jpg") || fail "PIL cannot read the picture"
    [[ "$pil" == "JPEG 1920x1080" ]] || fail "PIL: $pil"
    size=$(ip netns exec "$LAN" ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$D/good.jpg")
    [[ "$size" == "$SNAP_SIZE" ]] || fail "picture: $size"
    echo "curl --digest: $SNAP_STATUS $(grep -i '^Content-Type:' <<<"$SNAP_HEAD"), PIL $pil, $(stat -c %s "$D/good.jpg") bytes"
    # How long one request takes (challenge and answer), from an address of
    # its own so that the rate checks below start from a full allowance.
    ip -n "$LAN" addr add 10.77.0.5/24 dev lan0
    for i in 1 2 3; do
        t=$(ip netns exec "$LAN" curl -s -o /dev/null --max-time 10 --interface 10.77.0.5 --digest \
            -u "$USER_NAME:$PASS" -w '%{http_code} %{time_total}' "$uri")
        [[ "$t" == "200 "* ]] || fail "timed snapshot $i: $t"
        echo "snapshot request $i: ${t#200 } s (status 200)"
    done
    # npm onvif asks the address itself (media2) and fetches it with Digest:
    # the same picture, a second later.
    out=$(ip netns exec "$LAN" env NODE_PATH="$BUILD/tests/e2e/onvif/npm/node_modules" \
        node "$HERE/snapshot.js" 10.77.0.2 "$USER_NAME" "$PASS" "$D/npm.jpg" 2>"$D/npm.err") ||
        fail "npm snapshot: $(cat "$D/npm.err")"
    echo "npm onvif: $out"
    [[ "$(json_get "$out" '(d["media2"], d["uri"], d["challenge"], d["scheme"], d["status"], d["type"])')" == \
        "(True, 'http://10.77.0.2/snapshot', 401, 'Digest', 200, 'image/jpeg')" ]] || fail "npm snapshot: $out"
    size=$(ip netns exec "$LAN" ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$D/npm.jpg")
    [[ "$size" == "$SNAP_SIZE" ]] || fail "npm picture: $size"
    # The scene is still: the two pictures differ by the clock at most.
    psnr=$(ffmpeg -hide_banner -nostats -i "$D/good.jpg" -i "$D/npm.jpg" -lavfi psnr -f null - 2>&1 |
        sed -nE 's/.*PSNR .* average:([0-9.]+|inf).*/\1/p')
    [[ -n "$psnr" ]] || fail "no PSNR of the two pictures"
    [[ "$psnr" == inf ]] || $PY -c "import sys; sys.exit(0 if float(sys.argv[1]) > 20 else 1)" "$psnr" ||
        fail "the npm client's picture differs from curl's: PSNR $psnr dB"
    echo "snapshot: curl and npm pictures $SNAP_SIZE, PSNR $psnr dB"
    # The card's snapshot stream kept its size while the stills were served:
    # its channel (2) was made once, at 640x360, and never torn down; the
    # still channel (3) was made at 1920x1080 for the requests and is gone
    # again once they had their pictures.
    calls="$ORVA_ROOT/tmp/mi_calls.log"
    sleep 0.5
    card=$(grep -E 'mi_venc_create_chn\(chn=2 ' "$calls" | grep -oE ' [0-9]+x[0-9]+ max' | sort | uniq -c | tr -s ' ')
    [[ "$card" == " 1 640x360 max" ]] || fail "the card's snapshot channel: $card"
    ! grep -qE 'mi_venc_destroy_chn\(chn=2\)' "$calls" || fail "the card's snapshot channel was torn down"
    made=$(grep -cE 'mi_venc_create_chn\(chn=3 type=4 profile=[0-9]+ 1920x1080 .*= 0$' "$calls" || true)
    other=$(grep -E 'mi_venc_create_chn\(chn=3 ' "$calls" | grep -vc ' 1920x1080 ' || true)
    gone=$(grep -cE 'mi_venc_destroy_chn\(chn=3\) = 0$' "$calls" || true)
    echo "still channel: made $made times at 1920x1080 ($other at another size), torn down $gone times"
    ((made >= 5 && other == 0 && gone == made)) || fail "still channel: made $made, other $other, torn down $gone"
    # A bounded rate per client: a burst of 16 at once from one address is
    # answered 8 times (and what 4 a second add while it lasts), the rest
    # refused with 429, while another address is still answered. The burst
    # comes from an address of its own: the requests above used up some of
    # their address's allowance.
    ip -n "$LAN" addr add 10.77.0.4/24 dev lan0
    t0=$(date +%s%N)
    codes=$(seq 16 | ip netns exec "$LAN" xargs -P 16 -I{} curl -s -o /dev/null -w '%{http_code}\n' --max-time 10 \
        --interface 10.77.0.4 "$uri")
    ms=$((($(date +%s%N) - t0) / 1000000))
    answered=$(grep -c '^401$' <<<"$codes" || true)
    refused=$(grep -c '^429$' <<<"$codes" || true)
    echo "burst of 16 in $ms ms: $answered answered, $refused refused"
    ((answered + refused == 16)) || fail "burst: $codes"
    ((answered >= 8 && answered <= 8 + 4 * (ms + 999) / 1000)) || fail "burst: $answered answered in $ms ms"
    ((ms > 1500 || refused >= 1)) || fail "burst: none refused in $ms ms"
    ip -n "$LAN" addr add 10.77.0.3/24 dev lan0
    other=$(ip netns exec "$LAN" curl -s -o /dev/null -w '%{http_code}' --interface 10.77.0.3 --max-time 5 "$uri")
    [[ "$other" == 401 ]] || fail "another address after the burst: $other"
    # Media1 still has no snapshot.
    call "<trt:GetServiceCapabilities $TRT/>" plain
    expect "media1 caps" "$BODY" 'SnapshotUri="false"'
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
echo "PASS media $CASE"
