#!/usr/bin/env bash
# The shared models inside the real camera: defaults of the root file
# system, the microphone check, the layout the console shows, and the
# factory record copied into the identity at start.
source "$(dirname "$0")/../lib.sh"
CAM="$BUILD/core/orva"
CLI="$TOOLS/orva-cli"

start_camera() {
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 15
}

# print PATH: the stored configuration, without the console's indentation.
print() {
    "$CLI" call ds config.print "$1" | tr -d '\n\t'
}

expect_eq() {
    [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

# load_mic NAME JSON: config.load of an audio_config folder holding JSON;
# sets STATUS and ERR.
load_mic() {
    local dir="$ORVA_ROOT/tmp/$1/audio_config"
    mkdir -p "$dir"
    printf '%s\n' "$2" >"$dir/microphone.json"
    STATUS=0
    "$CLI" call ds config.load "/tmp/$1/audio_config" >"$E2E_ROOT/load.out" 2>"$E2E_ROOT/load.err" || STATUS=$?
    ERR=$(cat "$E2E_ROOT/load.err")
}

case "$1" in
basic_info)
    new_root
    start_camera
    expect_eq "basic_info" "$(print /device_info/basic_info)" \
        '{"device_info":{"basic_info":{"device_type":"VIDEO.IPCAMERA","device_info":"C100 1.0 Wi-Fi IP Camera","features":1,"barcode":"0000000000","device_model":"C100","sw_version":"1.0.0 Build 240101 Rel.1","device_name":"C100 1.0","hw_version":"1.0","device_alias":"C100","mobile_access":"0","mac":"02-4F-52-56-41-01","dev_id":"4F52564100000000000000000000000000000001","hw_id":"4F525641433130300000000000000001","oem_id":"","region":"EU","hw_desc":"00000000000000000000000000000000","manufacturer_name":"ORVA","ffs":false,"is_cal":true,"avatar":"camera","has_set_location_info":0,"longitude":0,"latitude":0}},"error_code":0}'
    expect_eq "factory status" "$(print /factory_status/status)" \
        '{"factory_status":{"status":{"status":"on"}},"error_code":0}'
    ;;
microphone)
    new_root
    start_camera
    before=$(print /audio_config/microphone)
    for bad in '"volume":"101"=-64206' '"channels":"2"=-64203' '"sampling_rate":"16"=-64202' '"encode_type":"AAC"=-64204'; do
        load_mic refused "{\"microphone\":{${bad%=*}}}"
        expect_eq "status of ${bad%=*}" "$STATUS" 1
        grep -q "^error_code: ${bad#*=}\$" <<<"$ERR" || fail "${bad%=*}: no ${bad#*=} in '$ERR'"
        expect_eq "unchanged after ${bad%=*}" "$(print /audio_config/microphone)" "$before"
    done
    # Letter case of the encoder name does not matter; the value is stored.
    load_mic accepted '{"microphone":{"encode_type":"g711ULAW","volume":"70"}}'
    expect_eq "accepted status" "$STATUS" 0
    grep -q '"encode_type":"g711ULAW","mute":"off","volume":"70"' <<<"$(print /audio_config/microphone)" ||
        fail "not stored: $(print /audio_config/microphone)"
    ;;
module_tree)
    new_root
    start_camera
    tree=$("$CLI" call ds module.tree zt_manage)
    for l in '<table = zt_manage/info attribute=static tableSize=0 section=1\[head=info, tail=info\]>' \
             '<segment = info ver=1\.0 limit=ro offset=0x[0-9a-f]+ size=1163\[aligned=1164\] option=13\[head=mac, tail=region\]>' \
             '<table = zt_manage/factory_mode attribute=config tableSize=0 section=1\[head=factory_mode, tail=factory_mode\]>' \
             '<segment = factory_mode ver=1\.0 limit=rw offset=0x[0-9a-f]+ size=4\[aligned=4\] option=1\[head=enabled, tail=enabled\]>'; do
        grep -qE -- "$l" <<<"$tree" || fail "module.tree lacks $l: $tree"
    done
    ;;
module_order)
    # Modules and data models in the order the process registers them: the
    # start sequence, the defaults and the configuration image were built
    # against it, so a change shows here before it shows as a start that
    # goes wrong.
    new_root
    start_camera
    "$CLI" call ds module.list >"$E2E_ROOT/modules.txt"
    diff -u "$SRC/tests/e2e/models/module_order.txt" "$E2E_ROOT/modules.txt" >"$E2E_ROOT/order.log" ||
        fail "the registration order changed"
    ;;
factory_record)
    new_root
    # A valid factory record in partition 1 before the camera starts.
    mkdir -p "$ORVA_ROOT/dev/flash"
    /usr/bin/python3 - "$ORVA_ROOT/dev/flash/part1.bin" <<'PY'
import hashlib, struct, sys
text = b'{"mac":"10-20-30-40-50-60","devId":"E2E0000000000000000000000000000000000042","region":"US"}\0'
rec = b"M1CT" + struct.pack(">HH", len(text), 0) + text + hashlib.md5(text).digest()
open(sys.argv[1], "wb").write(rec + b"\0" * (65536 - len(rec)))
PY
    start_camera
    info=$(print /zt_manage/info)
    grep -q '"mac":"10-20-30-40-50-60"' <<<"$info" || fail "mac not from the record: $info"
    grep -q '"dev_id":"E2E0000000000000000000000000000000000042"' <<<"$info" || fail "dev_id: $info"
    grep -q '"region":"US"' <<<"$info" || fail "region: $info"
    grep -q '"mac":"10-20-30-40-50-60"' <<<"$(print /device_info/basic_info)" || fail "basic_info mac"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
