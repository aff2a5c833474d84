#!/usr/bin/env bash
# Signed firmware upgrade in the real camera under the monitor. The root is
# a device that runs a base image signed with the build's keys (tools/mkfw.py);
# images go in through the web upload (curl, after a client.py login), the
# console and the bus, and the partitions are read back with mkfw.py.
#
#   upgrade_test.sh web|refusals|console|powercut|isp|boot|sd
source "$(dirname "$0")/../lib.sh"
CAM="$BUILD/core/orva"
MSG="$TOOLS/orva-msg"
CLI="$TOOLS/orva-cli"
PY=/usr/bin/python3
MKFW=("$PY" "$SRC/tools/mkfw.py")
HWID=4F525641433130300000000000000001
BASE_ID=0000000000000000000000000000BA5E
ip link set lo up 2>/dev/null || true

# (0 also before the monitor has made its log)
starts() { local n; n=$(grep -c '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log" 2>/dev/null) || true; echo "${n:-0}"; }
exits() { local n; n=$(grep -c '^EXIT ' "$E2E_ROOT/monitor.log" 2>/dev/null) || true; echo "${n:-0}"; }

up() {
    local i
    for ((i = 0; i < ${2:-20} * 20; i++)); do
        (($(starts) >= $1)) && break
        sleep 0.05
    done
    (($(starts) >= $1)) || fail "no start number $1"
    wait_http || fail "no local API"
    rm -f "$E2E_ROOT/client.json"
    "${C[@]}" login >/dev/null || fail "login"
}

# A device of the maker: its public keys (every root has the build's, from
# scripts/mkroot.sh) and the partitions of the base image.
device() {
    new_root
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact)
    K="$BUILD/fwkeys"
    cmp -s "$K/firmware-pub-key.rsa2048key" "$ORVA_ROOT/www/cert/firmware/firmware-pub-key.rsa2048key" &&
        cmp -s "$K/firmware-pub-key.pem" "$ORVA_ROOT/www/cert/firmware/firmware-pub-key.pem" ||
        fail "the root does not carry the build's firmware keys"
    build base.bin --fw-id $BASE_ID --content-seed base
    "${MKFW[@]}" install "$ORVA_ROOT" "$E2E_ROOT/base.bin" --key2048 "$K/fw2048.pem"
}

# build NAME OPTIONS...: an image signed with the device's keys.
build() {
    local name="$1"; shift
    "${MKFW[@]}" build --key2048 "$K/fw2048.pem" --key1024 "$K/fw1024.pem" --hwid $HWID "$@" "$E2E_ROOT/$name" ||
        fail "mkfw build $name"
}

start_camera() {
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact)
    "$MSG" listen 147 20498 62 >>"$E2E_ROOT/msgs.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    up 1
}

# stop_device: the monitor and every camera it reported (a camera under
# strace outlives its tracer's end).
stop_device() {
    local p i
    kill "$MONITOR_PID" 2>/dev/null || true
    wait "$MONITOR_PID" 2>/dev/null || true
    for p in $(grep -oE '^STATE ORVA_START [0-9]+' "$E2E_ROOT/monitor.log" | awk '{print $3}'); do
        kill -9 "$p" 2>/dev/null || true
        i=0
        while [[ -e /proc/$p ]] && ((i++ < 100)); do sleep 0.02; done
    done
}

token() { "$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$E2E_ROOT/client.json"; }

# upload FILE: the answer of the web upload.
upload() {
    curl -s -m 30 -F "file=@$1" "http://127.0.0.1/admin/system/image_upgrade?stok=$(token)"
}

