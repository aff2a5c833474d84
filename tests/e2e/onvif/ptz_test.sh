#!/usr/bin/env bash
# The imaging and PTZ services over HTTP. The camera runs in a namespace with
# "eth0" at 10.77.0.2/24 (static addressing); curl posts envelopes made by
# envelope.py (zeep's UsernameToken) from the LAN namespace at 10.77.0.1 and
# every reply body goes through xmllint. One case per run:
#   noptz       the real camera: the PTZ service of a device without PTZ
#   imaging     the real camera: settings, options, refusals, the picture
#   ptz         the PTZ test camera (ptz_fake.cpp), pan-tilt-zoom root:
#               node, configuration, moves, status, presets, home, the
#               zoom-present extras
#   tours       the same root: tours, patterns, configuration update
#   panonly     a pan-only root with a fixed home and no presets
#   iris        the real camera as an iris-priority board (iris level 500)
#   npmimaging  the real camera through the npm onvif client (ptz.js)
#   npmptz      the PTZ test camera through the npm onvif client
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/onvif_lib.sh"
CASE="$1"
USER_NAME=onvifuser
PASS='Onvif-Pass-2024!'
case "$CASE" in
ptz | tours | npmptz) BOARD=pantiltzoom NS_TPTZ=1 ;;
panonly) BOARD=panonly NS_TPTZ=1 ;;
iris) IRIS=1 ;;
esac

new_root
netns_setup "ptz$CASE"
D="$E2E_ROOT"
FAKE="$ORVA_ROOT/ptz_fake"
mkdir -p "$FAKE"
echo '{}' >"$FAKE/answers.json"

bash "$HERE/third_account.sh" "$ORVA_ROOT" "$USER_NAME" "$PASS"
# The root: static addressing on a plain eth0, media2 off; a PTZ board's
# defaults when a board is named (pantiltzoom or panonly); an iris-priority
# board for the iris case.
onvif_root_net "$ORVA_ROOT"
onvif_root_media2 "$ORVA_ROOT" off
"$PY" - "$ORVA_ROOT" "${BOARD:-}" "${IRIS:-}" <<'PYEOF'
import json, os, sys
root, board, iris = sys.argv[1:4]
def edit(rel, fn):
    p = os.path.join(root, "etc/default", rel)
    d = json.load(open(p))
    fn(d)
    json.dump(d, open(p, "w"), indent=4)
if iris:
    edit("function/function.json", lambda d: d["module_spec"].update({"iris_first": "1"}))
    edit("image/image.json", lambda d: d["common"].update({"iris_level": "500"}))
if board:
    cap = {"pan_range": ["-1", "1"], "tilt_range": ["-1", "1"], "zoom_range": ["0", "1"],
           "pan_speed_max": "1", "tilt_speed_max": "1", "zoom_speed_max": "1", "home_mode": "configurable",
           "preset_supported": "1", "preset_number_max": "8", "tour_supported": "1", "tour_number_max": "4",
           "tour_stay_time_range": ["1", "60"], "tour_recurring_duration_range": ["1000", "3600000"],
           "eflip_modes": ["off", "on"], "reverse_modes": ["off", "on", "auto"],
           "pattern_supported": "1", "pattern_number_max": "4"}
    if board == "panonly":
        cap.update({"tilt_range": ["", ""], "zoom_range": ["", ""], "home_mode": "fixed", "preset_supported": "0",
                    "preset_number_max": "0", "tour_supported": "0", "pattern_supported": "0",
                    "eflip_modes": ["", ""], "reverse_modes": ["", "", ""]})
    os.makedirs(os.path.join(root, "etc/default/ptz"), exist_ok=True)
    os.makedirs(os.path.join(root, "etc/default/tour"), exist_ok=True)
    json.dump({"capability": cap,
               "basic_config": {"speed_pan_default": "0.5", "speed_tilt_default": "0.25", "speed_zoom_default": "1",
                                "timeout_default": "5000", "reverse_mode": "auto", "eflip_mode": "off"},
               "limit_config": {"enabled": "0"}},
              open(os.path.join(root, "etc/default/ptz/ptz.json"), "w"), indent=4)
    tour = lambda n, ids: {"name": n, "id": ids, "stay_time": ["5000"] * len(ids),
                           "speed_pan": ["0.5"] * len(ids), "speed_tilt": ["0.5"] * len(ids),
                           "speed_zoom": ["0.3"] * len(ids)}
    json.dump([{"tour_1": tour("tour_1", ["1", "2", "3"])}, {"tour_2": tour("tour_2", ["4"])}],
              open(os.path.join(root, "etc/default/tour/tour.json"), "w"), indent=4)
PYEOF
onvif_cam_addr

start() {   # start BINARY: the camera under the monitor, until its start is done
    ip netns exec "$CAM" env ORVA_NETNS=1 "$TOOLS/orva-monitor" -- "$1" >"$D/monitor.log" 2>&1 &
    PIDS+=("$!")
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 30
}

# post FILE: STATUS, BODY (linted); the envelope must not declare tptz unless
# the camera has PTZ (NS_TPTZ=1).
post() {
    post_raw "$1" /onvif/service
    if [[ -n "$BODY" ]]; then
        local out
        out=$(xmllint --noout "$D/reply.body" 2>&1) || fail "xmllint: $out in $BODY"
        [[ -z "$out" ]] || fail "xmllint: $out"
        local env_tag
        env_tag=$(grep -o '<SOAP-ENV:Envelope[^>]*>' "$D/reply.body" || true)
        if [[ "${NS_TPTZ:-0}" == 0 && "$env_tag" == *xmlns:tptz* ]]; then fail "the envelope declares tptz: $env_tag"; fi
    fi
}
# call BODY_XML [plain]: the element in the given namespaces (prefixes
# tptz, timg, tt, hik), with a fresh token unless "plain".
call() {
    local body="$1"
    local decl=' xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl" xmlns:timg="http://www.onvif.org/ver20/imaging/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema" xmlns:hik="http://www.orva.example/onvif/ptzext/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl"'
    # The declarations go on the request element.
    [[ "$body" =~ ^\<([A-Za-z0-9]+:[A-Za-z0-9]+) ]] && body="<${BASH_REMATCH[1]}$decl${body:${#BASH_REMATCH[0]}}"
    envelope_to "$D/env.xml" "$body" "${2:-}"
    post "$D/env.xml"
}
no_body() {   # no_body WHAT: HTTP 500 without an envelope
    expect "$1" "$STATUS" "500"
    [[ -z "$BODY" ]] || fail "$1: expected no body, got: $BODY"
}
fault() {   # fault WHAT HTTP SUBCODE...: the reply is that fault
    local what="$1" code="$2"; shift 2
    expect "$what" "$STATUS" "$code"
    local s
    for s in "$@"; do expect "$what" "$BODY" "$s"; done
}
# sent KIND NAME: the last request the fake received of that kind and name
# (its "json" member, compact, keys sorted).
sent() {
    "$PY" - "$FAKE/received.log" "$1" "$2" <<'PYEOF'
import json, sys
path, kind, name = sys.argv[1:4]
last = None
try:
    for line in open(path):
        r = json.loads(line)
        if r["kind"] == kind and r["name"] == name:
            last = r["json"]
except FileNotFoundError:
    pass
print(json.dumps(last, sort_keys=True, separators=(",", ":")))
PYEOF
}
answers() { printf '%s' "$1" >"$FAKE/answers.json"; }
store() {   # store PATH: the section's JSON as the console prints it, compact
    "$CLI" call ds config.print "$1" | tr -d ' \t\n'
}
field() { grep -oE "\"$2\":\"?[^\",}]*" <<<"$1" | head -n1 | sed -E 's/.*:"?//'; }

