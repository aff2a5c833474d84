#!/usr/bin/env bash
# The data store inside the running camera: defaults loaded from the root,
# the console object "ds" and the JSON front end, driven with orva-cli.
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/../common/e2e_console.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
CLI="$TOOLS/orva-cli"

# A root with this test's default configuration over the shipped one.
start_camera() {
    new_root
    cp -a "$HERE/rootfs/." "$ORVA_ROOT/"
    start_monitor "$E2E_ROOT/monitor.log" -- "$E2E_CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 15
}

case "$1" in
module_list)
    start_camera
    expect_eq "module.list" "$("$CLI" call ds module.list)" "module[0]:e2e_cam"
    ;;
config_print)
    start_camera
    # URL-decoded defaults of the module folder.
    expect_eq "osd_text" "$(print /e2e_cam/osd_text)" \
        '{"e2e_cam":{"osd_text":{"text":"Front door / 1","enabled":"on","size":"16"}},"error_code":0}'
    # oem.config is loaded after the module folders and wins.
    expect_eq "image" "$(print /e2e_cam/image)" \
        '{"e2e_cam":{"image":{"brightness":"60","mode":"color"}},"error_code":0}'
    # The list table's array file made its sections.
    expect_eq "module" "$(print /e2e_cam)" \
        '{"e2e_cam":{"zones":[{"zones_1":{"x":"10","y":"20"}},{"zones_2":{"x":"30","y":"40"}}],"osd_text":{"text":"Front door / 1","enabled":"on","size":"16"},"image":{"brightness":"60","mode":"color"}},"error_code":0}'
    ;;
bad_path)
    start_camera
    status=0
    out=$("$CLI" call ds config.print OSD 2>"$E2E_ROOT/err.txt") || status=$?
    expect_eq "exit status" "$status" 1
    grep -q '^error_code: -40210$' "$E2E_ROOT/err.txt" || fail "no -40210: $(cat "$E2E_ROOT/err.txt")"
    grep -q '^Usage:' <<<"$out" || fail "no usage text: $out"
    grep -q 'ubus call ds config.print /OSD/font' <<<"$out" || fail "no example: $out"
    grep -q '^Usage:' <<<"$("$CLI" call ds help)" || fail "help"
    ;;
recover)
    start_camera
    before=$(print /e2e_cam)
    expect_eq "set" "$(request 3 '{"method":"set","e2e_cam":{"image":{"brightness":"99","mode":"mono"},"osd_text":{"text":"changed"}}}')" '{"error_code":0}'
    expect_eq "add" "$(request 3 '{"method":"add","e2e_cam":{"table":"zones","name":"zones_3","para":{"x":"5"}}}')" '{"error_code":0}'
    [[ "$(print /e2e_cam)" != "$before" ]] || fail "nothing changed"
    "$TOOLS/orva-msg" listen 4096 >"$E2E_ROOT/notices.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
    "$CLI" call ds config.recover '["e2e_cam"]' >/dev/null || fail "config.recover failed"
    expect_eq "recovered" "$(print /e2e_cam)" "$before"
    id=$(printf %s /e2e_cam/image | md5sum | cut -d' ' -f1)
    wait_for "$E2E_ROOT/notices.log" "$id" 5
    # A module name that is not an array is refused.
    status=0
    "$CLI" call ds config.recover e2e_cam >/dev/null 2>&1 || status=$?
    expect_eq "recover status" "$status" 1
    ;;
rights)
    start_camera
    expect_eq "guest set" "$(request 1 '{"method":"set","e2e_cam":{"image":{"brightness":"1"}}}')" '{"error_code":-40107}'
    expect_eq "guest get" "$(request 1 '{"method":"get","e2e_cam":{"name":"image"}}')" '{"error_code":-40107}'
    expect_eq "guest read" "$(request 1 '{"method":"get","e2e_cam":{"name":"osd_text"}}')" \
        '{"e2e_cam":{"osd_text":{"text":"Front door / 1","enabled":"on","size":"16"}},"error_code":0}'
    expect_eq "admin set" "$(request 3 '{"method":"set","e2e_cam":{"osd_text":{"size":"300"}}}')" '{"error_code":0}'
    expect_eq "low byte" "$(request 7 '{"method":"get","e2e_cam":{"name":"osd_text"}}')" \
        '{"e2e_cam":{"osd_text":{"text":"Front door / 1","enabled":"on","size":"44"}},"error_code":0}'
    expect_eq "no method" "$(request 7 '{"e2e_cam":{"name":"osd_text"}}')" '{"error_code":-40210}'
    expect_eq "full" "$(request 3 '{"method":"add","e2e_cam":{"table":"zones","name":["zones_3","zones_4"],"para":[{},{}]}}')" '{"error_code":0}'
    expect_eq "full table" "$(request 3 '{"method":"add","e2e_cam":{"table":"zones","name":"zones_1","para":{}}}')" '{"error_code":-40203}'
    ;;
*)
    fail "unknown case $1"
    ;;
esac
echo "PASS $1"
