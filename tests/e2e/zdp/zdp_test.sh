#!/usr/bin/env bash
# LAN discovery of the real camera: the camera in a namespace of its own with
# a static address (10.77.0.2) on a veth to a LAN namespace (10.77.0.1), and
# zdp.py asking from the LAN side with a key pair made by openssl. One case
# per run:
#   zdp_test.sh discover|owner|filters|garbage
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
export ORVA_DEBUG_LEVEL=1
CASE="$1"
CAM_IP=10.77.0.2

new_root
netns_setup "zdp$CASE"
D="$E2E_ROOT"

expect_eq() {
    [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

# field PATH: the value at PATH ("result.ip") of the JSON line on stdin.
field() {
    $PY -c '
import json, sys
v = json.loads(sys.stdin.readline() or "null")
for k in sys.argv[1].split("."):
    v = v.get(k) if isinstance(v, dict) else (v[int(k)] if isinstance(v, list) and k.isdigit() else None)
print("" if v is None else (json.dumps(v) if isinstance(v, (dict, list, bool)) else v))' "$1"
}

zdp() {
    ip netns exec "$LAN" $PY "$HERE/zdp.py" --to "$CAM_IP" "$@"
}

static_settings() {
    $PY - "$ORVA_ROOT/etc/default/protocol/protocol.json" <<'PYEOF'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["wan"].update(wan_type="static", proto="static")
d["static"].update(ipaddr="10.77.0.2", netmask="255.255.255.0", gateway="10.77.0.1", pri_dns="10.77.0.1",
                   snd_dns="0.0.0.0")
json.dump(d, open(p, "w"), indent=4)
PYEOF
}

start_camera() {
    static_settings
    start_camera_netns "$D/monitor.log"
    wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 30
    # The address is published once the link is up.
    wait_for "$D/monitor.log" 'NIFC\]inet link up over' 20
}

count_in_log() {
    grep -c -- "$1" "$D/monitor.log" || true
}

md5_upper() {
    printf '%s' "$1" | md5sum | awk '{print toupper($1)}'
}

DEV_ID=$($PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["info"]["dev_id"])' \
    "$ORVA_ROOT/etc/default/zt_manage/zt_manage.json")
FAC_MAC=$($PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["info"]["mac"])' \
    "$ORVA_ROOT/etc/default/zt_manage/zt_manage.json")
openssl genrsa -out "$D/client.pem" 2048 2>/dev/null

case "$CASE" in
discover)
    start_camera
    out=$(zdp --count 1 --wait 3 discover --key "$D/client.pem") || fail "no answer"
    expect_eq "source" "$(field from <<<"$out")" "[\"$CAM_IP\", 20002]"
    expect_eq "version" "$(field header.version <<<"$out")" 2
    expect_eq "opcode" "$(field header.opcode <<<"$out")" 1
    expect_eq "flags" "$(field header.flags <<<"$out")" $((0x22))
    expect_eq "byte 7" "$(field header.flag2 <<<"$out")" 1
    expect_eq "serial" "$(field serial_ok <<<"$out")" true
    expect_eq "crc" "$(field crc_ok <<<"$out")" true
    expect_eq "error_code" "$(field error_code <<<"$out")" 0
    expect_eq "device_id" "$(field result.device_id <<<"$out")" "$(md5_upper "$DEV_ID")"
    expect_eq "ip" "$(field result.ip <<<"$out")" "$CAM_IP"
    expect_eq "mac" "$(field result.mac <<<"$out")" "${FAC_MAC^^}"
    expect_eq "protocol_version" "$(field result.protocol_version <<<"$out")" 1
    expect_eq "encrypt_type" "$(field result.encrypt_type <<<"$out")" '["3"]'
    expect_eq "mgt_encrypt_schm" "$(field result.mgt_encrypt_schm <<<"$out")" '{"is_support_https": true}'
    expect_eq "sym_schm" "$(field result.encrypt_info.sym_schm <<<"$out")" AES
    expect_eq "wrapped secret" "$(field secret_len <<<"$out")" 32
    expect_eq "http_port" "$(field info.http_port <<<"$out")" 443
    expect_eq "info device_id" "$(field info.device_id <<<"$out")" "$DEV_ID"
    expect_eq "connect_type" "$(field info.connect_type <<<"$out")" wired
    expect_eq "connect_ssid" "$(field info.connect_ssid <<<"$out")" ""
    expect_eq "sd_status" "$(field info.sd_status <<<"$out")" offline
    expect_eq "owner" "$(field info.owner <<<"$out")" ""
    # The same through the openssl command line, step by step.
    field result.encrypt_info.key <<<"$out" | base64 -d >"$D/key.bin"
    openssl pkeyutl -decrypt -inkey "$D/client.pem" -pkeyopt rsa_padding_mode:oaep -in "$D/key.bin" \
        -out "$D/secret.bin" || fail "pkeyutl"
    expect_eq "secret size" "$(stat -c %s "$D/secret.bin")" 32
    hex=$(xxd -p -c 64 "$D/secret.bin")
    field result.encrypt_info.data <<<"$out" | base64 -d |
        openssl enc -d -aes-128-cbc -K "${hex:0:32}" -iv "${hex:32:32}" >"$D/data.json" || fail "enc -d"
    # What openssl opened is the information block itself, field by field.
    for kv in "http_port=443" "device_id=$DEV_ID" "connect_type=wired" "sd_status=offline" "owner="; do
        expect_eq "openssl data ${kv%%=*}" "$(tr -d '\n' <"$D/data.json" | field "${kv%%=*}")" "${kv#*=}"
    done
    echo "reply header: $(field header <<<"$out") crc_ok $(field crc_ok <<<"$out")"
    echo "result: $($PY -c 'import json,sys; r = json.loads(sys.stdin.readline())["result"]
r.pop("encrypt_info", None); print(json.dumps(r, sort_keys=True))' <<<"$out")"
    echo "opened with openssl ($(stat -c %s "$D/secret.bin")-byte secret): $(tr -d '\n' <"$D/data.json")"
    # A broadcast on the LAN finds it too (a delayed answer).
    out=$(zdp --to 10.77.0.255 --count 1 --wait 3 discover --key "$D/client.pem") || fail "no answer to a broadcast"
    expect_eq "broadcast answer ip" "$(field result.ip <<<"$out")" "$CAM_IP"
    # Without a key there is nothing to encrypt for: no answer.
    zdp --wait 1 discover >/dev/null && fail "answered a request without rsa_key"
    grep -q "can't find 'rsa_key' in params" "$D/monitor.log" || fail "no rsa_key log"
    ;;
owner)
    $PY - "$ORVA_ROOT/etc/default/cloud_config/cloud_config.json" <<'PYEOF'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["bind"]["username"] = "owner@example.com"