# npm STEP ARGS...: ptz.js in the LAN namespace; its lines in OUT.
npm_client() {
    export ONVIF_NODE_MODULES="$BUILD/tests/e2e/onvif/npm/node_modules" ONVIF_USER="$USER_NAME" ONVIF_PASS="$PASS"
    [[ -d "$ONVIF_NODE_MODULES/onvif" ]] ||
        fail "the npm onvif client is missing in $ONVIF_NODE_MODULES: npm_setup.sh (the e2e_onvif_npm_setup test) failed"
    ip netns exec "$LAN" /usr/bin/node "$HERE/ptz.js" "$@" >"$D/npm.out" 2>&1 || fail "ptz.js $*: $(cat "$D/npm.out")"
    OUT="$(cat "$D/npm.out")"
    sed "s/^/$1: /" "$D/npm.out"
}
line() { grep -m1 "^$1 " <<<"$OUT" | cut -d' ' -f2-; }

yavg() {   # the mean luma of five frames of the main stream
    ip netns exec "$LAN" ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://$USER_NAME:$PASS@10.77.0.2:554/stream1" \
        -frames:v 5 -vf signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=- -f null - 2>>"$D/ffmpeg.log" |
        awk -F= '/YAVG/ {s += $2; n++} END {if (n) printf "%.1f\n", s / n}'
}

case "$CASE" in
noptz)
    start "$BUILD/core/orva"
    call '<tptz:GetNodes/>'
    fault "nodes" 500 "SOAP-ENV:Receiver" "ter:ActionNotSupported" "ter:NoSuchService" \
        "The requested WSDL service category is not supported by the NVT"
    call '<tptz:GetServiceCapabilities/>' plain
    fault "service capabilities without a token" 500 "ter:NoSuchService"
    call '<tptz:GetConfigurations/>' plain
    fault "configurations without a token" 400 "ter:NotAuthorized"
    call '<tptz:GetCompatibleConfigurations><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetCompatibleConfigurations>'
    expect "compatible" "$STATUS" "200"
    expect "compatible" "$BODY" '<tptz:GetCompatibleConfigurationsResponse xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl"></tptz:GetCompatibleConfigurationsResponse>'
    call '<tptz:SendAuxiliaryCommand><tptz:AuxiliaryData>x</tptz:AuxiliaryData></tptz:SendAuxiliaryCommand>'
    expect "auxiliary" "$BODY" '<tptz:SendAuxiliaryCommandResponse xmlns:tptz='
    call '<trt:GetProfiles/>'
    expect "profiles" "$BODY" 'token="profile_1"'
    expect_not "profiles" "$BODY" 'PTZConfiguration'
    # The rows of moves pass the store's refusal through: no body.
    call '<tptz:AbsoluteMove><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:Position><tt:PanTilt x="0.1" y="0.2"/></tptz:Position></tptz:AbsoluteMove>'
    no_body "absolute move"
    call '<tptz:AbsoluteMove><tptz:Position><tt:PanTilt x="0.1" y="0.2"/></tptz:Position></tptz:AbsoluteMove>' plain
    fault "absolute move without a token" 400 "ter:NotAuthorized"
    call '<tptz:GetPresets><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetPresets>'
    no_body "presets"
    call '<tptz:GetStatus><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetStatus>'
    no_body "status"
    call '<tptz:SetHomePosition><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:SetHomePosition>'
    fault "set home" 500 "ter:NoSuchService"
    call '<tptz:GetPresetTours><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetPresetTours>'
    fault "tours" 500 "ter:NoSuchService"
    call '<hik:GetPatterns/>'
    fault "patterns" 500 "ter:NoSuchService"
    call '<hik:Set3DZoom><hik:StartPoint x="0" y="0"/><hik:EndPoint x="0.5" y="0.5"/></hik:Set3DZoom>'
    no_body "3D zoom"
    # No PTZ in the device service either.
    call '<tds:GetServices xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>' plain
    expect "services" "$STATUS" "200"
    expect_not "services" "$BODY" "ver20/ptz/wsdl"
    call '<tds:GetCapabilities xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><tds:Category>All</tds:Category></tds:GetCapabilities>' plain
    expect_not "capabilities" "$BODY" "<tt:PTZ>"
    expect_not "capabilities" "$BODY" "hikCapabilities"
    ;;
