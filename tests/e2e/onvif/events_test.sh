#!/usr/bin/env bash
# The event service of the real camera: pull points, basic subscriptions with
# a python http.server consumer, renewals, the limits and the waiting rules.
# The camera namespace holds "eth0" at 10.77.0.2/24 (static), the client
# namespace 10.77.0.1 where curl posts the envelopes of envelope.py and
# consumer.py listens. The scene is still, so only the alarms sent here with
# `orva-msg send 0x7009` count. Every reply and Notify body goes through
# xmllint. One case per run:
#   events_test.sh pull|basic|limits|analytics|npm|alarm|cpu|scene|intrusion|wait90|ageing
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/onvif_lib.sh"
CASE="$1"

new_root
netns_setup "ev$CASE"
D="$E2E_ROOT"
USER_NAME=onvifuser
PASS='Onvif-Pass-2024!'
onvif_root_net "$ORVA_ROOT"
bash "$HERE/third_account.sh" "$ORVA_ROOT" "$USER_NAME" "$PASS" || fail "third account"
mkdir -p "$ORVA_ROOT/tmp/mi_sim"
echo "# still" >"$ORVA_ROOT/tmp/mi_sim/scene"
onvif_cam_addr

now() { date +%s.%N; }
secs_since() { $PY -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }

# envelope BODY [HEADER]: a request with a fresh token into $D/env.xml.
envelope() { "$PY" "$HERE/envelope.py" token "$USER_NAME" "$PASS" "$1" ${2:+--header "$2"} >"$D/env.xml"; }
# call BODY [HEADER] [PORT] [SOURCE]: sets STATUS, BODY and TOOK (seconds).
call() {
    envelope "$1" "${2:-}"
    local t0; t0=$(now)
    ip netns exec "$LAN" curl -s -S --max-time 75 ${4:+--interface "$4"} -D "$D/reply.head" -o "$D/reply.body" \
        -H 'Content-Type: application/soap+xml; charset=utf-8' --data-binary @"$D/env.xml" \
        "http://10.77.0.2:${3:-2020}/onvif/event_service" >/dev/null || fail "curl to port ${3:-2020}"
    TOOK=$(secs_since "$t0")
    STATUS="$(head -n1 "$D/reply.head" | tr -d '\r')"
    BODY="$(cat "$D/reply.body")"
    [[ -z "$BODY" ]] || xml_ok "$D/reply.body"
}
# pull_bg NAME PORT TIMEOUT: a PullMessages in the background; its reply
# lands in $D/NAME.body, its time in $D/NAME.took.
pull_bg() {
    "$PY" "$HERE/envelope.py" token "$USER_NAME" "$PASS" \
        "<tev:PullMessages><tev:Timeout>$3</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>" \
        >"$D/$1.env"
    (t0=$(now); ip netns exec "$LAN" curl -s --max-time 75 -o "$D/$1.body" \
        -H 'Content-Type: application/soap+xml' --data-binary @"$D/$1.env" "http://10.77.0.2:$2/" >/dev/null
     secs_since "$t0" >"$D/$1.took") &
    PIDS+=("$!")
}
alarm() {   # alarm CODE STATE: 0x7009 {code, state} as little-endian u32
    "$TOOLS/orva-msg" send 0x7009 "$(printf '%02x000000%02x000000' "$1" "$2")" >/dev/null || fail "orva-msg"
}
lt() { $PY -c "import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)" "$1" "$2"; }
data_item() {   # data_item FILE: "Name=Value" of the first tt:Data item
    xmllint --xpath "concat(string((//*[local-name()='Data']/*[local-name()='SimpleItem'])[1]/@Name),'=',string((//*[local-name()='Data']/*[local-name()='SimpleItem'])[1]/@Value))" "$1" 2>/dev/null
}
pull_point() {   # pull_point [FILTER]: creates one; sets PP_ADDR and PP_PORT
    local filter=""
    [[ -n "${1:-}" ]] && filter="<tev:Filter><wsnt:TopicExpression Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">$1</wsnt:TopicExpression></tev:Filter>"
    call "<tev:CreatePullPointSubscription>$filter<tev:InitialTerminationTime>PT600S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>"
    expect "create pull point" "$STATUS" "200 OK"
    PP_ADDR=$(xmllint --xpath "string(//*[local-name()='SubscriptionReference']/*[local-name()='Address'])" "$D/reply.body")
    PP_PORT=$(sed -E 's#^http://[^:]+:([0-9]+)/.*#\1#' <<<"$PP_ADDR")
}
start_consumer() {   # start_consumer DIR: consumer.py on 10.77.0.1:8099
    in_ns "$LAN" "$D/consumer.log" "$PY" -u "$HERE/consumer.py" 8099 "$1"
    wait_for "$D/consumer.log" '^ready' 5
}
posts() { grep -c '^POST' "$D/consumer.log" 2>/dev/null || true; }
subscribe() {   # subscribe CONSUMER [TERM] [SOURCE]
    local term=""
    [[ -n "${2-PT600S}" ]] && term="<wsnt:InitialTerminationTime>${2-PT600S}</wsnt:InitialTerminationTime>"
    call "<wsnt:Subscribe><wsnt:ConsumerReference><wsa5:Address>$1</wsa5:Address></wsnt:ConsumerReference>$term</wsnt:Subscribe>" \
        "" 2020 "${3:-}"
}

