#!/usr/bin/env bash
# The diagnose log of the real camera: a formatted card inserted with
# orva-sdcard, diagnose mode switched on through the local API, lines from
# orva-logring (the log writer's stand-in) and a kernel line written to the
# root's "/proc/kmsg"; the file read through the camera's mount, with mcopy
# after removal, and downloaded with curl. One case per run:
#   diaglog_test.sh card|restart
source "$(dirname "$0")/../lib.sh"
source "$SRC/tests/e2e/storage/cardcam_lib.sh"
export ORVA_DEBUG_LEVEL=1
ip link set lo up 2>/dev/null || true
CASE="$1"
LOGRING="$TOOLS/orva-logring"
FILE=/tmp/mnt/harddisk_1/diagnose_log

new_root
IMG="$E2E_BASE/sdcard.img"
truncate -s 8G "$IMG"
"$TOOLS/orva-cardtool" "$IMG" format >/dev/null 2>&1 || fail "cardtool format"

# in_cam CMD...: CMD in the camera's mount namespace (its card mount).
in_cam() { nsenter -t "$CAMERA_PID" -m "$@"; }
file_size() { in_cam stat -c %s "$ORVA_ROOT$FILE" 2>/dev/null || echo none; }
wait_size() {
    local i
    for ((i = 0; i < 200; i++)); do [[ "$(file_size)" == "$1" ]] && return 0; sleep 0.1; done
    fail "diagnose_log size $(file_size), want $1"
}
diag() { C request "{\"method\":\"set\",\"system\":{\"sys\":{\"diagnose_mode\":\"$1\"}}}" >/dev/null || fail "diagnose $1"; }
token() { "$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$E2E_ROOT/client.json"; }
kernel_line() {
    timeout 5 bash -c 'printf "%s\n" "$1" > "$2"' _ "$1" "$ORVA_ROOT/proc/kmsg" || fail "kernel line not taken"
}
# block_starts N PREFIX: block N of the file (through the mount) begins so.
wait_block() {
    local i
    for ((i = 0; i < 100; i++)); do
        in_cam dd if="$ORVA_ROOT$FILE" bs=4096 skip="$1" count=1 status=none 2>/dev/null | head -c "${#2}" |
            grep -qF -- "$2" && return 0
        sleep 0.1
    done
    fail "block $1 does not start with '$2'"
}

# check_file PATH MIN_BLOCKS: the ring file's layout; the kernel line and
# the records of orva-logring ("diagnose line N") in the written blocks,
# each once and in order from 0 (the drain resumes after the last line it
# copied).
check_file() {
    "$PY" - "$1" "$2" <<'PYEOF' || fail "diagnose_log layout"
import re, sys
data = open(sys.argv[1], "rb").read()
need = int(sys.argv[2])
assert len(data) == 5242880, len(data)
blocks = [data[i:i + 4096] for i in range(0, len(data), 4096)]
written = [b for b in blocks if b[:1] == b"("]
assert len(written) >= need, "%d written blocks" % len(written)
b0 = blocks[0]
assert re.match(rb"^\(0\)\d{8} \d\d:\d\d:\d\d\0", b0), b0[:32]
assert b0[30:31] == b"\n" and b0[31] == 0, b0[:32]
for b in blocks:
    assert b[4094] == 0 and b[4095:] == b"\n", "block end"
for b in blocks[len(written):]:
    assert b[:4094] == b" " * 4094, "unwritten block not spaces"
text = b"".join(b[32:4094] for b in written).decode(errors="replace")
assert re.search(r"<6>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[KERNEL\] usb 1-1: new\r\n", text), "no kernel line"
nums = [int(n) for n in re.findall(r"<3>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[diagnose line (\d+)\r\n", text)]
assert nums and nums == list(range(len(nums))), "ring lines %s" % nums[:20]
assert re.search(r"<\d>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[\[ORVA\]Main progress start", text), "no system log line"
print("blocks written %d, ring lines %d" % (len(written), len(nums)))
PYEOF
}