imaging)
    start "$BUILD/core/orva"
    wait_streaming_ready "$D/monitor.log"
    common=$(store /image/common)
    call '<timg:GetImagingSettings><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken></timg:GetImagingSettings>'
    expect "settings" "$STATUS" "200"
    for pair in Brightness:luma ColorSaturation:saturation Contrast:contrast Sharpness:sharpness; do
        v=$(field "$common" "${pair#*:}")
        expect "settings ${pair%%:*}" "$BODY" "<tt:${pair%%:*}>$v</tt:${pair%%:*}>"
    done
    expect_not "settings" "$BODY" "<tt:Exposure>"
    expect_not "settings" "$BODY" "<tt:Focus>"
    call '<timg:GetOptions><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken></timg:GetOptions>'
    expect "options" "$STATUS" "200"
    for e in Brightness Sharpness ColorSaturation Contrast; do
        expect "options $e" "$BODY" "<tt:$e><tt:Min>0</tt:Min><tt:Max>100</tt:Max></tt:$e>"
    done
    [[ "$(grep -o '<tt:Min>' <<<"$BODY" | wc -l)" == 4 ]] || fail "options: more than the four ranges: $BODY"
    call '<timg:GetServiceCapabilities/>' plain
    expect "imaging capabilities" "$BODY" "<timg:Capabilities></timg:Capabilities>"

    before=$(yavg)
    [[ -n "$before" ]] || fail "no picture: $(tail -n 5 "$D/ffmpeg.log")"
    call '<timg:SetImagingSettings><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken><timg:ImagingSettings><tt:Brightness>80</tt:Brightness></timg:ImagingSettings></timg:SetImagingSettings>'
    expect "brightness 80" "$STATUS" "200"
    expect "brightness 80" "$BODY" "<timg:SetImagingSettingsResponse></timg:SetImagingSettingsResponse>"
    [[ "$(field "$(store /image/common)" luma)" == 80 ]] || fail "luma after 80: $(store /image/common)"
    sleep 1
    after=$(yavg)
    echo "YAVG before $before, after brightness 80: $after"
    awk -v a="$after" -v b="$before" 'BEGIN {exit !(a > b + 5)}' || fail "the picture is not brighter: $before -> $after"
    # The image module's check refuses 150 (-60709): a fault, luma stays.
    call '<timg:SetImagingSettings><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken><timg:ImagingSettings><tt:Brightness>150</tt:Brightness></timg:ImagingSettings></timg:SetImagingSettings>'
    fault "brightness 150" 400 "SOAP-ENV:Sender" "ter:InvalidArgVal"
    [[ "$(field "$(store /image/common)" luma)" == 80 ]] || fail "luma after 150: $(store /image/common)"
    call '<timg:SetImagingSettings><timg:ImagingSettings><tt:Contrast>70</tt:Contrast><tt:Sharpness>30</tt:Sharpness></timg:ImagingSettings></timg:SetImagingSettings>'
    expect "contrast" "$STATUS" "200"
    c=$(store /image/common)
    [[ "$(field "$c" contrast)/$(field "$c" sharpness)/$(field "$c" luma)" == 70/30/80 ]] || fail "contrast and sharpness: $c"
    # Focus needs a zoom lens; move options exist for the one source only.
    call '<timg:Move><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken><timg:Focus><tt:Continuous><tt:Speed>0.5</tt:Speed></tt:Continuous></timg:Focus></timg:Move>'
    no_body "focus move without a lens"
    call '<timg:GetMoveOptions><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken></timg:GetMoveOptions>'
    expect "move options" "$BODY" "<timg:MoveOptions></timg:MoveOptions>"
    call '<timg:GetMoveOptions><timg:VideoSourceToken>raw_vs2</timg:VideoSourceToken></timg:GetMoveOptions>'
    no_body "move options of another source"
    ;;