NM="$BUILD/tests/e2e/onvif/npm/node_modules"
ms_now() { date +%s%3N; }
# npm_events NAME SECONDS: npm onvif's cam.on('event') loop from 10.77.0.1,
# its lines in $D/NAME.log.
npm_events() {
    [[ -d "$NM/onvif" ]] || fail "the npm onvif client is not installed in $NM (e2e_onvif_npm_setup)"
    mkdir -p "$D/raw-$1"
    in_ns "$LAN" "$D/$1.log" env ONVIF_NODE_MODULES="$NM" ONVIF_HOST=10.77.0.2 \
        ONVIF_USER="$USER_NAME" ONVIF_PASS="$PASS" ONVIF_RAW_DIR="$D/raw-$1" ONVIF_RUN_SECONDS="$2" \
        node "$HERE/events_client.js"
}
# pull_loop NAME SOURCE SECONDS: the hand-written PullMessages loop
# (pull_loop.py) from SOURCE, its lines in $D/NAME.log.
pull_loop() {
    ip -n "$LAN" addr show dev lan0 | grep -q "inet $2/" || ip -n "$LAN" addr add "$2/24" dev lan0
    in_ns "$LAN" "$D/$1.log" "$PY" -u "$HERE/pull_loop.py" 10.77.0.2 "$USER_NAME" "$PASS" "$2" "$3" PT5S
}
# motion_seen LOG: the IsMotion values the client was handed, in order.
motion_seen() { grep -oE '^EVENT .*IsMotion=(true|false)' "$1" | grep -oE '(true|false)$' | tr '\n' ' ' | sed 's/ $//'; }
# requests_between LOG FROM TO: requests (REQ lines) or answers (RAW
# lines) stamped in [FROM, TO) ms.
requests_between() { awk -v a="$2" -v b="$3" '($1 == "REQ" || $1 == "RAW") && $2 >= a && $2 < b' "$1" | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_camera_netns "$D/monitor.log"
wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 30

case "$CASE" in
pull)
    pull_point
    [[ "$PP_ADDR" == "http://10.77.0.2:1024/event-1024_1024" ]] || fail "pull point address: $PP_ADDR"
    expect "create" "$(cat "$D/reply.head")" "200"
    expect "create" "$BODY" "http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionResponse"
    # Nothing to report: answered empty when its own time-out ends.
    call '<tev:PullMessages><tev:Timeout>PT2S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1024
    expect "empty pull" "$STATUS" "200 OK"
    expect_not "empty pull" "$BODY" "NotificationMessage"
    lt 1.5 "$TOOK" && lt "$TOOK" 4.5 || fail "empty pull answered after $TOOK s"
    # A waiting pull gets the motion start at once.
    pull_bg w1 1024 PT20S
    sleep 1
    alarm 2 1
    for _ in $(seq 40); do [[ -s "$D/w1.took" ]] && break; sleep 0.1; done
    [[ -s "$D/w1.took" ]] || fail "the waiting pull was not answered after the motion start"
    xml_ok "$D/w1.body"
    [[ "$(data_item "$D/w1.body")" == "IsMotion=true" ]] || fail "waiting pull: $(cat "$D/w1.body")"
    grep -q 'tns1:RuleEngine/CellMotionDetector/Motion' "$D/w1.body" || fail "topic: $(cat "$D/w1.body")"
    grep -q 'Value="MyMotionDetectorRule" Name="Rule"' "$D/w1.body" || fail "rule: $(cat "$D/w1.body")"
    grep -q 'PullMessagesResponse</wsa5:Action>' "$D/w1.body" || fail "action: $(cat "$D/w1.body")"
    # It was told the true: while it lasts a pull has nothing new and waits.
    call '<tev:PullMessages><tev:Timeout>PT2S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1024
    expect_not "pull while true" "$BODY" "NotificationMessage"
    lt 1.5 "$TOOK" || fail "a pull while true (told) was answered after $TOOK s"
    # The end comes while no pull waits: the next pull is told it at once.
    alarm 2 0
    sleep 1.5
    call '<tev:PullMessages><tev:Timeout>PT10S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1024
    [[ "$(data_item "$D/reply.body")" == "IsMotion=false" ]] || fail "the end after a told true: $BODY"
    lt "$TOOK" 1 || fail "the end was answered after $TOOK s"
    # After that, the events stop: nothing until the time-out.
    call '<tev:PullMessages><tev:Timeout>PT2S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1024
    expect_not "after the end" "$BODY" "NotificationMessage"
    # A start it is not told (nobody waits) is told to the next pull, and
    # an end and a new start it missed come as a false, then the true.
    alarm 2 1; sleep 1.5
    call '<tev:PullMessages><tev:Timeout>PT10S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1024
    [[ "$(data_item "$D/reply.body")" == "IsMotion=true" ]] || fail "an untold start: $BODY"
    alarm 2 0; alarm 2 1; sleep 1.5
    call '<tev:PullMessages><tev:Timeout>PT10S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1024
    [[ "$(data_item "$D/reply.body")" == "IsMotion=false" ]] || fail "a missed end before a new start: $BODY"
    call '<tev:PullMessages><tev:Timeout>PT10S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1024
    [[ "$(data_item "$D/reply.body")" == "IsMotion=true" ]] || fail "the new start after the missed end: $BODY"
    lt "$TOOK" 1 || fail "the new start was answered after $TOOK s"
    alarm 2 0; sleep 1.5
    call '<tev:PullMessages><tev:Timeout>PT10S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1024
    [[ "$(data_item "$D/reply.body")" == "IsMotion=false" ]] || fail "the last end: $BODY"
    # A start and end while nobody waits are seen neither as true nor false.
    alarm 2 1; sleep 1.5; alarm 2 0; sleep 1.5
    call '<tev:PullMessages><tev:Timeout>PT1S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1024
    expect_not "missed alarm" "$BODY" "NotificationMessage"
    # A people variant of intrusion (34) on an intrusion pull point is an
    # intrusion message; motion alarms are not for it.
    pull_point "tns1:RuleEngine/IntrusionDetector/Intrusion//."
    [[ "$PP_PORT" == 1025 ]] || fail "second pull point port: $PP_ADDR"
    alarm 2 1
    call '<tev:PullMessages><tev:Timeout>PT1S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1025
    expect_not "motion on the intrusion filter" "$BODY" "NotificationMessage"
    alarm 34 1
    call '<tev:PullMessages><tev:Timeout>PT5S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1025
    [[ "$(data_item "$D/reply.body")" == "IsIntrusion=true" ]] || fail "intrusionPeople: $BODY"
    expect "intrusionPeople" "$BODY" "tns1:RuleEngine/IntrusionDetector/Intrusion"
    # Unsupported codes, wrong lengths and the immediate state change nothing.
    "$TOOLS/orva-msg" send 0x7009 05000000 >/dev/null
    alarm 70 1; alarm 4 2
    # Renew and Unsubscribe of the pull point by its reference.
    call '<wsnt:Renew><wsnt:TerminationTime>PT120S</wsnt:TerminationTime></wsnt:Renew>' \
        "<wsa5:To>http://10.77.0.2:1025/event-1025_1025</wsa5:To>" 1025
    expect renew "$STATUS" "200 OK"
    expect renew "$BODY" "<wsnt:TerminationTime>"
    call '<wsnt:Unsubscribe/>' "<wsa5:To>http://10.77.0.2:1025/event-1025_1025</wsa5:To>" 1025
    expect unsubscribe "$STATUS" "200 OK"
    expect unsubscribe "$BODY" "<wsnt:UnsubscribeResponse"
    sleep 2
    ip netns exec "$LAN" curl -s --max-time 3 -o /dev/null "http://10.77.0.2:1025/" && fail "port 1025 still open"
    # The topic set lists the enabled topics of this device.
    call '<tev:GetEventProperties/>'
    expect props "$STATUS" "200 OK"
    # (people detection also enables the smart-event topic)
    for t in CellMotionDetector TamperDetector IntrusionDetector LineCrossDetector PeopleDetector ZTSmartEventDetector; do
        expect props "$BODY" "<tns1:$t>"
    done
    call '<tev:GetServiceCapabilities/>'
    expect caps "$BODY" 'WSPullPointSupport="true"'
    # The console command sets a status directly.
    "$TOOLS/orva-cli" call onvif onvif_set_event_status '{"evt_id":3,"evt_status":2}' >"$D/cli.out" 2>&1 ||
        fail "console: $(cat "$D/cli.out")"
    grep -q 'event tamper status true' "$D/cli.out" || fail "console: $(cat "$D/cli.out")"
    "$TOOLS/orva-cli" call onvif onvif_set_event_status '{"evt_id":99,"evt_status":2}' >"$D/cli.out" 2>&1 || true
    grep -q 'event 99 is invalid' "$D/cli.out" || fail "console invalid id: $(cat "$D/cli.out")"
    ;;
