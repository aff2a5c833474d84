#!/usr/bin/env bash
# The user-configuration image of the running camera: saved values survive a
# restart, a bad copy is repaired from the good one, an independent decoder
# reads what the camera wrote (and the camera reads what the decoder wrote),
# and a save killed at any of its flash writes leaves a loadable copy.
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/../common/e2e_console.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
CLI="$TOOLS/orva-cli"
PY=/usr/bin/python3
KEYFILE="$SRC/rootfs/tmp/base-files/etc/encrypt_key"
IV=$(grep -oE '^config_des_iv: [0-9a-f]{16}$' "$SRC/docs/product-data.md" | awk '{print $2}')
DOC_KEY=$(grep -oE '^config_des_key: [0-9a-f]{16}$' "$SRC/docs/product-data.md" | awk '{print $2}')
[[ -n "$IV" && "$DOC_KEY" == "$(tr -d '\n' <"$KEYFILE")" ]] || { echo "FAIL: key or IV not documented" >&2; exit 1; }
# Each copy is half of partition 3.
COPY=$(($(awk '$1 == "part" && $2 == 3 {print $3}' "$SRC/rootfs/etc/flash_layout") / 2))
export ORVA_DEBUG_LEVEL=1

part() { echo "$ORVA_ROOT/dev/flash/part3.bin"; }

fresh_root() {
    new_root
    cp -a "$HERE/rootfs/." "$ORVA_ROOT/"
}

start_camera() {
    start_monitor "$E2E_ROOT/monitor.log" -- "$E2E_CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 15
}

# wait_count FILE PATTERN N [SECONDS]: waits for the N-th matching line.
wait_count() {
    local i
    for ((i = 0; i < ${4:-15} * 20; i++)); do
        (( $(grep -cE -- "$2" "$1" 2>/dev/null || true) >= $3 )) && return 0
        sleep 0.05
    done
    fail "timed out waiting for $3 x '$2' in $1"
}

# The pid of the camera's latest start.
latest_pid() {
    grep -oE '^STATE ORVA_START [0-9]+' "$E2E_ROOT/monitor.log" | tail -n1 | awk '{print $3}'
}

# decode N [ARGS]: the texts of copy N, one per line (fails when unreadable).
decode() {
    local n="$1"; shift
    "$PY" "$HERE/cfgimage.py" decode --key-file "$KEYFILE" --iv "$IV" --offset $((n * COPY)) "$@" "$(part)"
}
readable() {
    "$PY" "$HERE/cfgimage.py" check --key-file "$KEYFILE" --iv "$IV" --offset $(($1 * COPY)) "$(part)" 2>/dev/null
}

# wait_saved PATTERN: until both copies decode and hold PATTERN.
wait_saved() {
    local i
    for ((i = 0; i < 200; i++)); do
        if decode 0 2>/dev/null | grep -qF -- "$1" && decode 1 2>/dev/null | grep -qF -- "$1"; then
            return 0
        fi
        sleep 0.05
    done
    fail "no saved image holds '$1'"
}

# Image length of copy N (header plus encrypted payload).
image_len() {
    local clen
    clen=$(od -An -tu4 -j $(($1 * COPY + 20)) -N4 "$(part)" | tr -d ' ')
    echo $((28 + (clen + 7) / 8 * 8))
}

same_images() {
    local len
    len=$(image_len 0)
    cmp -s -i 0:$COPY -n "$len" "$(part)" "$(part)"
}

# put_copy N FILE: writes an image into copy N of the partition.
put_copy() {
    dd if="$2" of="$(part)" bs=1 seek=$(($1 * COPY)) conv=notrunc status=none
}

# An erased partition 3, created before the camera's first start.
erased_partition() {
    mkdir -p "$ORVA_ROOT/dev/flash"
    head -c $((2 * COPY)) /dev/zero | tr '\0' '\377' >"$(part)"
}

encode() {
    local out="$1"; shift
    "$PY" "$HERE/cfgimage.py" encode --key-file "$KEYFILE" --iv "$IV" "$out" "$@"
}