sums() { (cd "$ORVA_ROOT/dev/flash" && sha256sum part*.bin); }
inspect() { "${MKFW[@]}" inspect "$ORVA_ROOT"; }
fw_id() {
    "${C[@]}" request '{"method":"get","zt_header":{"name":["zt_header"]}}' |
        "$PY" -c 'import json,sys; print(json.load(sys.stdin)["result"]["responses"][0]["result"]["zt_header"]["zt_header"]["fw_id"].upper())'
}
# result147 TYPE RESULT: the ids of the 147 messages of this type and result.
result147() {
    "$PY" - "$E2E_ROOT/msgs.log" "$1" "$2" <<'PY'
import struct, sys
for line in open(sys.argv[1]):
    w = line.split()
    if len(w) == 3 and w[0] == "147" and w[1] == "12":
        t, i, r = struct.unpack("<IIi", bytes.fromhex(w[2]))
        if t == int(sys.argv[2]) and r == int(sys.argv[3]):
            print(i)
PY
}
wait_147() {
    local i
    for ((i = 0; i < ${3:-20} * 20; i++)); do
        [[ -n "$(result147 "$1" "$2")" ]] && return 0
        sleep 0.05
    done
    fail "no 147 {$1, id, $2}"
}
# fwready HEX: a 0x5012 payload of 112 bytes from its first fields.
fwready() { "$PY" -c 'import sys; b = bytes.fromhex(sys.argv[1]); print((b + bytes(112 - len(b))).hex())' "$1"; }
le32() { "$PY" -c 'import struct,sys; print(struct.pack("<I", int(sys.argv[1], 0)).hex())' "$1"; }

case "$1" in
web)
    device
    build new.bin --fw-id 00000000000000000000000000000E01
    start_camera
    [[ "$(inspect)" == "primary fw_id $BASE_ID" ]] || fail "base image: $(inspect)"
    ans=$(upload "$E2E_ROOT/new.bin")
    [[ "$ans" == '{"error_code":0,"wait_time":120}' ]] || fail "upload answered: $ans"
    wait_147 2 0
    id=$(result147 2 0)
    t0=$(date +%s.%N)
    wait_for "$E2E_ROOT/monitor.log" '^EXIT ' 10
    after=$("$PY" -c 'import sys, time; print("%.1f" % (time.time() - float(sys.argv[1])))' "$t0")
    "$PY" -c 'import sys; sys.exit(not 0.7 <= float(sys.argv[1]) <= 4)' "$after" || fail "restart $after s after the 147"
    grep -q '^reboot: firmware upgrade' "$E2E_ROOT/monitor.log" || fail "not the simulated reboot"
    up 2 30
    [[ "$(fw_id)" == 00000000000000000000000000000E01 ]] || fail "zt_header fw_id $(fw_id)"
    [[ "$(inspect)" == "primary fw_id 00000000000000000000000000000E01" ]] || fail "partitions: $(inspect)"
    # Every image the camera took passes openssl's PSS check.
    "$PY" - "$E2E_ROOT/new.bin" "$E2E_ROOT" <<'PY' || fail "openssl"
import sys
d = bytearray(open(sys.argv[1], "rb").read())
open(sys.argv[2] + "/sig.bin", "wb").write(bytes(d[32:288][::-1]))
d[32:288] = bytes(256)
open(sys.argv[2] + "/zeroed.bin", "wb").write(d)
PY
    openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto -verify "$K/fw2048.pub.pem" \
        -signature "$E2E_ROOT/sig.bin" "$E2E_ROOT/zeroed.bin" | grep -q 'Verified OK' || fail "openssl verify"
    echo "upload -> $ans; 147 {2, $id, 0}; simulated reboot $after s later; fw_id 00000000000000000000000000000E01 ($(inspect)); openssl: Verified OK"
    ;;