basic)
    start_consumer "$D/notify"
    # Consumer addresses that would break the request line are refused.
    subscribe "http://10.77.0.1:8099/a b"
    expect "blank in path" "$STATUS" "500"
    subscribe 'http://10.77.0.1:8099/a&#9;b'
    expect "tab in path" "$STATUS" "500"
    subscribe "http://10.77.0.1:8099/notify"
    expect subscribe "$STATUS" "200 OK"
    expect subscribe "$BODY" "<wsa5:Address>http://10.77.0.2:2020/event-1_2020</wsa5:Address>"
    expect subscribe "$BODY" "http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeResponse"
    alarm 2 1
    wait_for "$D/consumer.log" '^POST 1 /notify' 5
    h="$(tr -d '\r' <"$D/notify/1.head")"
    expect "notify head" "$h" 'SOAPAction: "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify"'
    expect "notify head" "$h" 'Host: 10.77.0.1:8099'
    xml_ok "$D/notify/1.xml"
    [[ "$(data_item "$D/notify/1.xml")" == "IsMotion=true" ]] || fail "first notify: $(cat "$D/notify/1.xml")"
    grep -q 'Value="true" Name="State"' "$D/notify/1.xml" || fail "no MotionAlarm message: $(cat "$D/notify/1.xml")"
    grep -q 'tns1:VideoSource/MotionAlarm' "$D/notify/1.xml" || fail "MotionAlarm topic"
    grep -q '<wsa5:Address>http://10.77.0.2:2020/event-1_2020</wsa5:Address>' "$D/notify/1.xml" ||
        fail "subscription reference: $(cat "$D/notify/1.xml")"
    grep -q 'NotificationConsumer/Notify</wsa5:Action>' "$D/notify/1.xml" || fail "action"
    # Repeated while it lasts.
    wait_for "$D/consumer.log" '^POST 2 ' 5
    [[ "$(data_item "$D/notify/2.xml")" == "IsMotion=true" ]] || fail "repeat: $(cat "$D/notify/2.xml")"
    alarm 2 0
    t0=$(now)
    for _ in $(seq 50); do
        last=$(posts)
        [[ -f "$D/notify/$last.xml" && "$(data_item "$D/notify/$last.xml")" == "IsMotion=false" ]] && break
        sleep 0.1
    done
    xml_ok "$D/notify/$last.xml"
    [[ "$(data_item "$D/notify/$last.xml")" == "IsMotion=false" ]] || fail "no false after the end"
    grep -q 'Value="false" Name="State"' "$D/notify/$last.xml" || fail "MotionAlarm false"
    # The false goes out once.
    sleep 3
    [[ "$(posts)" == "$last" ]] || fail "notifies after the false: $(posts) (was $last)"
    # Unsubscribe stops them after the next pass.
    alarm 2 1
    wait_for "$D/consumer.log" "^POST $((last + 1)) " 5
    call '<wsnt:Unsubscribe/>' "<wsa5:To>http://10.77.0.2:2020/event-1_2020</wsa5:To>"
    expect unsubscribe "$STATUS" "200 OK"
    sleep 1.5
    n=$(posts)
    sleep 3
    [[ "$(posts)" == "$n" ]] || fail "notifies after unsubscribe: $(posts) (was $n)"
    # A Renew of it now fails; an Unsubscribe of an unknown one is answered.
    call '<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>' \
        "<wsa5:To>http://10.77.0.2:2020/event-1_2020</wsa5:To>"
    expect "renew after unsubscribe" "$STATUS" "500"
    call '<wsnt:Unsubscribe/>' "<wsa5:To>http://10.77.0.2:2020/event-9_2020</wsa5:To>"
    expect "unsubscribe unknown" "$STATUS" "200 OK"
    call '<wsnt:Unsubscribe/>' "<wsa5:To>http://10.77.0.2:2020/event</wsa5:To>"
    expect "unsubscribe bad reference" "$STATUS" "500"
    alarm 2 0
    ;;