ptz)
    start "$PTZ_TEST_CAM"
    # Node and configuration from the capability and the basic configuration.
    call '<tptz:GetNodes/>'
    expect "nodes" "$STATUS" "200"
    expect "nodes" "$BODY" '<tptz:PTZNode token="PTZNODETOKEN" FixedHomePosition="false"><tt:Name>PTZNODE</tt:Name>'
    expect "nodes" "$BODY" '<tt:AbsolutePanTiltPositionSpace><tt:URI>http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace</tt:URI><tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:XRange><tt:YRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:YRange>'
    expect "nodes" "$BODY" '<tt:AbsoluteZoomPositionSpace><tt:URI>http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace</tt:URI><tt:XRange><tt:Min>0</tt:Min><tt:Max>1</tt:Max></tt:XRange>'
    expect "nodes" "$BODY" '<tt:MaximumNumberOfPresets>8</tt:MaximumNumberOfPresets><tt:HomeSupported>true</tt:HomeSupported>'
    expect "nodes" "$BODY" '<tt:MaximumNumberOfPresetTours>4</tt:MaximumNumberOfPresetTours><tt:PTZPresetTourOperation>Start</tt:PTZPresetTourOperation>'
    call '<tptz:GetConfigurations/>'
    expect "configurations" "$BODY" '<tptz:PTZConfiguration token="PTZTOKEN"><tt:Name>PTZ</tt:Name><tt:UseCount>2</tt:UseCount><tt:NodeToken>PTZNODETOKEN</tt:NodeToken><tt:DefaultAbsolutePantTiltPositionSpace>'
    expect "configurations" "$BODY" 'x="0.500000" y ="0.250000"'
    expect "configurations" "$BODY" '<tt:DefaultPTZTimeout>PT5S</tt:DefaultPTZTimeout>'
    # The media profiles carry that configuration.
    call '<trt:GetProfiles/>'
    expect "profiles" "$STATUS" "200"
    [[ $(grep -o '<tt:PTZConfiguration token="PTZTOKEN"' <<<"$BODY" | wc -l) == 2 ]] ||
        fail "profiles without the PTZ configuration: $BODY"
    expect "configurations" "$BODY" '<tt:EFlip><tt:Mode>OFF</tt:Mode></tt:EFlip><tt:Reverse><tt:Mode>AUTO</tt:Mode></tt:Reverse>'
    call '<tptz:GetNode><tptz:NodeToken>ptznodetoken</tptz:NodeToken></tptz:GetNode>'
    expect "node, other case" "$STATUS" "200"
    call '<tptz:GetConfiguration><tptz:PTZConfigurationToken>ptztoken</tptz:PTZConfigurationToken></tptz:GetConfiguration>'
    fault "configuration, other case" 400 "ter:NoEntity" "No such PTZNode on the device"
    call '<tptz:GetConfigurationOptions><tptz:ConfigurationToken>PTZTOKEN</tptz:ConfigurationToken></tptz:GetConfigurationOptions>'
    expect "options" "$BODY" '<tt:PTZTimeout><tt:Min>PT1S</tt:Min><tt:Max>PT600S</tt:Max></tt:PTZTimeout>'
    expect "options" "$BODY" '<tt:Reverse><tt:Mode>OFF</tt:Mode><tt:Mode>ON</tt:Mode><tt:Mode>AUTO</tt:Mode></tt:Reverse>'
    call '<tptz:GetServiceCapabilities/>' plain
    expect "service capabilities" "$BODY" 'GetCompatibleConfigurations="false" Reverse="true" EFlip="true"'

    # Moves: the JSON the fake receives, and the answers it gives back.
    call '<tptz:AbsoluteMove><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:Position><tt:PanTilt x="0.1" y="0.2"/><tt:Zoom x="0.5"/></tptz:Position></tptz:AbsoluteMove>'
    expect "absolute" "$BODY" "<tptz:AbsoluteMoveResponse></tptz:AbsoluteMoveResponse>"
    [[ "$(sent do absolute_move)" == '{"position_pan":"0.100000","position_tilt":"0.200000","position_zoom":"0.500000"}' ]] ||
        fail "absolute_move: $(sent do absolute_move)"
    call '<tptz:AbsoluteMove><tptz:Position><tt:PanTilt x="0.1" y="0.2"/></tptz:Position><tptz:Speed><tt:PanTilt x="0.9" y="0.8"/></tptz:Speed></tptz:AbsoluteMove>'
    [[ "$(sent do absolute_move)" == '{"position_pan":"0.100000","position_tilt":"0.200000","speed_pan":"0.900000","speed_tilt":"0.800000"}' ]] ||
        fail "absolute_move with speed: $(sent do absolute_move)"
    call '<tptz:AbsoluteMove><tptz:Speed><tt:PanTilt x="0.9" y="0.8"/></tptz:Speed></tptz:AbsoluteMove>'
    fault "absolute without position" 400 "ter:InvalidArgVal"
    answers '{"absolute_move": {"error_code": -64317}, "relative_move": {"error_code": -64313}}'
    call '<tptz:AbsoluteMove><tptz:Position><tt:PanTilt x="2" y="0"/></tptz:Position></tptz:AbsoluteMove>'
    fault "velocity refused" 400 "SOAP-ENV:Sender" "ter:InvalidArgVal" "ter:InvalidVelocity" "Velocity out of bounds"
    call '<tptz:RelativeMove><tptz:Translation><tt:PanTilt x="0.02" y="0"/></tptz:Translation></tptz:RelativeMove>'
    no_body "relative, an unmapped code"
    answers '{}'
    call '<tptz:RelativeMove><tptz:Translation><tt:PanTilt x="0.005" y="-0.005"/></tptz:Translation></tptz:RelativeMove>'
    fault "relative near zero" 400 "ter:InvalidArgVal"
    call '<tptz:ContinuousMove><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:Velocity><tt:PanTilt x="0.5" y="-0.5"/><tt:Zoom x="0.1"/></tptz:Velocity><tptz:Timeout>PT2S</tptz:Timeout></tptz:ContinuousMove>'
    expect "continuous" "$BODY" "<tptz:ContinuousMoveResponse></tptz:ContinuousMoveResponse>"
    [[ "$(sent do continuous_move)" == '{"timeout":"2000","velocity_pan":"0.500000","velocity_tilt":"-0.500000","velocity_zoom":"0.100000"}' ]] ||
        fail "continuous_move: $(sent do continuous_move)"
    call '<tptz:Stop><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PanTilt>TRUE</tptz:PanTilt></tptz:Stop>'
    expect "stop" "$BODY" "<tptz:StopResponse></tptz:StopResponse>"
    [[ "$(sent do stop)" == '{"pan":"1","tilt":"1","zoom":"0"}' ]] || fail "stop: $(sent do stop)"
    call '<tptz:Stop><tptz:PanTilt>True</tptz:PanTilt></tptz:Stop>'
    no_body "stop with True"

    answers '{"get_ptz_status": {"status": {"position_pan": "0.25", "position_tilt": "-0.5", "position_zoom": "0.75", "status_pan": "moving", "status_tilt": "idle", "status_zoom": "idle"}}}'
    call '<tptz:GetStatus><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetStatus>'
    expect "status" "$BODY" '<tt:Position><tt:PanTilt x="0.250000" y="-0.500000"></tt:PanTilt><tt:Zoom x="0.750000"></tt:Zoom></tt:Position><tt:MoveStatus><tt:PanTilt>MOVING</tt:PanTilt><tt:Zoom>IDLE</tt:Zoom></tt:MoveStatus><tt:Error>0</tt:Error><tt:UtcTime>'
    [[ "$(sent do get_ptz_status)" == null ]] || fail "get_ptz_status: $(sent do get_ptz_status)"

    # Presets.
    answers '{"set_preset": {"id": "4"}}'
    call '<tptz:SetPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetToken>Preset4</tptz:PresetToken></tptz:SetPreset>'
    expect "set preset" "$BODY" "<tptz:SetPresetResponse><tptz:PresetToken>4</tptz:PresetToken></tptz:SetPresetResponse>"
    [[ "$(sent do set_preset)" == '{"id":"4","save_ptz":"1"}' ]] || fail "set_preset: $(sent do set_preset)"
    call '<tptz:SetPreset><tptz:PresetName>Preset7</tptz:PresetName></tptz:SetPreset>'
    [[ "$(sent do set_preset)" == '{"id":"7","name":"Preset7","save_ptz":"1"}' ]] || fail "set_preset by name: $(sent do set_preset)"
    answers '{"set_preset": {"error_code": -64306}}'
    call '<tptz:SetPreset><tptz:PresetName>door</tptz:PresetName></tptz:SetPreset>'
    fault "presets full" 500 "SOAP-ENV:Receiver" "ter:Action" "ter:TooManyPresets"
    [[ "$(sent do set_preset)" == '{"name":"door","save_ptz":"1"}' ]] || fail "set_preset of a name: $(sent do set_preset)"
    answers '{"preset": {"id": [3], "name": ["door"], "read_only": [0], "position_pan": ["0.5"], "position_tilt": ["0.25"], "position_zoom": ["0.1"]}}'
    call '<tptz:GetPresets><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetPresets>'
    [[ "$(grep -o '<tptz:Preset token=' <<<"$BODY" | wc -l)" == 8 ]] || fail "presets: $BODY"
    expect "presets" "$BODY" '<tptz:Preset token="3"><tt:Name>Preset3</tt:Name><tt:PTZPosition><tt:PanTilt x="0.500000" y="0.250000" space="http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace"></tt:PanTilt><tt:Zoom x="0.100000"'
    expect "presets" "$BODY" '<tptz:Preset token="1"><tt:Name>Preset1</tt:Name><tt:PTZPosition><tt:PanTilt x="-1.000000"'
    answers '{}'
    call '<tptz:GotoPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetToken>Preset9</tptz:PresetToken></tptz:GotoPreset>'
    expect "goto preset" "$BODY" "<tptz:GotoPresetResponse></tptz:GotoPresetResponse>"
    [[ "$(sent do goto_preset)" == '{"id":"9"}' ]] || fail "goto_preset: $(sent do goto_preset)"
    call '<tptz:RemovePreset><tptz:PresetToken>2</tptz:PresetToken><tptz:PresetToken>5</tptz:PresetToken></tptz:RemovePreset>'
    expect "remove preset" "$BODY" "<tptz:RemovePresetResponse></tptz:RemovePresetResponse>"
    [[ "$(sent do remove_preset)" == '{"id":["2","5"]}' ]] || fail "remove_preset: $(sent do remove_preset)"
    call '<tptz:RemovePreset><tptz:PresetToken>Preset3</tptz:PresetToken></tptz:RemovePreset>'
    fault "remove preset, no number" 400 "ter:NoToken"

    # Home position (configurable here).
    call '<tptz:GotoHomePosition><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GotoHomePosition>'
    expect "goto home" "$BODY" "<tptz:GotoHomePositionResponse></tptz:GotoHomePositionResponse>"
    [[ "$(sent do goto_home_position)" == '{"speed_pan":"-1024.000000","speed_tilt":"-1024.000000","speed_zoom":"-1024.000000"}' ]] ||
        fail "goto_home_position: $(sent do goto_home_position)"
    call '<tptz:SetHomePosition><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:SetHomePosition>'
    expect "set home" "$BODY" "<tptz:SetHomePositionResponse></tptz:SetHomePositionResponse>"
    [[ "$(sent do set_home_position)" == '{"type":"current"}' ]] || fail "set_home_position: $(sent do set_home_position)"

    # With zoom: the extension block, focus, and focus moves no module serves.
    call '<tds:GetCapabilities xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><tds:Category>All</tds:Category></tds:GetCapabilities>' plain
    expect "capabilities" "$BODY" "<tt:PTZ><tt:XAddr>http://10.77.0.2:2020/onvif/service</tt:XAddr></tt:PTZ>"
    expect "capabilities" "$BODY" "<hikxsd:hikCapabilities><hikxsd:XAddr>http://10.77.0.2:2020/onvif/service</hikxsd:XAddr><hikxsd:PTZ3DZoomSupport>true</hikxsd:PTZ3DZoomSupport><hikxsd:PTZPatternSupport>true</hikxsd:PTZPatternSupport>"
    expect "envelope" "$BODY" 'xmlns:hikxsd="http://www.orva.example/onvif/ptzext/schema"'
    call '<tds:GetServices xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>' plain
    expect "services" "$BODY" "<tds:Namespace>http://www.onvif.org/ver20/ptz/wsdl</tds:Namespace>"
    call '<timg:GetOptions><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken></timg:GetOptions>'
    expect "imaging options" "$BODY" "<tt:Focus><tt:AutoFocusModes>AUTO</tt:AutoFocusModes><tt:AutoFocusModes>MANUAL</tt:AutoFocusModes><tt:DefaultSpeed><tt:Min>1</tt:Min><tt:Max>1</tt:Max></tt:DefaultSpeed><tt:NearLimit><tt:Min>10</tt:Min><tt:Max>2000</tt:Max></tt:NearLimit><tt:FarLimit><tt:Min>0</tt:Min><tt:Max>0</tt:Max></tt:FarLimit></tt:Focus>"
    call '<timg:GetMoveOptions><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken></timg:GetMoveOptions>'
    expect "move options" "$BODY" "<tt:Continuous><tt:Speed><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:Speed></tt:Continuous>"
    call '<timg:Move><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken><timg:Focus><tt:Continuous><tt:Speed>0.5</tt:Speed></tt:Continuous></timg:Focus></timg:Move>'
    fault "focus move" 500 "SOAP-ENV:Receiver" "ter:ActionNotSupported"
    call '<timg:Stop><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken></timg:Stop>'
    fault "focus stop" 500 "ter:ActionNotSupported"
    ;;