case "$CASE" in
card)
    start
    "$SD" insert >/dev/null || fail "insert"
    wait_hd status normal 30
    diag on
    wait_size 5242880
    wait_for "$E2E_ROOT/monitor.log" 'format diagnose_log!' 10
    # The card's FUSE FAT driver takes direct I/O: no fallback to the cache.
    grep -q 'no direct I/O' "$E2E_ROOT/monitor.log" && fail "direct I/O refused on the card"
    kernel_line "<6>[ 1.0] usb 1-1: new"
    "$LOGRING" -l 3 -n 150 "diagnose line" || fail "orva-logring"
    # Past 4096 bytes: blocks 0 and 1 are written, block 2 begun in memory.
    wait_block 1 "(1)"
    in_cam cat "$ORVA_ROOT$FILE" >"$E2E_ROOT/through_mount.bin"
    check_file "$E2E_ROOT/through_mount.bin" 2
    # The download with diagnose on is the card file itself.
    curl -s -f -o "$E2E_ROOT/download.bin" "http://127.0.0.1/admin/system/diagnose_logs?stok=$(token)" ||
        fail "download"
    in_cam cat "$ORVA_ROOT$FILE" >"$E2E_ROOT/through_mount2.bin"
    cmp "$E2E_ROOT/download.bin" "$E2E_ROOT/through_mount2.bin" || fail "download differs from the card file"
    # A guest has no right to it.
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1/admin/system/diagnose_logs?stok=0000" || true)
    [[ "$code" != 200 ]] || fail "download without a valid token answered 200"
    # Diagnose off: a message 95 is refused, the download is the memory log.
    diag off
    n=$(grep -c 'sd is not available or diagnose mode off' "$E2E_ROOT/monitor.log" || true)
    "$LOGRING" "while off" || fail "orva-logring"
    wait_for "$E2E_ROOT/monitor.log" 'sd is not available or diagnose mode off' 5
    (($(grep -c 'sd is not available or diagnose mode off' "$E2E_ROOT/monitor.log") == n + 1)) || fail "no refusal"
    curl -s -f -o "$E2E_ROOT/logs.tar" "http://127.0.0.1/admin/system/diagnose_logs?stok=$(token)" || fail "tar download"
    [[ "$(tar -tf "$E2E_ROOT/logs.tar" | tr '\n' ' ')" == "tmp/syslog.txt tmp/syslogerr.txt " ]] ||
        fail "tar lists: $(tar -tf "$E2E_ROOT/logs.tar" 2>&1)"
    [[ -e "$ORVA_ROOT/tmp/syslog_syslogerr.tar" ]] && fail "the archive was kept"
    [[ -e "$ORVA_ROOT/tmp/syslog.txt" ]] && fail "tmp/syslog.txt was kept"
    # Out of the camera: the same file after removal, with mtools.
    "$SD" remove >/dev/null || fail "remove"
    wait_sd_gone() { local i; for ((i = 0; i < 100; i++)); do in_cam grep -q harddisk_1 /proc/self/mounts || return 0; sleep 0.1; done; }
    wait_sd_gone
    mcopy -n -i "$IMG" ::diagnose_log "$E2E_ROOT/mcopy.bin" || fail "mcopy"
    check_file "$E2E_ROOT/mcopy.bin" 2
    fsck.fat -n "$IMG" >"$E2E_ROOT/fsck.log" 2>&1 || fail "fsck: $(cat "$E2E_ROOT/fsck.log")"
    ;;
restart)
    start
    "$SD" insert >/dev/null || fail "insert"
    wait_hd status normal 30
    diag on
    wait_size 5242880
    kernel_line "<6>[ 1.0] usb 1-1: new"
    "$LOGRING" -l 3 -n 150 "diagnose line" || fail "orva-logring"
    wait_block 1 "(1)"
    in_cam cat "$ORVA_ROOT$FILE" >"$E2E_ROOT/before.bin"
    check_file "$E2E_ROOT/before.bin" 2
    stop_card_camera
    # The next start goes on after the highest block.
    start
    wait_for "$E2E_ROOT/monitor.log" 'diagnose_log: id\([0-9]+\), offset\([0-9]+\)' 30
    line=$(grep -oE 'diagnose_log: id\([0-9]+\), offset\([0-9]+\)' "$E2E_ROOT/monitor.log" | tail -1)
    id=$(sed -E 's/.*id\(([0-9]+)\).*/\1/' <<<"$line")
    off=$(sed -E 's/.*offset\(([0-9]+)\).*/\1/' <<<"$line")
    ((id >= 1 && off == id * 4096)) || fail "resumed at $line"
    echo "after the restart: $line"
    "$LOGRING" -l 3 -n 150 "after restart" || fail "orva-logring"
    wait_block $((off / 4096 + 1)) "($((id + 1)))"
    in_cam cat "$ORVA_ROOT$FILE" >"$E2E_ROOT/after.bin"
    cmp -n $((off + 4096)) "$E2E_ROOT/before.bin" "$E2E_ROOT/after.bin" || fail "blocks before the restart changed"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
echo "PASS diaglog $CASE"