limits)
    # No InitialTerminationTime: refused, nothing made.
    subscribe "http://10.77.0.1:8099/n" ""
    expect "no initial time" "$STATUS" "500"
    [[ -z "$BODY" ]] || fail "no initial time: body $BODY"
    subscribe "http://10.77.0.1:8099/n" "PT12X"
    expect "bad initial time" "$STATUS" "500"
    call '<tev:CreatePullPointSubscription><tev:Filter><wsnt:TopicExpression>tns1:Nothing</wsnt:TopicExpression></tev:Filter><tev:InitialTerminationTime>PT60S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>'
    expect "unknown filter" "$STATUS" "500"
    # 32 subscriptions from 32 addresses, then the 33rd is refused.
    for i in $(seq 101 133); do ip -n "$LAN" addr add "10.77.0.$i/24" dev lan0; done
    for i in $(seq 101 132); do
        subscribe "http://10.77.0.1:8099/n$i" PT600S "10.77.0.$i"
        expect "subscription $i" "$STATUS" "200 OK"
    done
    subscribe "http://10.77.0.1:8099/n133" PT600S 10.77.0.133
    expect "33rd" "$STATUS" "500"
    call '<tev:CreatePullPointSubscription><tev:InitialTerminationTime>PT60S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>'
    expect "33rd pull point" "$STATUS" "500"
    # Ending one makes room (removed in the next pass).
    call '<wsnt:Unsubscribe/>' "<wsa5:To>http://10.77.0.2:2020/event-5_2020</wsa5:To>"
    expect "unsubscribe 5" "$STATUS" "200 OK"
    sleep 1.5
    subscribe "http://10.77.0.1:8099/n133" PT2S 10.77.0.133
    expect "after unsubscribe" "$STATUS" "200 OK"
    expect "smallest free id" "$BODY" "event-5_2020"
    # A Renew of an expired one fails; of a live one succeeds.
    sleep 3.5
    call '<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>' \
        "<wsa5:To>http://10.77.0.2:2020/event-5_2020</wsa5:To>"
    expect "renew expired" "$STATUS" "500"
    call '<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>' \
        "<wsa5:To>http://10.77.0.2:2020/event-6_2020</wsa5:To>"
    expect "renew live" "$STATUS" "200 OK"
    expect "renew live" "$BODY" "<wsnt:CurrentTime>"
    ;;
