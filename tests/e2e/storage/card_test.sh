#!/usr/bin/env bash
# The card's own store on an image file, checked from outside with
# fsck.fat, mtools, the FUSE driver fusefat and the independent checker.
# Run in a private mount and pid namespace (unshare -m -p -f --kill-child
# --mount-proc): every mount and driver ends with it, however the test ends.
#
# usage: card_test.sh CASE   (format rw damage pictures search sdcard dirty interrupt mkroot)
set -euo pipefail
case_name="$1"
build="${ORVA_BUILD_DIR:?}"
src="${ORVA_SOURCE_DIR:?}"
tool="$build/tools/orva-cardtool"
checker="$src/tests/e2e/storage/card_checker.py"
py=/usr/bin/python3
work="$(mktemp -d /tmp/orva-cardtest-XXXXXX)"
mnt="$work/mnt"
driver=""

cleanup() {
    if grep -q " $mnt " /proc/self/mounts 2>/dev/null; then fusermount -u -z "$mnt" || true; fi
    if [[ -n "$driver" ]]; then kill "$driver" 2>/dev/null || true; wait "$driver" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cardtool() { "$tool" "$@" 2> "$work/tool.log"; }

mount_fuse() {
    mkdir -p "$mnt"
    fusefat -f -o rw+ "$1" "$mnt" > /dev/null 2>&1 &
    driver=$!
    for _ in $(seq 100); do
        grep -q " $mnt " /proc/self/mounts && return 0
        sleep 0.05
    done
    fail "fusefat did not mount $1"
}
umount_fuse() {
    fusermount -u "$mnt"
    wait "$driver" || true
    driver=""
}
copy_out() {   # IMAGE DIR [FILES...]
    local img="$1" dir="$2"; shift 2
    rm -rf "$dir"; mkdir -p "$dir"
    for f in sys.bin sys01.bin sys01b.bin "$@"; do mcopy -n -i "$img" "::$f" "$dir/$f"; done
}
fsck_clean() {
    local out
    out="$(fsck.fat -n "$1")" || fail "fsck.fat -n: $out"
    # Only the version line and the summary.
    [[ "$(wc -l <<< "$out")" -eq 2 ]] || fail "fsck.fat said more than its summary: $out"
}

img="$work/card.img"
case "$case_name" in
format)
    truncate -s 8G "$img"
    cardtool "$img" format | grep -q "formatted: 28 data files, 2 picture files, 7168 event slots" \
        || { cat "$work/tool.log"; fail "format"; }
    fsck_clean "$img"
    listing="$(mdir -i "$img" ::)"
    for i in $(seq 0 27); do
        printf -v name 'xxxxxxxx_000000_zt%05d.mp4' "$i"
        grep -Eq "268435456 .* $name\$" <<< "$listing" || fail "no $name of 268435456 bytes"
    done
    for i in 0 1; do
        printf -v name 'zt%05u.pic' "$i"
        grep -Eq "268435456 .* $name\$" <<< "$listing" || fail "no $name"
    done
    grep -Eq " 124 .* sys\.bin$" <<< "$listing" || fail "sys.bin of 124 bytes"
    grep -Eq " 575488 .* sys01\.bin$" <<< "$listing" || fail "sys01.bin"
    grep -Eq " 575488 .* sys01b\.bin$" <<< "$listing" || fail "sys01b.bin"
    # One run per data and picture file, in order after the root cluster.
    for i in $(seq 0 29); do
        if ((i < 28)); then printf -v name 'xxxxxxxx_000000_zt%05d.mp4' "$i"; else printf -v name 'zt%05u.pic' $((i - 28)); fi
        want="<$((3 + i * 8192))-$((3 + i * 8192 + 8191))>"
        got="$(mshowfat -i "$img" "::$name")"
        [[ "$got" == "::/$name $want" ]] || fail "run of $name: $got, want $want"
    done
    info="$(minfo -i "$img" ::)"
    for want in 'banner:"mkfs.fat"' 'cluster size: 64 sectors' 'reserved (boot) sectors: 64' 'fats: 2' \
        'media descriptor byte: 0xf8' 'rootCluster=2' 'infoSector location=1' 'backup boot sector=6' \
        'disk type="FAT32   "' 'big size: 16777216 sectors'; do
        grep -qF "$want" <<< "$info" || fail "minfo lacks $want"
    done
    copy_out "$img" "$work/out"
    $py "$checker" "$work/out" --card-size 8589934592 --copyright "Copyright ORVA" --same --written 0
    # Below 2 GiB the card is refused before anything is written.
    truncate -s 1G "$work/small.img"
    if cardtool "$work/small.img" format; then fail "a 1 GiB card was formatted"; fi
    grep -q "total_space illegal:1073741824" "$work/tool.log" || fail "small card: $(cat "$work/tool.log")"
    [[ "$(stat -c %b "$work/small.img")" == 0 ]] || fail "the small card was written"
    ;;