tours)
    start "$PTZ_TEST_CAM"
    # Tours: slots 1 and 2 hold named tours (the root's defaults).
    answers '{"tour": [{"tour_1": {"status": "touring"}}, {"tour_2": {"status": "Idle"}}]}'
    call '<tptz:GetPresetTours><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetPresetTours>'
    expect "tours" "$STATUS" "200"
    [[ "$(grep -o '<tptz:PresetTour token=' <<<"$BODY" | wc -l)" == 2 ]] || fail "tours: $BODY"
    expect "tours" "$BODY" '<tptz:PresetTour token="1"><tt:Name>tour_1</tt:Name><tt:Status><tt:State>Touring</tt:State></tt:Status><tt:AutoStart>true</tt:AutoStart>'
    [[ "$(grep -o '<tt:TourSpot>' <<<"$BODY" | wc -l)" == 4 ]] || fail "tour spots: $BODY"
    expect "tours" "$BODY" '<tt:TourSpot><tt:PresetDetail><tt:PresetToken>1</tt:PresetToken></tt:PresetDetail><tt:Speed><tt:PanTilt space="http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace" x="0.500000" y="0.500000"></tt:PanTilt><tt:Zoom space="http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace" x="0.300000"></tt:Zoom></tt:Speed><tt:StayTime>PT5S</tt:StayTime></tt:TourSpot>'
    [[ "$(sent get tour)" == '{"method":"get","tour":{"table":"tour"}}' ]] || fail "tours get: $(sent get tour)"
    call '<tptz:GetPresetTour><tptz:PresetTourToken>2</tptz:PresetTourToken></tptz:GetPresetTour>'
    expect "tour 2" "$BODY" '<tptz:GetPresetTourResponse><tptz:PresetTour token="2"><tt:Name>tour_2</tt:Name><tt:Status><tt:State>Idle</tt:State>'
    call '<tptz:GetPresetTour><tptz:PresetTourToken>two</tptz:PresetTourToken></tptz:GetPresetTour>'
    no_body "tour token that is no number"
    call '<tptz:GetPresetTourOptions><tptz:PresetTourToken>1</tptz:PresetTourToken></tptz:GetPresetTourOptions>'
    expect "tour options" "$BODY" '<tt:RecurringTime><tt:Min>1</tt:Min><tt:Max>60</tt:Max></tt:RecurringTime><tt:RecurringDuration><tt:Min>PT1S</tt:Min><tt:Max>PT3600S</tt:Max></tt:RecurringDuration>'
    answers '{}'
    call '<tptz:CreatePresetTour><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:CreatePresetTour>'
    expect "create tour" "$BODY" "<tptz:CreatePresetTourResponse><tptz:PresetTourToken>3</tptz:PresetTourToken></tptz:CreatePresetTourResponse>"
    [[ "$(sent add tour_3)" == '{"method":"add","tour":{"name":["tour_3"],"para":[{"name":"tour_3"}],"table":"tour"}}' ]] ||
        fail "add tour: $(sent add tour_3)"
    # The store now holds tour_3: the next free slot is 4, then none.
    call '<tptz:CreatePresetTour/>'
    expect "create tour 4" "$BODY" "<tptz:PresetTourToken>4</tptz:PresetTourToken>"
    call '<tptz:CreatePresetTour/>'
    fault "no free slot" 400 "ter:TooManyPresetTours"
    call '<tptz:ModifyPresetTour><tptz:PresetTour token="2"><tt:Name>x</tt:Name><tt:TourSpot><tt:PresetDetail><tt:PresetToken>1</tt:PresetToken></tt:PresetDetail><tt:Speed><tt:PanTilt x="0.5" y="0.5"/><tt:Zoom x="0.3"/></tt:Speed><tt:StayTime>PT5S</tt:StayTime></tt:TourSpot><tt:TourSpot><tt:PresetDetail><tt:PresetToken>4</tt:PresetToken></tt:PresetDetail><tt:Speed><tt:PanTilt x="1.0" y="0.2"/><tt:Zoom x="0.6"/></tt:Speed><tt:StayTime>PT10S</tt:StayTime></tt:TourSpot></tptz:PresetTour></tptz:ModifyPresetTour>'
    expect "modify tour" "$BODY" "<tptz:ModifyPresetTourResponse></tptz:ModifyPresetTourResponse>"
    [[ "$(sent do modify_tour)" == '{"id":"2","name":"x","spot":{"id":["1","4"],"speed_pan":["0.500000","1.000000"],"speed_tilt":["0.500000","0.200000"],"speed_zoom":["0.300000","0.600000"],"stay_time":["5000","10000"]}}' ]] ||
        fail "modify_tour: $(sent do modify_tour)"
    spots=""
    for i in $(seq 33); do spots+="<tt:TourSpot><tt:PresetDetail><tt:PresetToken>1</tt:PresetToken></tt:PresetDetail></tt:TourSpot>"; done
    call "<tptz:ModifyPresetTour><tptz:PresetTour token=\"2\">$spots</tptz:PresetTour></tptz:ModifyPresetTour>"
    fault "33 spots" 400 "ter:InvalidArgVal"
    call '<tptz:ModifyPresetTour><tptz:PresetTour token="2"><tt:Name>gone</tt:Name></tptz:PresetTour></tptz:ModifyPresetTour>'
    expect "modify without spots" "$BODY" "<tptz:ModifyPresetTourResponse>"
    [[ "$(sent delete tour)" == '{"method":"delete","tour":{"name":"tour_2"}}' ]] || fail "delete tour: $(sent delete tour)"
    call '<tptz:OperatePresetTour><tptz:PresetTourToken>1</tptz:PresetTourToken><tptz:Operation>pause</tptz:Operation></tptz:OperatePresetTour>'
    expect "operate pause" "$BODY" "<tptz:OperatePresetTourResponse></tptz:OperatePresetTourResponse>"
    [[ "$(sent do operate_tour)" == '{"action":"pause","id":"1"}' ]] || fail "operate_tour: $(sent do operate_tour)"
    call '<tptz:OperatePresetTour><tptz:PresetTourToken>1</tptz:PresetTourToken><tptz:Operation>Resume</tptz:Operation></tptz:OperatePresetTour>'
    fault "operate resume" 400 "SOAP-ENV:Sender" "ter:InvalidArgVal"
    answers '{"operate_tour": {"error_code": -64319}}'
    call '<tptz:OperatePresetTour><tptz:PresetTourToken>1</tptz:PresetTourToken><tptz:Operation>Start</tptz:Operation></tptz:OperatePresetTour>'
    fault "operate refused" 400 "ter:ActivationFailed"
    answers '{}'
    call '<tptz:RemovePresetTour><tptz:PresetTourToken>5</tptz:PresetTourToken></tptz:RemovePresetTour>'
    fault "remove tour 5" 400 "ter:NoToken"
    call '<tptz:RemovePresetTour><tptz:PresetTourToken>1</tptz:PresetTourToken></tptz:RemovePresetTour>'
    expect "remove tour" "$BODY" "<tptz:RemovePresetTourResponse></tptz:RemovePresetTourResponse>"
    [[ "$(sent delete tour)" == '{"method":"delete","tour":{"name":["tour_1"]}}' ]] || fail "remove tour: $(sent delete tour)"

    # Patterns: an empty list adds pattern_1.
    call '<hik:GetPatterns/>'
    expect "patterns" "$BODY" '<hikwsd:GetPatternsResponse><hikwsd:Pattern token="PatternNo_1"></hikwsd:Pattern></hikwsd:GetPatternsResponse>'
    [[ "$(sent add pattern_1)" == '{"method":"add","pattern":{"name":["pattern_1"],"para":[{"name":"pattern_1"}],"table":"pattern"}}' ]] ||
        fail "add pattern: $(sent add pattern_1)"
    answers '{"pattern": [{"pattern_2": {"name": "pattern_2"}}, {"pattern_5": {"name": "pattern_5"}}]}'
    call '<hik:GetPatterns/>'
    expect "patterns 2 and 5" "$BODY" '<hikwsd:Pattern token="PatternNo_2"></hikwsd:Pattern><hikwsd:Pattern token="PatternNo_5"></hikwsd:Pattern>'
    call '<hik:RunPattern><hik:PatternToken>PatternNo_</hik:PatternToken></hik:RunPattern>'
    fault "run pattern, short token" 400 "ter:NoToken"
    call '<hik:RunPattern><hik:PatternToken>PatternNo_1</hik:PatternToken></hik:RunPattern>'
    expect "run pattern" "$BODY" "<hikwsd:RunPatternResponse></hikwsd:RunPatternResponse>"
    [[ "$(sent do operate_pattern)" == '{"action":"start","id":"PatternNo_1"}' ]] || fail "run: $(sent do operate_pattern)"
    call '<hik:StartRecordPattern><hik:PatternToken>PatternNo_x</hik:PatternToken></hik:StartRecordPattern>'
    fault "record pattern x" 400 "ter:NoToken"
    call '<hik:StartRecordPattern><hik:PatternToken>PatternNo_7</hik:PatternToken></hik:StartRecordPattern>'
    expect "record pattern" "$BODY" "<hikwsd:StartRecordPatternResponse></hikwsd:StartRecordPatternResponse>"
    [[ "$(sent do operate_pattern)" == '{"action":"start_record","id":"PatternNo_7"}' ]] || fail "record: $(sent do operate_pattern)"
    # The missing pattern is added under the client's token first; this
    # store names list sections "pattern_N" and refuses that name, which the
    # row does not act on.
    grep -q 'Section name PatternNo_7 is illegal' "$D/monitor.log" || fail "the missing pattern was not added"
    call '<hik:Set3DZoom><hik:StartPoint x="-0.5" y="0.5"/><hik:EndPoint x="0.5" y="-0.5"/></hik:Set3DZoom>'
    expect "3D zoom" "$BODY" "<hikwsd:Set3DZoomResponse></hikwsd:Set3DZoomResponse>"
    [[ "$(sent do position3D)" == '{"end_position_pan":"7500","end_position_tilt":"2500","start_position_pan":"2500","start_position_tilt":"7500"}' ]] ||
        fail "position3D: $(sent do position3D)"

    # The configuration as GetConfiguration writes it goes back whole.
    call '<tptz:GetConfiguration><tptz:PTZConfigurationToken>PTZTOKEN</tptz:PTZConfigurationToken></tptz:GetConfiguration>'
    conf=$(grep -o '<tptz:PTZConfiguration .*</tptz:PTZConfiguration>' <<<"$BODY") || fail "no configuration: $BODY"
    call "<tptz:SetConfiguration>$conf<tptz:ForcePersistence>true</tptz:ForcePersistence></tptz:SetConfiguration>"
    expect "set configuration" "$BODY" "<tptz:SetConfigurationResponse></tptz:SetConfigurationResponse>"
    [[ "$(sent set basic_config)" == '{"eflip_mode":"off","reverse_mode":"auto","speed_pan_default":"0.500000","speed_tilt_default":"0.250000","speed_zoom_default":"1.000000","timeout_default":"5000"}' ]] ||
        fail "basic_config: $(sent set basic_config)"
    [[ "$(sent set limit_config)" == '{"enabled":"1","key_position_pan_left":"-1.000000","key_position_pan_right":"1.000000","key_position_tilt_left":"-1.000000","key_position_tilt_right":"1.000000","key_position_zoom_left":"0.000000","key_position_zoom_right":"1.000000"}' ]] ||
        fail "limit_config: $(sent set limit_config)"
    call '<tptz:SetConfiguration><tptz:PTZConfiguration><tt:Name>PTZ</tt:Name></tptz:PTZConfiguration></tptz:SetConfiguration>'
    fault "configuration without token" 400 "ter:NoConfig"
    answers '{"basic_config": {"error_code": -64311}}'
    call "<tptz:SetConfiguration>$conf</tptz:SetConfiguration>"
    fault "configuration refused" 400 "ter:ConfigModify"
    ;;