intrusion)
    # The intrusion alarm repeats with state 3: read as a start.
    alarm 5 3
    pull_point "tns1:RuleEngine/IntrusionDetector/Intrusion//."
    call '<tev:PullMessages><tev:Timeout>PT5S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" "$PP_PORT"
    [[ "$(data_item "$D/reply.body")" == "IsIntrusion=true" ]] || fail "after state 3: $BODY"
    alarm 5 0
    sleep 1.5
    alarm 5 1
    t0=$(now)
    sleep 30
    alarm 5 3
    sleep 15
    # It was told the first start: the end and the new start it missed come
    # as a false, then the true, which the repeat kept from ageing out.
    call '<tev:PullMessages><tev:Timeout>PT5S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" "$PP_PORT"
    [[ "$(data_item "$D/reply.body")" == "IsIntrusion=false" ]] || fail "the missed end: $BODY"
    lt "$TOOK" 1 || fail "answered after $TOOK s"
    call '<tev:PullMessages><tev:Timeout>PT5S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" "$PP_PORT"
    [[ "$(data_item "$D/reply.body")" == "IsIntrusion=true" ]] || fail "45 s after the start: $BODY"
    lt "$TOOK" 1 || fail "answered after $TOOK s"
    ;;
wait90)
    pull_point
    call '<tev:PullMessages><tev:Timeout>PT90S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" 1024
    expect "PT90S" "$STATUS" "200 OK"
    expect_not "PT90S" "$BODY" "NotificationMessage"
    expect "PT90S" "$BODY" "<tev:PullMessagesResponse>"
    lt 59 "$TOOK" && lt "$TOOK" 62 || fail "PT90S answered after $TOOK s"
    echo "PT90S answered empty after $TOOK s"
    ;;