rw)
    truncate -s 4G "$img"
    cardtool "$img" format > /dev/null || { cat "$work/tool.log"; fail "format"; }
    mount_fuse "$img"
    $py - "$mnt" <<'EOF'
import os, sys
m = sys.argv[1]
with open(os.path.join(m, "xxxxxxxx_000000_zt00002.mp4"), "r+b") as f:
    f.seek(3 * 1024 * 1024 + 17)
    f.write(bytes((i * 7) & 0xFF for i in range(100000)))
os.rename(os.path.join(m, "xxxxxxxx_000000_zt00002.mp4"), os.path.join(m, "20261227_120000_zt00002.mp4"))
EOF
    umount_fuse
    fsck_clean "$img"
    got="$(mshowfat -i "$img" ::20261227_120000_zt00002.mp4)"
    [[ "$got" == "::/20261227_120000_zt00002.mp4 <16387-24578>" ]] || fail "run after rename: $got"
    mcopy -n -i "$img" ::20261227_120000_zt00002.mp4 "$work/back.mp4"
    $py - "$work/back.mp4" <<'EOF'
import sys
d = open(sys.argv[1], "rb").read()
o = 3 * 1024 * 1024 + 17
assert len(d) == 268435456, len(d)
assert d[o:o + 100000] == bytes((i * 7) & 0xFF for i in range(100000)), "data differs"
assert d[:8] == b"\0" * 8 and d[o - 1] == 0 and d[o + 100000] == 0
EOF
    cardtool "$img" check | grep -q "check ok" || fail "check after rename"
    ;;
damage)
    truncate -s 4G "$img"
    cardtool "$img" format > /dev/null || fail "format"
    cardtool "$img" fill | grep -q "filled: 3328 events" || { cat "$work/tool.log"; fail "fill"; }
    copy_out "$img" "$work/out"
    $py "$checker" "$work/out" --card-size 4294967296 --same --written 3328
    flip() {   # FILE OFFSET...
        mount_fuse "$img"
        $py - "$mnt/$1" "${@:2}" <<'EOF'
import sys
with open(sys.argv[1], "r+b") as f:
    for o in map(int, sys.argv[2:]):
        f.seek(o); b = f.read(1); f.seek(o); f.write(bytes([b[0] ^ 0x5A]))
EOF
        umount_fuse
    }
    same_files() {
        copy_out "$img" "$work/cmp"
        cmp "$work/cmp/sys01.bin" "$work/cmp/sys01b.bin" || fail "index files differ after repair"
    }
    entry=$((2048 + 80 * 1234 + 33))   # start_time of slot 1234
    for target in sys01.bin sys01b.bin; do
        flip "$target" "$entry"
        cardtool "$img" check | grep -q "check ok" || fail "check with $target damaged"
        grep -q "verify event(off:1234) CRC failed" "$work/tool.log" || fail "damage in $target not seen"
        same_files
    done
    # The camera's insertion (the disk manager's add) repairs the same way.
    for target in sys01b.bin sys01.bin; do
        flip "$target" "$entry"
        cardtool "$img" add | grep -q "add ok: status full, 13 data files, 3328 events" \
            || { cat "$work/tool.log"; fail "add with $target damaged"; }
        grep -q "verify event(off:1234) CRC failed" "$work/tool.log" || fail "damage in $target not seen by the add"
        same_files
    done
    flip sys01.bin 60   # the main file's partition record
    cardtool "$img" check | grep -q "check ok" || fail "check with the partition damaged"
    grep -q "try backup file" "$work/tool.log" || fail "partition repair not logged"
    same_files
    $py "$checker" "$work/cmp" --card-size 4294967296 --same --written 3328
    flip sys01.bin "$entry"
    flip sys01b.bin "$entry"
    if cardtool "$img" check; then fail "check passed with the same entry damaged in both"; fi
    # Headers the store refuses: major 1, major 3, a length unlike its field.
    cp "$work/out/sys.bin" "$work/sys.good"
    for bad in major1 major3 long short; do
        $py - "$work/sys.good" "$work/sys.bad" "$bad" <<'EOF'