panonly)
    start "$PTZ_TEST_CAM"
    call '<tptz:GetNodes/>'
    expect "nodes" "$BODY" '<tptz:PTZNode token="PTZNODETOKEN" FixedHomePosition="true">'
    expect "nodes" "$BODY" '<tt:AbsolutePanTiltPositionSpace><tt:URI>http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace</tt:URI><tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:XRange></tt:AbsolutePanTiltPositionSpace>'
    expect_not "nodes" "$BODY" "YRange"
    expect_not "nodes" "$BODY" "Zoom"
    expect_not "nodes" "$BODY" "SupportedPresetTour"
    call '<tptz:SetHomePosition/>'
    fault "fixed home" 500 "SOAP-ENV:Receiver" "ter:Action" "ter:CannotOverwriteHome" "The home position is fixed and cannot be overwritten"
    call '<tptz:GotoHomePosition><tptz:Speed><tt:PanTilt x="0.5" y="0"/></tptz:Speed></tptz:GotoHomePosition>'
    expect "goto fixed home" "$STATUS" "200"
    [[ "$(sent do goto_home_position)" == '{"speed_pan":"0.500000","speed_zoom":"-1024.000000"}' ]] ||
        fail "goto_home_position: $(sent do goto_home_position)"
    call '<tptz:GetPresets/>'
    fault "no presets" 500 "ter:NoSuchService"
    call '<tptz:SetPreset><tptz:PresetName>1</tptz:PresetName></tptz:SetPreset>'
    fault "no presets to set" 500 "ter:NoSuchService"
    answers '{"get_ptz_status": {"status": {"position_pan": "0.5", "status_pan": "idle"}}}'
    call '<tptz:GetStatus/>'
    expect "status" "$BODY" '<tt:Position><tt:PanTilt x="0.500000"></tt:PanTilt></tt:Position><tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt></tt:MoveStatus>'
    # Neither zoom nor patterns: no extension namespaces in the envelope, so
    # the 3D zoom reply declares its own prefix.
    answers '{}'
    call '<hik:Set3DZoom> </hik:Set3DZoom>'
    expect "3D zoom" "$STATUS" "200"
    expect "3D zoom" "$BODY" '<hikwsd:Set3DZoomResponse xmlns:hikwsd="http://www.orva.example/onvif/ptzext/wsdl"></hikwsd:Set3DZoomResponse>'
    [[ "$(sent do position3D)" == '{"end_position_pan":"5000","end_position_tilt":"5000","start_position_pan":"5000","start_position_tilt":"5000"}' ]] ||
        fail "position3D: $(sent do position3D)"
    env_tag=$(grep -o '<SOAP-ENV:Envelope[^>]*>' <<<"$BODY")
    expect_not "envelope" "$env_tag" "hikwsd"
    call '<tds:GetCapabilities xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><tds:Category>All</tds:Category></tds:GetCapabilities>' plain
    expect_not "capabilities" "$BODY" "hikCapabilities"
    call '<timg:Move><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken></timg:Move>'
    no_body "focus move without zoom"
    ;;