ageing)
    start_consumer "$D/notify"
    subscribe "http://10.77.0.1:8099/notify"
    expect subscribe "$STATUS" "200 OK"
    alarm 2 1
    t0=$(now)
    wait_for "$D/consumer.log" '^POST 1 ' 5
    got=""
    while lt "$(secs_since "$t0")" 45; do
        last=$(posts)
        if [[ -f "$D/notify/$last.xml" && "$(data_item "$D/notify/$last.xml")" == "IsMotion=false" ]]; then
            got=$(secs_since "$t0")
            break
        fi
        sleep 0.2
    done
    [[ -n "$got" ]] || fail "no IsMotion false within 45 s"
    xml_ok "$D/notify/$last.xml"
    lt 34.5 "$got" && lt "$got" 41 || fail "IsMotion false after $got s"
    echo "motion aged out: false after $got s"
    ;;
analytics)
    regions() {   # the stored motion regions as a JSON list, through the local API
        ip netns exec "$CAM" "$PY" "$HERE/local_api.py" 80 \
            '{"method":"get","motion_detection":{"name":"motion_det","table":"region_info"}}' --answer |
            "$PY" "$HERE/cells.py" table-regions
    }
    rule() {   # rule CELLS: a ModifyRules body
        echo "<tan:ModifyRules><tan:ConfigurationToken>VideoAnalyticsToken</tan:ConfigurationToken><tan:Rule Name=\"MyMotionDetectorRule\" Type=\"tt:CellMotionDetector\"><tt:Parameters><tt:SimpleItem Name=\"MinCount\" Value=\"5\"/><tt:SimpleItem Name=\"ActiveCells\" Value=\"$1\"/></tt:Parameters></tan:Rule></tan:ModifyRules>"
    }
    modules() {   # modules SENSITIVITY: a ModifyAnalyticsModules body
        echo "<tan:ModifyAnalyticsModules><tan:ConfigurationToken>VideoAnalyticsToken</tan:ConfigurationToken><tan:AnalyticsModule Name=\"MyCellMotionModule\" Type=\"tt:CellMotionEngine\"><tt:Parameters><tt:SimpleItem Name=\"Sensitivity\" Value=\"$1\"/></tt:Parameters></tan:AnalyticsModule></tan:ModifyAnalyticsModules>"
    }
    # Two separate blocks of cells become two regions.
    cells=$("$PY" "$HERE/cells.py" blocks 2,1,4,2 15,10,20,15)
    call "$(rule "$cells")"
    expect "modify rules" "$STATUS" "200 OK"
    expect "modify rules" "$BODY" "<tan:ModifyRulesResponse"
    got=$(regions)
    want=$("$PY" "$HERE/cells.py" rects 2,1,4,2 15,10,20,15 | tr -d ' ')
    [[ "$(tr -d ' ' <<<"$got")" == "$want" ]] || fail "regions $got, expected $want"
    call '<tan:GetRules><tan:ConfigurationToken>VideoAnalyticsToken</tan:ConfigurationToken></tan:GetRules>'
    expect "get rules" "$STATUS" "200 OK"
    back=$(xmllint --xpath "string(//*[local-name()='SimpleItem'][@Name='ActiveCells']/@Value)" "$D/reply.body")
    [[ "$back" == "$("$PY" "$HERE/cells.py" of-regions "$got")" ]] || fail "GetRules cells $back for $got"
    [[ "$back" == "$cells" ]] || fail "GetRules cells $back, ModifyRules sent $cells"
    expect "get rules" "$BODY" 'Value="1000" Name="AlarmOnDelay"'
    # Five rectangles: more than the device's four regions, refused with the
    # action's code as a fault; the regions stay.
    five=$("$PY" "$HERE/cells.py" blocks 0,0,0,0 3,0,3,0 6,0,6,0 9,0,9,0 12,0,12,0)
    call "$(rule "$five")"
    expect "five regions" "$STATUS" "400"
    expect "five regions" "$BODY" "ter:InvalidArgVal"
    [[ "$(regions | tr -d ' ')" == "$want" ]] || fail "regions changed by a refused rule: $(regions)"
    # A JSON value naming another module is refused.
    call "$(rule '{&quot;method&quot;:&quot;do&quot;,&quot;system&quot;:{&quot;reboot&quot;:{}}}')"
    expect "json value" "$STATUS" "500"
    # Sensitivity: a number sets it, 0 switches motion detection off, 101 fails.
    call "$(modules 70)"
    expect "sensitivity 70" "$STATUS" "200 OK"
    call '<tan:GetAnalyticsModules><tan:ConfigurationToken>VideoAnalyticsToken</tan:ConfigurationToken></tan:GetAnalyticsModules>'
    expect "modules" "$BODY" 'Value="70" Name="Sensitivity"'
    expect "modules" "$BODY" 'Rows="18" Columns="22"'
    call "$(modules 0)"
    expect "sensitivity 0" "$STATUS" "200 OK"
    "$TOOLS/orva-cli" call ds config.print /motion_detection/motion_det >"$D/md.out" 2>&1
    grep -Eq '"enabled": *"off"' "$D/md.out" || fail "motion detection still on: $(cat "$D/md.out")"
    call "$(modules 101)"
    expect "sensitivity 101" "$STATUS" "500"
    call '<tan:GetServiceCapabilities/>'
    expect "tan caps" "$BODY" 'RuleSupport="true"'
    call '<tan:GetSupportedRules/>'
    expect "supported rules" "$BODY" "<tan:SupportedRules"
    ;;