import struct, sys
d = bytearray(open(sys.argv[1], "rb").read())
kind = sys.argv[3]
if kind == "major1": d[64:68] = struct.pack(">I", 1)
if kind == "major3": d[64:68] = struct.pack(">I", 3)
if kind == "long": d += b"\0" * 4
if kind == "short": d[104:108] = struct.pack(">I", 120)
open(sys.argv[2], "wb").write(d)
EOF
        mcopy -o -n -i "$img" "$work/sys.bad" ::sys.bin
        if cardtool "$img" check; then fail "sys.bin ($bad) accepted"; fi
    done
    ;;
pictures)
    truncate -s 4G "$img"
    cardtool "$img" format > /dev/null || fail "format"
    cardtool "$img" fill 20 | grep -q "20 with a picture" || { cat "$work/tool.log"; fail "fill with pictures"; }
    head -c 70000 /dev/urandom > "$work/in.jpg"
    # Slot 100: a detection event past the 20 with pictures.
    start=$((1798761600 + 60 * 100))
    cardtool "$img" pic-put "$start" "$work/in.jpg" | grep -q "picture of $start" || { cat "$work/tool.log"; fail "pic-put"; }
    cardtool "$img" pic-get "$start" "$work/out.jpg" | grep -q "70000 bytes" || { cat "$work/tool.log"; fail "pic-get"; }
    cmp "$work/in.jpg" "$work/out.jpg" || fail "picture came back different"
    copy_out "$img" "$work/out" zt00000.pic
    $py "$checker" "$work/out" --card-size 4294967296 --same --pic "$work/out/zt00000.pic" 0 | tee "$work/chk"
    grep -q "21 pictures" "$work/chk" || fail "checker did not see 21 pictures"
    fsck_clean "$img"
    ;;
search)
    truncate -s 4G "$img"
    cardtool "$img" format > /dev/null || fail "format"
    cardtool "$img" fill > /dev/null || fail "fill"
    base=1798761600
    # Slots every 60 s, 30 s long, every third one timed: slots 0 .. 25 overlap.
    out="$(cardtool "$img" search $((base + 1)) $((base + 1501)) 0)"
    grep -q "search: cached 26 detection 17 timed 9 returned 26" <<< "$out" || fail "search: $out"
    out="$(cardtool "$img" search $((base + 1)) $((base + 1501)) 2)"
    grep -q "returned 9" <<< "$out" || fail "timed search: $out"
    if cardtool "$img" search $base $((base + 90000)) 0; then fail "a range of 90000 s was accepted"; fi
    out="$(cardtool "$img" show memfiles)"
    grep -q "files 13 used 13 events 3328 last_seq 3328" <<< "$out" || fail "memfiles: $out"
    cardtool "$img" show sys00 > /dev/null
    for want in "copyright: Copyright ORVA" "software: Storage" "version: 2.0.0.20241224" "sys00 len: 124" \
        "partition len: 1856" "event_entry_size: 80"; do
        grep -qF "$want" "$work/tool.log" || fail "show sys00 lacks $want"
    done
    cardtool "$img" show sys01b > /dev/null
    grep -qF " max entries per file: 256" "$work/tool.log" || fail "show sys01b"
    cardtool "$img" show file 12 > /dev/null
    grep -qF "**** file_id(12) event_nums(256) time($((base + 60 * 3072))-$((base + 60 * 3327 + 30))) *****" \
        "$work/tool.log" || fail "show file 12"
    grep -qF "(3328, 255, 3327) mp4($((base + 60 * 3327))-$((base + 60 * 3327 + 30)),   30," "$work/tool.log" \
        || fail "show file 12 events"
    ;;
sdcard)
    root="$work/root"
    mkdir -p "$root"
    export ORVA_ROOT="$root"
    "$build/tools/orva-sdcard" insert --size 3G > /dev/null
    [[ "$(readlink "$root/dev/mmcblk0")" == "$work/sdcard.img" ]] || fail "card node"
    [[ "$(readlink "$root/dev/mmcblk0p1")" == "$work/sdcard.img" ]] || fail "partition node"
    [[ "$(stat -c %s "$work/sdcard.img")" == 3221225472 ]] || fail "image size"
    [[ "$(du -k "$work/sdcard.img" | cut -f1)" -lt 1024 ]] || fail "image is not sparse"
    regs="$root/sys/devices/soc0/soc/soc:sdmmc/mmc_host/mmc0/mmc0:0001"
    $py - "$regs/cid" "$regs/csd" <<'EOF'