refusals)
    device
    start_camera
    before=$(sums)
    build same.bin --fw-id $BASE_ID --content-seed other
    build hwid.bin --fw-id 00000000000000000000000000000E02 --hwid 4F525641433130300000000000000009
    # (the device's HwID is then the second entry; drop it again)
    build hwid.bin --fw-id 00000000000000000000000000000E02
    "${MKFW[@]}" build --key2048 "$K/fw2048.pem" --hwid 4F525641433130300000000000000009 \
        --fw-id 00000000000000000000000000000E02 "$E2E_ROOT/hwid.bin" || fail "mkfw hwid"
    build vendor.bin --fw-id 00000000000000000000000000000E03 --vendor 5
    build zone.bin --fw-id 00000000000000000000000000000E04 --zone 7
    build c05.bin --fw-id 00000000000000000000000000000E05 --contents 0x0500
    build rsa1024.bin --fw-id 00000000000000000000000000000E06 --layout 256
    build flip.bin --fw-id 00000000000000000000000000000E07 --flip 20000
    build salt32.bin --fw-id 00000000000000000000000000000E08 --salt-len 32
    head -c 307 "$E2E_ROOT/flip.bin" >"$E2E_ROOT/short.bin"
    n=1
    for c in same.bin:-50910 hwid.bin:-50906 vendor.bin:-50908 zone.bin:-50907 c05.bin:-50911 short.bin:-1 \
        flip.bin:-1 rsa1024.bin:-1; do
        f=${c%%:*} want=${c#*:}
        e=$(exits)
        ans=$(upload "$E2E_ROOT/$f")
        got=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["error_code"])' "$ans" 2>/dev/null)
        [[ "$got" == "$want" ]] || fail "$f answered $(printf %q "$ans"), expected $want"
        sleep 1.5
        if (($(exits) > e)); then
            n=$((n + 1))
            up $n 30
        fi
        [[ "$(sums)" == "$before" ]] || fail "$f changed a partition"
        echo "$f -> $ans, partitions unchanged"
    done
    # A 32-byte salt passes the upload's check and fails the write's.
    ans=$(upload "$E2E_ROOT/salt32.bin")
    [[ "$ans" == '{"error_code":0,"wait_time":120}' ]] || fail "salt32 answered $ans"
    wait_147 2 -1
    [[ "$(sums)" == "$before" ]] || fail "salt32 changed a partition"
    echo "salt32.bin -> $ans, then 147 {2, $(result147 2 -1), -1}, partitions unchanged"
    ;;