npm)
    # npm onvif's cam.on('event') loop over the pinned install that the
    # e2e_onvif_npm_setup fixture made (npm_setup.sh).
    npm_events npm 40
    wait_for "$D/npm.log" '^ready' 10
    sleep 2
    grep -q '^EVENT' "$D/npm.log" && fail "events before any alarm: $(grep '^EVENT' "$D/npm.log" | head -3)"
    alarm 2 1
    t0=$(now)
    for _ in $(seq 20); do grep -q '^EVENT .*CellMotionDetector/Motion IsMotion=true' "$D/npm.log" && break; sleep 0.1; done
    grep -q '^EVENT .*tns1:RuleEngine/CellMotionDetector/Motion IsMotion=true' "$D/npm.log" ||
        fail "no IsMotion true within 2 s: $(tail -5 "$D/npm.log")"
    echo "IsMotion true after $(secs_since "$t0") s"
    # The pull point it made is the first one, on port 1024.
    grep -l 'CreatePullPointSubscriptionResponse' "$D"/raw-npm/*.xml | xargs grep -q 'http://10.77.0.2:1024/event-1024_1024' ||
        fail "no pull point on 1024 among the answers"
    sleep 1
    alarm 2 0
    for _ in $(seq 30); do grep -q '^EVENT .*IsMotion=false' "$D/npm.log" && break; sleep 0.1; done
    n=$(grep -c '^EVENT' "$D/npm.log")
    sleep 3
    [[ "$(grep -c '^EVENT' "$D/npm.log")" == "$n" ]] || fail "events go on after the end: $(tail -3 "$D/npm.log")"
    [[ "$(motion_seen "$D/npm.log")" == "true false" ]] || fail "npm onvif was told: $(motion_seen "$D/npm.log")"
    grep -q '^EVENTS_ERROR' "$D/npm.log" && fail "client errors: $(grep '^EVENTS_ERROR' "$D/npm.log" | head -3)"
    for f in "$D"/raw-npm/*.xml; do xml_ok "$f"; done
    echo "npm onvif: one true and one false; $(ls "$D/raw-npm" | wc -l) answers linted"
    ;;
alarm)
    # A 3-second motion alarm on the bus with three pull-point clients: npm
    # onvif's event loop and two hand-written PullMessages loops from other
    # addresses. Each is told one true and one false, and while nothing
    # changes their requests wait.
    npm_events npm 30
    pull_loop loop1 10.77.0.3 16
    pull_loop loop2 10.77.0.4 16
    wait_for "$D/npm.log" '^ready' 10
    wait_for "$D/loop1.log" '^ready' 10
    wait_for "$D/loop2.log" '^ready' 10
    sleep 1.5
    a0=$(ms_now)
    alarm 2 1
    sleep 3
    a1=$(ms_now)
    alarm 2 0
    sleep 2
    for c in npm loop1 loop2; do
        [[ "$(motion_seen "$D/$c.log")" == "true false" ]] || fail "$c was told: '$(motion_seen "$D/$c.log")'"
        # Inside the alarm, after its start was told: the one request that
        # got the true and the one that waits (and a renewal for npm).
        r=$(requests_between "$D/$c.log" $((a0 + 500)) "$a1")
        ((r < 5 * 3)) || fail "$c sent $r requests in the 2.5 s while the alarm went on"
        echo "$c: told true, then false; $r requests in the 2.5 s of the alarm after its start"
    done
    # Once the loops have ended their pull points live on with nobody
    # waiting: an alarm that starts and ends then is never told to them.
    wait_for "$D/loop1.log" '^REQUESTS' 15
    wait_for "$D/loop2.log" '^REQUESTS' 15
    alarm 2 1; sleep 0.5; alarm 2 0; sleep 1.5
    port=$(sed -nE 's/^ready ([0-9]+)$/\1/p' "$D/loop1.log")
    call '<tev:PullMessages><tev:Timeout>PT1S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' "" "$port" 10.77.0.3
    expect_not "an alarm nobody was told" "$BODY" "NotificationMessage"
    ;;
cpu)
    # The camera's CPU during a 10-second alarm with two pull-point clients
    # (npm onvif and the hand-written loop), and their request counts.
    pid=$(camera_pid "$D/monitor.log")
    [[ -n "$pid" && -r "/proc/$pid/stat" ]] || fail "no camera pid"
    npm_events npm 40
    pull_loop loop1 10.77.0.3 28
    wait_for "$D/npm.log" '^ready' 10
    wait_for "$D/loop1.log" '^ready' 10
    sleep 1.5
    hz=$(getconf CLK_TCK)
    # The same span with nothing to tell first: what the camera spends
    # anyway (capture, encoding, analytics).
    b0=$(cpu_ticks "$pid")
    sleep 10
    b1=$(cpu_ticks "$pid")
    c0=$(cpu_ticks "$pid"); a0=$(ms_now)
    alarm 2 1
    sleep 10
    c1=$(cpu_ticks "$pid"); a1=$(ms_now)
    alarm 2 0
    sleep 2
    rn=$(requests_between "$D/npm.log" "$a0" "$a1")
    rl=$(requests_between "$D/loop1.log" "$a0" "$a1")
    secs=$($PY -c "import sys; print('%.2f' % ((int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3])))" "$c0" "$c1" "$hz")
    span=$($PY -c "import sys; print('%.1f' % ((int(sys.argv[2]) - int(sys.argv[1])) / 1000))" "$a0" "$a1")
    base=$($PY -c "import sys; print('%.2f' % ((int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3])))" "$b0" "$b1" "$hz")
    echo "CPU during a ${span} s alarm with two pull-point clients: ${secs} s of camera CPU (${base} s in the 10 s before it); requests: npm ${rn}, loop ${rl}"
    for c in npm loop1; do
        [[ "$(motion_seen "$D/$c.log" | cut -d' ' -f1)" == true ]] || fail "$c was not told the start"
    done
    ((rn < 5 * 10 && rl < 5 * 10)) || fail "the clients spun: npm $rn, loop $rl requests in 10 s"
    ;;
scene)
    # The real motion alarm: a figure walks through the picture and stops.
    "$TOOLS/orva-msg" listen 0x7009 >"$D/alarms.log" 2>&1 &
    PIDS+=("$!")
    start_consumer "$D/notify"
    subscribe "http://10.77.0.1:8099/notify"
    expect subscribe "$STATUS" "200 OK"
    npm_events npm 100
    pull_loop loop1 10.77.0.3 90
    wait_for "$D/npm.log" '^ready' 10
    wait_for "$D/loop1.log" '^ready' 10
    sleep 2
    echo "object figure 3000 hold 0 1000 6000 8 9000 6000" >"$ORVA_ROOT/tmp/mi_sim/scene"
    wait_for "$D/alarms.log" '0200000001000000$' 30
    # The figure stands still at the end of its path: the alarm ends.
    wait_for "$D/alarms.log" '0200000000000000$' 60
    for c in npm loop1; do
        for _ in $(seq 30); do [[ "$(motion_seen "$D/$c.log")" == *false ]] && break; sleep 0.1; done
        [[ "$(motion_seen "$D/$c.log")" == "true false" ]] ||
            fail "$c was told '$(motion_seen "$D/$c.log")' of the figure's alarm: $(cat "$D/alarms.log")"
    done
    # The basic subscription's consumer gets the false too.
    for _ in $(seq 50); do
        last=$(posts)
        [[ -f "$D/notify/$last.xml" && "$(data_item "$D/notify/$last.xml")" == "IsMotion=false" ]] && break
        sleep 0.1
    done
    [[ "$(data_item "$D/notify/$last.xml")" == "IsMotion=false" ]] || fail "no false at the consumer after {2, 0}"
    xml_ok "$D/notify/$last.xml"
    grep -l 'IsMotion' "$D"/notify/*.xml | head -1 | xargs grep -q 'Value="true" Name="IsMotion"' ||
        fail "the consumer never got the true"
    echo "the figure's alarm: npm onvif and the loop each told one true and one false"
    ;;
*) fail "unknown case $CASE" ;;
esac
echo "events $CASE: ok"