json.dump(d, open(p, "w"), indent=4)
PYEOF
    start_camera
    out=$(zdp --count 1 --wait 3 discover --key "$D/client.pem") || fail "no answer"
    expect_eq "owner" "$(field info.owner <<<"$out")" "$(md5_upper owner@example.com)"
    echo "owner of a bound camera: $(field info.owner <<<"$out")"
    ;;
filters)
    start_camera
    # The filters count once the 60 s after the address change are over;
    # until then every request gets a delayed answer.
    out=$(zdp --count 1 --wait 3 discover --key "$D/client.pem" --ext "ips:$CAM_IP") || fail "no answer in the window"
    wait_for "$D/monitor.log" 'Ignoring extension protocol over' 75
    # The no-delay bit: an answer at once.
    n=$(count_in_log 'response immediately')
    out=$(zdp --count 1 --wait 3 discover --key "$D/client.pem" --now) || fail "no answer to --now"
    (( $(count_in_log 'response immediately') == n + 1 )) || fail "no 'response immediately'"
    # A MAC match with the address in an IP list: suppressed.
    n=$(count_in_log 'response suppression')
    zdp --wait 1 discover --key "$D/client.pem" --ext "mac:$FAC_MAC" --ext "ips:10.77.0.9,$CAM_IP" &&
        fail "answered a suppressed request"
    (( $(count_in_log 'response suppression') == n + 1 )) || fail "no 'response suppression'"
    # A MAC match alone answers at once.
    zdp --count 1 --wait 2 discover --key "$D/client.pem" --ext "mac:$FAC_MAC" >/dev/null || fail "MAC match unanswered"
    # Ranges holding the address: suppressed; ranges that miss it: answered.
    zdp --wait 1 discover --key "$D/client.pem" --ext "range16:10.77.0.0:1,2" && fail "range16 hit answered"
    zdp --wait 1 discover --key "$D/client.pem" --ext "range8:10.77.0.1:1" && fail "range8 hit answered"
    zdp --count 1 --wait 2 discover --key "$D/client.pem" --ext "range8:10.77.0.3:1,7" >/dev/null ||
        fail "range8 miss unanswered"
    # A bitmap holding the last octet: suppressed; a 31-byte one is no match.
    zdp --wait 1 discover --key "$D/client.pem" --ext "bitmap:2" && fail "bitmap hit answered"
    zdp --count 1 --wait 2 discover --key "$D/client.pem" --ext "bitmap:2/31" >/dev/null || fail "31-byte bitmap unanswered"
    grep -q 'list_len(31) is error' "$D/monitor.log" || fail "no log for the 31-byte bitmap"
    # Two requests from one peer within the delay: one answer, delayed.
    out=$(zdp --wait 2 discover --key "$D/client.pem" --delay 10 --repeat 2) || fail "no delayed answer"
    expect_eq "answers to a repeated request" "$(wc -l <<<"$out")" 1
    grep -q 'already add ip(10.77.0.1)' "$D/monitor.log" || fail "second request not refused"
    # A bad extension version or magic: the filters do not count (delayed answer).
    zdp --count 1 --wait 2 discover --key "$D/client.pem" --ext "ips:$CAM_IP" --ext-version 2 >/dev/null ||
        fail "bad extension version unanswered"
    zdp --count 1 --wait 2 discover --key "$D/client.pem" --ext "ips:$CAM_IP" --magic 07e8 >/dev/null ||
        fail "bad magic unanswered"
    echo "after the window: $(count_in_log 'response immediately') immediate, $(count_in_log 'response delay') delayed," \
        "$(count_in_log 'response suppression') suppressed, $(count_in_log 'already add ip') refused as already queued"
    ;;