console)
    device
    # The first image carries no bootloader (contents 0x06), the second one
    # a new one.
    build new.bin --fw-id 00000000000000000000000000000E11 --contents 0x0600
    build new2.bin --fw-id 00000000000000000000000000000E12 --content-seed second
    boot0=$(sha256sum <"$ORVA_ROOT/dev/flash/part7.bin")
    cp "$E2E_ROOT/new.bin" "$ORVA_ROOT/tmp/new.bin"
    cp "$E2E_ROOT/new2.bin" "$ORVA_ROOT/tmp/new2.bin"
    start_camera
    # A memory address from the bus is refused; the camera lives on.
    s=$(starts)
    "$MSG" send 0x5012 "$(fwready "$(le32 2)$(le32 0x3333)$(le32 4096)efbeadde00000000")"
    sleep 1
    [[ -z "$(result147 2 0)$(result147 2 -1)" ]] || fail "type 2 from the bus answered"
    (($(starts) == s && $(exits) == 0)) || fail "camera restarted after a forged type 2"
    wait_http || fail "no local API after a forged type 2"
    # Two file messages in a row: the second, sent while the first is
    # written, gets no answer.
    path=$("$PY" -c 'print(b"/tmp/new.bin".hex())')
    "$MSG" send 0x5012 "$(fwready "$(le32 0)$(le32 0x1111)00000000$path")"
    "$MSG" send 0x5012 "$(fwready "$(le32 0)$(le32 0x2222)00000000$path")"
    wait_147 0 0
    [[ "$(result147 0 0)" == 4369 ]] || fail "147 ids: $(result147 0 0)"
    grep -q 'other firmware_upgrade is in progress' "$E2E_ROOT/monitor.log" "$ORVA_ROOT"/tmp/*.log 2>/dev/null ||
        grep -rq 'other firmware_upgrade is in progress' "$E2E_ROOT" || fail "second message not dropped"
    [[ "$(inspect)" == "primary fw_id 00000000000000000000000000000E11" ]] || fail "partitions: $(inspect)"
    [[ "$(sha256sum <"$ORVA_ROOT/dev/flash/part7.bin")" == "$boot0" ]] || fail "a 0x06 image wrote partition 7"
    # The console road ends in a restart.
    "$CLI" call upgrade up '{"path":"/tmp/new2.bin"}' >/dev/null || fail "console up"
    wait_147 3 0
    wait_for "$E2E_ROOT/monitor.log" '^EXIT ' 10
    up 2 30
    [[ "$(fw_id)" == 00000000000000000000000000000E12 ]] || fail "zt_header fw_id $(fw_id)"
    [[ "$(sha256sum <"$ORVA_ROOT/dev/flash/part7.bin")" != "$boot0" ]] || fail "a 0x07 image left partition 7"
    echo "0x5012 {0, 0x1111} and {0, 0x2222}: one 147 {0, 4369, 0}; forged type 2 refused, camera alive;" \
        "contents 0x06 image written, partition 7 unchanged;" \
        "console up -> 147 {3, $(result147 3 0), 0}, restart, fw_id $(fw_id), partition 7 rewritten"
    ;;
powercut)
    # An image without bootloader or ISP block, cut at each partition write
    # the upgrade makes (the strace below kills the camera at its Nth
    # pwrite64 to a partition file), then with each partition torn half-way:
    # the next start boots the old or the new image, never none.
    NEW=00000000000000000000000000000E21
    cut_run() {   # cut_run N: one device, upgraded from the console, killed at write N
        device
        build new.bin --fw-id $NEW --contents 0x0600
        cp "$E2E_ROOT/new.bin" "$ORVA_ROOT/tmp/new.bin"
        local f P=()
        for f in 5 6 8 14 15; do P+=(-P "$ORVA_ROOT/dev/flash/part$f.bin"); done
        : >"$E2E_ROOT/msgs.log"
        "$MSG" listen 147 >>"$E2E_ROOT/msgs.log" 2>&1 &
        PIDS+=($!)
        sleep 0.2
        start_monitor "$E2E_ROOT/monitor.log" -- strace -f -qq -o "$E2E_ROOT/strace.$1" -e trace=pwrite64 "${P[@]}" \
            -e inject=pwrite64:signal=SIGKILL:when=$1 "$CAM"
        up 1 30
        "$CLI" call upgrade up '{"path":"/tmp/new.bin"}' >/dev/null || fail "console up"
        local i
        for ((i = 0; i < 200; i++)); do
            (($(exits) >= 1)) && break
            sleep 0.05
        done
        (($(exits) >= 1)) || fail "cut $1: the camera was not killed nor restarted"
        up 2 30
        ! grep -q '^BOOT none' "$E2E_ROOT/monitor.log" || fail "cut $1: BOOT none"
        local got
        got=$(inspect)
        [[ "$got" == "primary fw_id $BASE_ID" || "$got" == "primary fw_id $NEW" ]] || fail "cut $1: $got"
        echo "cut at partition write $1 -> ORVA_START_DONE, $got$(grep -q '^BOOT backup' "$E2E_ROOT/monitor.log" && echo ' (restored from the backup)')"
        stop_device
    }
    for n in 1 2 3 4 5 6; do cut_run $n; done
    # Torn partitions: the state a cut in the middle of each write leaves
    # (writes 15, 6 backup, 5, 8, 14, 6 jffs2 in that order).
    for steps in 0 1 2 3 4 5; do
        device
        build new.bin --fw-id $NEW --contents 0x0600
        "${MKFW[@]}" install "$ORVA_ROOT" "$E2E_ROOT/new.bin" --key2048 "$K/fw2048.pem" --steps $steps --tear
        : >"$E2E_ROOT/monitor.log"
        start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
        up 1 30
        got=$(inspect)
        [[ "$got" == "primary fw_id $BASE_ID" || "$got" == "primary fw_id $NEW" ]] || fail "torn write $((steps + 1)): $got"
        echo "write $((steps + 1)) torn half-way -> ORVA_START_DONE, $got$(grep -q '^BOOT backup' "$E2E_ROOT/monitor.log" && echo ' (restored from the backup)')"
        stop_device
    done
    # A saved status of 1 (a cut while writing) does not block the next one.
    device
    build new.bin --fw-id $NEW
    "$PY" - "$ORVA_ROOT" <<'PY'
import json, os, sys
p = os.path.join(sys.argv[1], "etc/default/upgrade")
os.makedirs(p, exist_ok=True)
json.dump({"status": {"status": "on", "lastUpgradingSuccess": "0"}}, open(os.path.join(p, "upgrade.json"), "w"))
PY
    : >"$E2E_ROOT/monitor.log"
    : >"$E2E_ROOT/msgs.log"
    start_camera
    ans=$(upload "$E2E_ROOT/new.bin")
    [[ "$ans" == '{"error_code":0,"wait_time":120}' ]] || fail "upload after a saved status 1: $ans"
    wait_147 2 0
    echo "saved status 1 -> cleared at start; upload -> $ans, 147 {2, id, 0}"
    ;;
isp)
    # The ISP partition (2) at start: a tuning archive of another
    # compression type is not unpacked, a tar.gz is; an image carrying an
    # ISP block of a new version rewrites the partition whole and the next
    # start unpacks the new archive.
    device
    isp() {   # isp OUT VERSION COMPRESSION TEXT PAD: an ISP block with base-files/etc/isp.ver
        local w="$E2E_ROOT/isp$2"
        mkdir -p "$w/base-files/etc"
        echo "$4" >"$w/base-files/etc/isp.ver"
        head -c "$5" /dev/urandom >"$w/base-files/etc/pad.bin"
        tar -czf "$w.tgz" -C "$w" base-files || fail "tar"
        "$PY" - "$SRC/tools" "$w.tgz" "$1" "$2" "$3" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import mkfw
d = open(sys.argv[2], "rb").read()
open(sys.argv[3], "wb").write(mkfw.isp_block(d, "C100_1.0", int(sys.argv[4]), "1.0.0", int(sys.argv[5])))
PY
    }
    to_part2() { "$PY" -c 'import sys; sys.path.insert(0, sys.argv[1]); import mkfw; mkfw.write_part(sys.argv[2], 2, open(sys.argv[3], "rb").read())' "$SRC/tools" "$ORVA_ROOT" "$1"; }
    isp "$E2E_ROOT/p2_gz2.bin" 1 2 one 30000
    to_part2 "$E2E_ROOT/p2_gz2.bin"
    start_camera
    grep -qF '[SYSTEM]Compress type not supported' "$E2E_ROOT/monitor.log" || fail "no compression notice"
    [[ ! -e "$ORVA_ROOT/tmp/base-files/etc/isp.ver" ]] || fail "compression type 2 unpacked"
    stop_device
    isp "$E2E_ROOT/p2.bin" 1 1 one 30000
    to_part2 "$E2E_ROOT/p2.bin"
    : >"$E2E_ROOT/monitor.log"
    start_camera
    [[ "$(cat "$ORVA_ROOT/tmp/base-files/etc/isp.ver")" == one ]] || fail "partition 2 not unpacked at start"
    loader='\[SYSTEM\](Read isp|Isp data|Malloc|Check md5|Fail to open|Fwrite|Compress|Prepare isp)'
    ! grep -qE "$loader" "$E2E_ROOT/monitor.log" || fail "loader: $(grep -E "$loader" "$E2E_ROOT/monitor.log")"
    # A smaller archive of version 2 in the image: after it the partition
    # holds only the new block, erased to its end.
    isp "$E2E_ROOT/new.isp" 2 1 two 2000
    build new.bin --fw-id 00000000000000000000000000000E41 --contents 0x1700 --isp-data "$E2E_ROOT/isp2.tgz" \
        --isp-name C100_1.0 --isp-version 2
    ans=$(upload "$E2E_ROOT/new.bin")
    [[ "$ans" == '{"error_code":0,"wait_time":120}' ]] || fail "upload answered: $ans"
    wait_147 2 0
    wait_for "$E2E_ROOT/monitor.log" '^EXIT ' 10
    up 2 30
    "$PY" - "$SRC/tools" "$ORVA_ROOT" "$E2E_ROOT/isp2.tgz" <<'PY' || fail "partition 2 after the upgrade"
import hashlib, sys
sys.path.insert(0, sys.argv[1])
import mkfw
p = mkfw.read_part(sys.argv[2], 2)
d = open(sys.argv[3], "rb").read()
want = mkfw.isp_block(d, "C100_1.0", 2, "1.0.0")
assert p[:len(want)] == want, "block"
assert p[len(want):] == b"\xff" * (len(p) - len(want)), "not erased after the block"
PY
    [[ "$(cat "$ORVA_ROOT/tmp/base-files/etc/isp.ver")" == two ]] || fail "the new archive not unpacked"
    [[ "$(inspect)" == "primary fw_id 00000000000000000000000000000E41" ]] || fail "partitions: $(inspect)"
    echo "compression type 2 -> \"[SYSTEM]Compress type not supported\", nothing unpacked; tar.gz version 1 ->" \
        "/tmp/base-files unpacked at start; image with an ISP block of version 2 -> $ans, 147 {2, id, 0}," \
        "partition 2 rewritten whole (new block, erased after it), the new archive unpacked after the restart; $(inspect)"
    ;;
boot)
    # The bootloader stand-in with no bootable image: after a finished
    # upgrade partition 6 holds the jffs2 data, not the backup, so a damaged
    # kernel leaves nothing to boot.
    device
    printf '\x00\x01' | dd of="$ORVA_ROOT/dev/flash/part8.bin" bs=1 seek=100 conv=notrunc status=none
    [[ "$(inspect)" == none ]] || fail "damaged kernel: $(inspect)"
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    rc=0
    wait "$MONITOR_PID" || rc=$?
    ((rc == 127)) || fail "monitor ended with $rc"
    grep -q '^BOOT none' "$E2E_ROOT/monitor.log" || fail "no BOOT none"
    ! grep -q '^STATE ORVA_START' "$E2E_ROOT/monitor.log" || fail "the camera started"
    # The backup left by a cut before the jffs2 write restores it.
    device
    "${MKFW[@]}" install "$ORVA_ROOT" "$E2E_ROOT/base.bin" --key2048 "$K/fw2048.pem" --steps 6
    printf '\x00\x01' | dd of="$ORVA_ROOT/dev/flash/part8.bin" bs=1 seek=100 conv=notrunc status=none
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    up 1 30
    grep -q '^BOOT backup' "$E2E_ROOT/monitor.log" || fail "no BOOT backup"
    [[ "$(inspect)" == "primary fw_id $BASE_ID" ]] || fail "after the backup: $(inspect)"
    echo "kernel damaged, no backup -> BOOT none, monitor exit 127, no start;" \
        "kernel damaged with the backup in partition 6 -> BOOT backup, ORVA_START_DONE, $(inspect)"
    ;;
sd)
    # A FAT32 card holding the image, inserted before the camera starts. It
    # also carries a script, which outside factory mode must not run.
    device
    build new.bin --fw-id 00000000000000000000000000000E31
    card="$E2E_BASE/card.img"
    mkfs.fat -F 32 -C "$card" 65536 >/dev/null || fail "mkfs.fat"
    mcopy -i "$card" "$E2E_ROOT/new.bin" ::factory_up_boot.bin || fail "mcopy"
    ran="$E2E_BASE/script.ran"
    printf '#!/bin/sh\necho "$@" > %s\n' "$ran" >"$E2E_ROOT/factory_script.sh"
    mcopy -i "$card" "$E2E_ROOT/factory_script.sh" ::factory_script.sh || fail "mcopy script"
    "$TOOLS/orva-sdcard" insert --image "$card" >/dev/null || fail "orva-sdcard insert"
    "$MSG" listen 0x5012 147 62 37 >>"$E2E_ROOT/msgs.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
    # (the wait's line and the late card's are information lines)
    export ORVA_DEBUG_LEVEL=1
    unshare -m -p -f --kill-child --mount-proc --propagation private \
        bash -c '"$1/orva-hotplug" >"$2.hotplug" 2>&1 & h=$!; "$1/orva-monitor" -- "$3"; kill "$h"; wait "$h"' \
        _ "$TOOLS" "$E2E_ROOT/monitor.log" "$CAM" >"$E2E_ROOT/monitor.log" 2>&1 &
    CARD_UNSHARE_PID=$!
    wait_for "$E2E_ROOT/msgs.log" '^37 24 3d0000000100000000000000820000000000000002000000' 40
    grep -qE '^20498 112 00000000' "$E2E_ROOT/msgs.log" || fail "no 0x5012 of type 0"
    grep -qE '^62 4 09000000' "$E2E_ROOT/msgs.log" || fail "no LED state 9"
    wait_147 0 0
    [[ "$(inspect)" == "primary fw_id 00000000000000000000000000000E31" ]] || fail "partitions: $(inspect)"
    # Then the wait for a manual restart: the line again every 5 s.
    again='sd firmware upgrade success, sleep... Please Reboot!'
    wait_for "$E2E_ROOT/monitor.log" "$again" 10
    t0=$(date +%s.%N)
    for ((i = 0; i < 200; i++)); do
        (($(grep -cF "$again" "$E2E_ROOT/monitor.log") >= 2)) && break
        sleep 0.05
    done
    gap=$("$PY" -c 'import sys, time; print("%.1f" % (time.time() - float(sys.argv[1])))' "$t0")
    (($(grep -cF "$again" "$E2E_ROOT/monitor.log") >= 2)) || fail "no second \"$again\""
    "$PY" -c 'import sys; sys.exit(not 4.0 <= float(sys.argv[1]) <= 6.5)' "$gap" || fail "lines $gap s apart"
    grep -q 'factory_script.sh not run outside factory mode' "$E2E_ROOT/monitor.log" || fail "no script notice"
    [[ ! -e "$ran" ]] || fail "the card's script ran outside factory mode: $(cat "$ran")"
    # SIGTERM (passed on by the monitor) ends the wait and the camera.
    inner="$(_child_pid "$CARD_UNSHARE_PID")" && MONITOR_PID="$(_child_pid "$inner" orva-monitor)" ||
        fail "no monitor under unshare"
    kill -TERM "$MONITOR_PID"
    for ((i = 0; i < 200; i++)); do
        [[ -d /proc/$MONITOR_PID ]] || break
        sleep 0.05
    done
    [[ ! -d /proc/$MONITOR_PID ]] || fail "SIGTERM did not end the wait"
    grep -q '^STATE ORVA_MAIN_FINISH' "$E2E_ROOT/monitor.log" || fail "the camera did not finish"
    stop_card_camera
    echo "card with factory_up_boot.bin -> 0x5012 {0, id, /tmp/sdcard/factory_up_boot.bin}, 62 {9}, 147 {0, id, 0}," \
        "37 24 3d0000000100000000000000820000000000000002000000; $(inspect); \"$again\" again after $gap s;" \
        "the card's script not run outside factory mode; SIGTERM -> $(grep -m1 '^STATE ORVA_MAIN_FINISH' "$E2E_ROOT/monitor.log")"
    # The same card inserted once the camera has started: ignored.
    "$TOOLS/orva-sdcard" remove >/dev/null 2>&1 || true
    device
    : >"$E2E_ROOT/msgs.log"
    "$MSG" listen 0x5012 147 >>"$E2E_ROOT/msgs.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
    start_card_camera "$E2E_ROOT/monitor.log"
    "$TOOLS/orva-sdcard" insert --image "$card" >/dev/null || fail "orva-sdcard insert after start"
    wait_for "$E2E_ROOT/monitor.log" 'main already start, exit sd auto upgrade' 20
    sleep 1
    ! grep -qE '^(20498|147) ' "$E2E_ROOT/msgs.log" || fail "a card after start-up: $(cat "$E2E_ROOT/msgs.log")"
    [[ "$(inspect)" == "primary fw_id $BASE_ID" ]] || fail "partitions after a late card: $(inspect)"
    stop_card_camera
    echo "card inserted after ORVA_START_DONE -> \"main already start, exit sd auto upgrade\", no 0x5012, $(inspect)"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