NET_GARAGE='{"e2e_uc":{"net":{"name":"Garage / 2","port":"8080","enabled":"on"}},"error_code":0}'

case "$1" in
restart)
    fresh_root
    start_camera
    grep -qF '[DS]parse config from UC[1] failed' "$E2E_ROOT/monitor.log" || fail "blank flash not reported"
    expect_eq "write" "$("$CLI" call e2e write '{"name":"Garage / 2","port":8080}')" "wrote 40"
    wait_saved 'Garage%20%2F%202'
    "$TOOLS/orva-msg" send 154 00
    wait_count "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 2
    expect_eq "after restart" "$(print /e2e_uc/net)" "$NET_GARAGE"
    grep -qF '[DS]donnt need copy to UC[1]' "$E2E_ROOT/monitor.log" || fail "equal copies were rewritten"
    # A crash restarts it as well.
    kill -KILL "$(latest_pid)"
    wait_count "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 3
    expect_eq "after kill" "$(print /e2e_uc/net)" "$NET_GARAGE"
    ;;
repair)
    fresh_root
    start_camera
    "$CLI" call e2e write '{"name":"Garage / 2","port":8080}' >/dev/null
    wait_saved 'Garage%20%2F%202'
    # Copy 0 loses its magic.
    printf 'XXXX' | dd of="$(part)" bs=1 seek=0 conv=notrunc status=none
    ! readable 0 || fail "copy 0 still readable"
    "$TOOLS/orva-msg" send 154 00
    wait_count "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 2
    grep -qF '[DS]parse config from UC[0] failed' "$E2E_ROOT/monitor.log" || fail "bad copy 0 not reported"
    grep -qF '[DS]copy config to UC[0]' "$E2E_ROOT/monitor.log" || fail "no repair of copy 0"
    expect_eq "loaded from copy 1" "$(print /e2e_uc/net)" "$NET_GARAGE"
    readable 0 || fail "copy 0 not repaired"
    same_images || fail "copies differ after the repair"
    ;;
decoder)
    fresh_root
    start_camera
    "$CLI" call e2e write '{"name":"Garage / 2","port":8080}' >/dev/null
    expect_eq "add" "$(request 3 '{"method":"add","e2e_uc":{"table":"zones","name":"zones_2","para":{"x":"5","y":"6"}}}')" '{"error_code":0}'
    wait_saved 'zones_2'
    expected='{"e2e_uc":{"cfg":{"net":{"name":"Garage%20%2F%202","port":"8080","enabled":"on"},"audio":{"level":"5"}}}}
{"e2e_uc":{"zones":[{"zones_1":{"x":"10","y":"20"}},{"zones_2":{"x":"5","y":"6"}}]}}'
    expect_eq "copy 0" "$(decode 0)" "$expected"
    expect_eq "copy 1" "$(decode 1)" "$expected"
    # Decoded values are what the camera prints.
    "$PY" - "$(decode 0 --url-decode)" "$(print /e2e_uc/net)" "$(print /e2e_uc/audio)" "$(print /e2e_uc)" <<'EOF' || fail "decoded values differ from config.print"
import json, sys
texts = [json.loads(t) for t in sys.argv[1].splitlines()]
net, audio, module = (json.loads(a)["e2e_uc"] for a in sys.argv[2:5])
cfg = texts[0]["e2e_uc"]["cfg"]
assert cfg["net"] == net["net"], (cfg["net"], net)
assert cfg["audio"] == audio["audio"], (cfg["audio"], audio)
assert texts[1]["e2e_uc"]["zones"] == module["zones"], (texts[1], module)
EOF
    ;;