import sys
def crc7(b):
    c = 0
    for x in b:
        for i in range(7, -1, -1):
            bit = ((x >> i) & 1) ^ ((c >> 6) & 1)
            c = (c << 1) & 0x7F
            if bit: c ^= 0x09
    return c
for p in sys.argv[1:]:
    t = open(p).read().strip()
    assert len(t) == 32, t
    r = bytes.fromhex(t)
    assert r[15] == (crc7(r[:15]) << 1) | 1, "CRC7 of " + p
csd = bytes.fromhex(open(sys.argv[2]).read().strip())
assert csd[0] >> 6 == 1, "CSD version 2"
assert csd[14] & 0x30 == 0, "write protection set"
c_size = ((csd[7] & 0x3F) << 16) | (csd[8] << 8) | csd[9]
assert (c_size + 1) * 512 * 1024 == 3 << 30, c_size
EOF
    "$build/tools/orva-sdcard" insert --image "$work/other.img" --size 5G --csd 400e00325b590000257f7f800a40400f > /dev/null
    [[ "$(readlink "$root/dev/mmcblk0")" == "$work/other.img" ]] || fail "card node of --image"
    grep -q 400e00325b590000257f7f800a40400f "$regs/csd" || fail "given CSD"
    "$build/tools/orva-sdcard" remove
    [[ ! -e "$root/dev/mmcblk0" && ! -L "$root/dev/mmcblk0p1" && -f "$work/other.img" ]] || fail "remove"
    if "$build/tools/orva-sdcard" insert --cid 12 2> /dev/null; then fail "a short CID was accepted"; fi
    ;;
dirty)
    truncate -s 4G "$img"
    cardtool "$img" format > /dev/null || fail "format"
    fsck_clean "$img"
    mount_fuse "$img"
    kill -9 "$driver"; wait "$driver" 2> /dev/null || true; driver=""
    fusermount -u -z "$mnt"
    # A power cut while mounted leaves the dirty bit, as the kernel's driver does.
    if out="$(fsck.fat -n "$img")"; then fail "no dirty bit after the power cut"; fi
    grep -q "Dirty bit is set" <<< "$out" || fail "fsck.fat: $out"
    ;;
interrupt)
    # A tool stopped in the middle leaves no mount and no driver behind, and
    # the card still checks.
    truncate -s 16G "$img"
    cardtool "$img" format > /dev/null || fail "format"
    "$tool" "$img" fill > /dev/null 2>&1 &
    pid=$!
    for _ in $(seq 200); do grep -q "/tmp/orva-cardtool-.*/tmp/mnt/harddisk_1 " /proc/self/mounts && break; sleep 0.01; done
    sleep 0.5
    kill -TERM "$pid"
    if wait "$pid"; then fail "the stopped fill reported success"; fi
    if grep -q "orva-cardtool-" /proc/self/mounts; then fail "mount left: $(grep orva-cardtool- /proc/self/mounts)"; fi
    if pgrep -x fusefat > /dev/null; then fail "fusefat left running"; fi
    fsck_clean "$img"
    cardtool "$img" check | grep -q "check ok" || { cat "$work/tool.log"; fail "check after the stop"; }
    ;;
mkroot)
    # A fresh root links the mount table and has the kernel text; emptying a
    # root with a card mounted in it is refused and leaves the card alone.
    root="$work/root"
    ORVA_BUILD_DIR="$build" bash "$src/scripts/mkroot.sh" "$src/rootfs" "$root" > /dev/null
    [[ "$(readlink "$root/etc/mtab")" == /proc/self/mounts ]] || fail "etc/mtab"
    grep -q '^#1 SMP' "$root/proc/sys/kernel/version" || fail "kernel version"
    truncate -s 4G "$img"
    cardtool "$img" format > /dev/null || fail "format"
    mnt="$root/tmp/mnt/harddisk_1"
    mount_fuse "$img"
    if ORVA_BUILD_DIR="$build" bash "$src/scripts/mkroot.sh" "$src/rootfs" "$root" 2> "$work/mkroot.err"; then
        fail "mkroot emptied a root with a card mounted"
    fi
    grep -q "is mounted" "$work/mkroot.err" || fail "mkroot: $(cat "$work/mkroot.err")"
    [[ -f "$mnt/sys.bin" ]] || fail "the mounted card lost its files"
    umount_fuse
    fsck_clean "$img"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS $case_name"