npmimaging)
    start "$BUILD/core/orva"
    wait_streaming_ready "$D/monitor.log"
    npm_client imaging
    [[ "$(line ptz_uri)" == none ]] || fail "the client found a PTZ service: $OUT"
    common=$(store /image/common)
    for pair in brightness:luma colorSaturation:saturation contrast:contrast sharpness:sharpness; do
        [[ "$(line "${pair%%:*}")" == "$(field "$common" "${pair#*:}")" ]] || fail "${pair%%:*}: $OUT against $common"
    done
    before=$(yavg)
    npm_client brightness 80
    [[ "$(line set)" == ok ]] || fail "brightness 80: $OUT"
    [[ "$(field "$(store /image/common)" luma)" == 80 ]] || fail "luma after 80: $(store /image/common)"
    sleep 1
    after=$(yavg)
    echo "YAVG before $before, after brightness 80 (npm onvif): $after"
    awk -v a="$after" -v b="$before" 'BEGIN {exit !(a > b + 5)}' || fail "the picture is not brighter: $before -> $after"
    npm_client brightness 150
    [[ "$(line error)" == *InvalidArgVal* ]] || fail "brightness 150: $OUT"
    [[ "$(field "$(store /image/common)" luma)" == 80 ]] || fail "luma after 150: $(store /image/common)"
    ;;
npmptz)
    start "$PTZ_TEST_CAM"
    npm_client nodes
    [[ "$(line ptz_uri)" == http://10.77.0.2:2020/onvif/service ]] || fail "PTZ address: $OUT"
    [[ "$(line node)" == "PTZNODETOKEN PTZNODE" ]] || fail "node: $OUT"
    [[ "$(line pan)/$(line tilt)/$(line zoom)/$(line presets)" == "-1 1/-1 1/0 1/8" ]] || fail "node ranges: $OUT"
    [[ "$(line configuration)" == "PTZTOKEN PTZ PTZNODETOKEN 2" ]] || fail "configuration: $OUT"
    [[ "$(line limits)/$(line timeout)" == "-1 1 -1 1/PT5S" ]] || fail "configuration ranges: $OUT"
    npm_client absolute
    [[ "$(line moved)" == ok ]] || fail "absolute: $OUT"
    [[ "$(sent do absolute_move)" == '{"position_pan":"0.100000","position_tilt":"0.200000","position_zoom":"0.500000"}' ]] ||
        fail "absolute_move: $(sent do absolute_move)"
    npm_client continuous
    [[ "$(sent do continuous_move)" == '{"timeout":"3000","velocity_pan":"0.500000","velocity_tilt":"-0.250000","velocity_zoom":"0.000000"}' ]] ||
        fail "continuous_move: $(sent do continuous_move)"
    npm_client stop
    [[ "$(line stopped)" == ok && "$(sent do stop)" == '{"pan":"1","tilt":"1","zoom":"0"}' ]] || fail "stop: $OUT $(sent do stop)"
    answers '{"get_ptz_status": {"status": {"position_pan": "0.1", "position_tilt": "0.2", "position_zoom": "0.5", "status_pan": "moving", "status_tilt": "idle", "status_zoom": "idle"}}}'
    npm_client status
    [[ "$(line position)" == "0.1 0.2 0.5" && "$(line move)" == "MOVING IDLE" ]] || fail "status: $OUT"
    answers '{"set_preset": {"id": "3"}}'
    npm_client setpreset
    [[ "$(line token)" == 3 ]] || fail "set preset: $OUT"
    [[ "$(sent do set_preset)" == '{"name":"door","save_ptz":"1"}' ]] || fail "set_preset: $(sent do set_preset)"
    answers '{"preset": {"id": [3], "name": ["HIK_3"], "read_only": [0], "position_pan": ["0.1"], "position_tilt": ["0.2"], "position_zoom": ["0.5"]}}'
    npm_client presets
    [[ "$(grep -c '^preset ' <<<"$OUT")" == 8 ]] || fail "presets: $OUT"
    grep -q '^preset 3 HIK_3$' <<<"$OUT" || fail "preset 3: $OUT"
    answers '{}'
    npm_client gotopreset
    [[ "$(line moved)" == ok && "$(sent do goto_preset)" == '{"id":"3"}' ]] || fail "goto preset: $OUT $(sent do goto_preset)"
    npm_client removepreset
    [[ "$(line removed)" == ok && "$(sent do remove_preset)" == '{"id":["3"]}' ]] || fail "remove preset: $OUT"
    npm_client gotohome
    [[ "$(sent do goto_home_position)" == '{"speed_pan":"0.500000","speed_tilt":"0.500000","speed_zoom":"1.000000"}' ]] ||
        fail "goto home: $OUT $(sent do goto_home_position)"
    npm_client sethome
    [[ "$(line set)" == ok && "$(sent do set_home_position)" == '{"type":"current"}' ]] || fail "set home: $OUT"
    answers '{"absolute_move": {"error_code": -64317}}'
    npm_client absolute
    [[ "$(line error)" == *"Velocity out of bounds"* || "$(line error)" == *InvalidVelocity* ]] || fail "refused move: $OUT"
    ;;
iris)
    start "$BUILD/core/orva"
    call '<timg:GetOptions><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken></timg:GetOptions>'
    expect "options" "$BODY" "<tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Iris><tt:Min>160</tt:Min><tt:Max>2200</tt:Max></tt:Iris></tt:Exposure>"
    call '<timg:GetImagingSettings><timg:VideoSourceToken>raw_vs1</timg:VideoSourceToken></timg:GetImagingSettings>'
    expect "settings" "$BODY" "<tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Iris>500</tt:Iris></tt:Exposure>"
    refusals() { grep -c 'start_iris not support' "$D/monitor.log" || true; }
    # Without an Iris the iris step runs (target 0, below 500) and its
    # refusal is dropped: the picture settings still go in.
    n0=$(refusals)
    call '<timg:SetImagingSettings><timg:ImagingSettings><tt:Brightness>60</tt:Brightness></timg:ImagingSettings></timg:SetImagingSettings>'
    expect "brightness without iris" "$STATUS" "200"
    [[ "$(field "$(store /image/common)" luma)" == 60 ]] || fail "luma after 60: $(store /image/common)"
    (($(refusals) == n0 + 1)) || fail "no iris request went out"
    # Naming an Iris: no module moves it, so the action fails before the
    # picture settings are sent.
    call '<timg:SetImagingSettings><timg:ImagingSettings><tt:Brightness>70</tt:Brightness><tt:Exposure><tt:Iris>800</tt:Iris></tt:Exposure></timg:ImagingSettings></timg:SetImagingSettings>'
    fault "iris 800" 500 "SOAP-ENV:Receiver" "ter:ActionNotSupported"
    [[ "$(field "$(store /image/common)" luma)" == 60 ]] || fail "luma after the refused iris: $(store /image/common)"
    (($(refusals) == n0 + 2)) || fail "the iris request of 800 did not go out"
    call '<timg:SetImagingSettings><timg:ImagingSettings><tt:Brightness>70</tt:Brightness><tt:Exposure><tt:Iris>500</tt:Iris></tt:Exposure></timg:ImagingSettings></timg:SetImagingSettings>'
    no_body "iris as it is"
    [[ "$(field "$(store /image/common)" luma)" == 60 ]] || fail "luma after the same iris: $(store /image/common)"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
echo "PASS $CASE"