foreign_image)
    # The camera loads an image that the independent writer made.
    fresh_root
    erased_partition
    encode "$E2E_ROOT/img.bin" '{"e2e_uc":{"cfg":{"net":{"name":"From%20python","port":"554"}}}}' \
        '{"e2e_uc":{"zones":[{"zones_3":{"x":"7","y":"8"}}]}}'
    put_copy 0 "$E2E_ROOT/img.bin"
    put_copy 1 "$E2E_ROOT/img.bin"
    start_camera
    expect_eq "net" "$(print /e2e_uc/net)" '{"e2e_uc":{"net":{"name":"From python","port":"554","enabled":"on"}},"error_code":0}'
    expect_eq "zones" "$(print /e2e_uc)" \
        '{"e2e_uc":{"zones":[{"zones_3":{"x":"7","y":"8"}}],"net":{"name":"From python","port":"554","enabled":"on"},"audio":{"level":"5"}},"error_code":0}'
    grep -qF '[DS]donnt need copy to UC[1]' "$E2E_ROOT/monitor.log" || fail "equal copies were rewritten"
    ;;
power_cut)
    # The camera is killed as it enters the first, then the second flash
    # write of a save; the next start must find a copy to load.
    for n in 1 2; do
        fresh_root
        erased_partition
        encode "$E2E_ROOT/old.bin" '{"e2e_uc":{"cfg":{"net":{"name":"old"}}}}'
        put_copy 0 "$E2E_ROOT/old.bin"
        put_copy 1 "$E2E_ROOT/old.bin"
        : >"$ORVA_ROOT/tmp/monitor_ready"
        strace -f -qq -o /dev/null -P "$(part)" -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=$n \
            "$E2E_CAM" >"$E2E_ROOT/cut.log" 2>&1 &
        cut=$!
        PIDS+=("$cut")
        wait_for "$E2E_ROOT/cut.log" 'Main progress start done' 15
        # The answer may never come: the save can kill the camera first.
        "$CLI" call e2e write '{"name":"new"}' --timeout 1 >/dev/null || true
        status=0
        wait "$cut" || status=$?
        expect_eq "killed at write $n" "$status" 137
        readable 0 || readable 1 || fail "write $n: both copies unreadable"
        start_camera
        want=old
        [[ $n == 2 ]] && want=new
        expect_eq "after a cut at write $n" "$(print /e2e_uc/net)" \
            "{\"e2e_uc\":{\"net\":{\"name\":\"$want\",\"port\":\"80\",\"enabled\":\"on\"}},\"error_code\":0}"
        readable 0 && readable 1 || fail "write $n: a copy left unreadable after the start"
        kill -TERM "$MONITOR_PID"
        wait "$MONITOR_PID" || true
    done
    ;;
torn_copy)
    fresh_root
    start_camera
    "$CLI" call e2e write '{"name":"first"}' >/dev/null
    wait_saved '"first"'
    dd if="$(part)" of="$E2E_ROOT/first.bin" bs=$COPY count=1 status=none
    "$CLI" call e2e write '{"name":"second"}' >/dev/null
    wait_saved '"second"'
    # Copy 0 torn half-way through the second save, copy 1 still the first.
    len=$(image_len 0)
    dd if="$E2E_ROOT/first.bin" of="$(part)" bs=1 skip=$((len / 2)) seek=$((len / 2)) count=$((COPY - len / 2)) \
        conv=notrunc status=none
    put_copy 1 "$E2E_ROOT/first.bin"
    ! readable 0 || fail "torn copy 0 still readable"
    "$TOOLS/orva-msg" send 154 00
    wait_count "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 2
    expect_eq "torn copy 0" "$(print /e2e_uc/net)" '{"e2e_uc":{"net":{"name":"first","port":"80","enabled":"on"}},"error_code":0}'
    readable 0 || fail "copy 0 not repaired"
    # The partition cut short inside copy 1: copy 0 is loaded and copied over.
    truncate -s $((COPY + 100)) "$(part)"
    "$TOOLS/orva-msg" send 154 00
    wait_count "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 3
    expect_eq "truncated copy 1" "$(print /e2e_uc/net)" '{"e2e_uc":{"net":{"name":"first","port":"80","enabled":"on"}},"error_code":0}'
    wait_count "$E2E_ROOT/monitor.log" 'copy config to UC\[1\]' 1
    readable 1 || fail "copy 1 not rewritten"
    same_images || fail "copies differ"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
echo "PASS $1"