garbage)
    start_camera
    # A version-1 request with a correct sum is checked and never answered.
    zdp --wait 1 discover --key "$D/client.pem" --version 1 && fail "version 1 answered"
    zdp --wait 1 discover --key "$D/client.pem" --version 1 --opcode 2 && fail "version 1 opcode 2 answered"
    grep -q 'not support ZDP version=0x1 anymore' "$D/monitor.log" || fail "no version-1 log"
    # A wrong sum, a reserved byte, a reply flag: dropped.
    zdp --wait 1 discover --key "$D/client.pem" --bad-sum && fail "bad sum answered"
    zdp --wait 1 discover --key "$D/client.pem" --flags 0x22 && fail "request without bit 0 answered"
    # Datagrams of 4096 and 4095 bytes without a zero byte: no answer, no fault.
    zdp --wait 1 raw --size 4096 --no-zero && fail "4096-byte datagram answered"
    zdp --wait 1 raw --size 4095 --no-zero && fail "4095-byte datagram answered"
    zdp --wait 1 raw --size 64 && fail "empty JSON object answered"
    # Still alive and answering.
    zdp --count 1 --wait 3 discover --key "$D/client.pem" >/dev/null || fail "no answer after the bad datagrams"
    kill -0 "$(camera_pid "$D/monitor.log")" 2>/dev/null || fail "camera gone"
    grep -q '^STATE ORVA_START [0-9]*' "$D/monitor.log"
    (( $(grep -c '^STATE ORVA_START ' "$D/monitor.log") == 1 )) || fail "the camera restarted"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
echo "PASS zdp $CASE"
