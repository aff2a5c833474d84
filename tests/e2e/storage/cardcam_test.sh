#!/usr/bin/env bash
# The SD card in the running camera: hot-plug through orva-hotplug, the
# storage module's start and stop messages, add, format (JSON API and
# console), removal and insertion again, hd_info, the card checks and the
# storage_v2 console. The camera runs in private mount and pid namespaces
# (start_card_camera) inside the caller's `unshare -n`.
#
# usage: cardcam_test.sh CASE   (cycle checks clock console damage strace boot)
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/cardcam_lib.sh"
export ORVA_DEBUG_LEVEL=1
ip link set lo up 2>/dev/null || true

listen() {
    "$MSG" listen 0x7001 0x46 0x47 0x3e 0x5005 >"$E2E_ROOT/bus.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
}

case "$1" in
cycle)
    new_root
    listen
    start
    # 25 registrations 200..224, in rising order, remove flag 0.
    # (other modules register their own ids on the same message)
    ids="$(awk '$1 == "70" && $3 ~ /^(c[89a-f]|d[0-9a-f]|e0)000000/ {print $3}' "$E2E_ROOT/bus.log" | head -n 25)"
    want=""; for i in $(seq 200 224); do want+="$(le32 "$i")05000000000000000000000000000000"$'\n'; done
    [[ "$ids"$'\n' == "$want" ]] || fail "0x46 at start: $ids"
    "$SD" insert --size 8G >/dev/null || fail "insert"
    wait_hd status unformatted
    [[ "$(hd_field detect_status)" == abnormal ]] || fail "blank card detect status $(hd_field detect_status)"
    grep -E '^(0x7001|28673) 136 01000000020000002f6465762f6d6d63626c6b3000' "$E2E_ROOT/bus.log" >/dev/null || fail "no 0x7001 online"
    # The card's LED state (14); the network module sends its own link states.
    grep -E '^(0x3e|62) 4 0e000000' "$E2E_ROOT/bus.log" && fail "LED message for a blank card"
    "$PY" "$SRC/tests/e2e/storage/format_poll.py" 60 >"$E2E_ROOT/progress.out" || fail "format: $(cat "$E2E_ROOT/progress.out")"
    echo "format_hd and get_format_status: $(tr '\n' ';' <"$E2E_ROOT/progress.out")"
    grep -q "^waiting " "$E2E_ROOT/progress.out" || fail "no waiting state seen: $(cat "$E2E_ROOT/progress.out")"
    C login >/dev/null || fail "login again"
    [[ "$(hd_field status)" == normal && "$(hd_field detect_status)" == normal && "$(hd_field rw_attr)" == rw ]] ||
        fail "after format: $(hd)"
    "$SD" remove >/dev/null
    wait_hd status offline
    wait_bus 28673 00000000020000002f6465762f6d6d63626c6b30 || fail "no 0x7001 {0, 2, ...}"
    img="$E2E_BASE/sdcard.img"
    [[ -f "$img" ]] || img="$(dirname "$ORVA_ROOT")/sdcard.img"
    fsck.fat -n "$img" >"$E2E_ROOT/fsck.log" 2>&1 || fail "fsck.fat: $(cat "$E2E_ROOT/fsck.log")"
    mkdir -p "$E2E_ROOT/out"
    for f in sys.bin sys01.bin sys01b.bin; do mcopy -n -i "$img" "::$f" "$E2E_ROOT/out/$f"; done
    "$PY" "$SRC/tests/e2e/storage/card_checker.py" "$E2E_ROOT/out" >"$E2E_ROOT/checker.log" 2>&1 ||
        fail "checker: $(cat "$E2E_ROOT/checker.log")"
    "$SD" insert >/dev/null
    wait_hd status normal
    [[ "$(hd_field total_space)" == "7.0GB" ]] || fail "total_space $(hd_field total_space)"
    wait_bus 62 0e000000 || fail "no LED 14"
    "$CLI" call storage_v2 show >"$E2E_ROOT/show.out" || fail "storage_v2 show"
    grep -q "disk status: normal" "$E2E_ROOT/show.out" && grep -q "mp4_nums:" "$E2E_ROOT/show.out" || fail "show: $(cat "$E2E_ROOT/show.out")"
    stop_card_camera
    stops() { awk '$1 == "70" && substr($3, 33, 8) == "01000000"' "$E2E_ROOT/bus.log" | wc -l; }
    for ((i = 0; i < 100; i++)); do (($(stops) >= 25)) && break; sleep 0.05; done
    ids="$(awk '$1 == "70" && substr($3, 33, 8) == "01000000" {print substr($3, 1, 32)}' "$E2E_ROOT/bus.log")"
    want=""; for i in $(seq 200 224); do want+="$(le32 "$i")050000000000000000000000"$'\n'; done
    [[ "$ids"$'\n' == "$want" ]] || fail "0x46 at stop: $ids"
    echo "cycle: start 25 x 0x46, blank card unformatted/abnormal, format, removal, fsck clean, insertion, 28 files (7.0GB), stop 25 x 0x46"
    ;;
checks)
    new_root
    listen
    start
    # A CID beginning "00" and a CSD whose digit 28 is "3", on a formatted card.
    "$SD" insert --size 8G --cid 00534453443038478012345678010200 --csd 400e00325b5900003b377f800a4030c1 >/dev/null
    wait_hd status unformatted
    C request '{"method":"do","harddisk_manage":{"format_hd":"1"}}' >/dev/null || fail "format_hd"
    wait_hd status normal 60
    "$SD" remove >/dev/null
    wait_hd status offline
    "$SD" insert --cid 00534453443038478012345678010200 --csd 400e00325b5900003b377f800a4030c1 >/dev/null
    wait_hd status normal
    [[ "$(hd_field detect_status)" == cid_illegal ]] || fail "detect status $(hd_field detect_status)"
    [[ "$(hd_field write_protect)" == 1 ]] || fail "write_protect $(hd_field write_protect)"
    wait_bus 71 db00000001000000 || fail "no 0x47 {219, 1}"
    wait_bus 71 dd00000001000000 || fail "no 0x47 {221, 1}"
    # Errors: a bad disk text, an unknown disk, pre_record 4, a 135-byte 0x7001.
    out="$(C request '{"method":"do","harddisk_manage":{"format_hd":"1a"}}' || true)"
    [[ "$out" == *-40209* ]] || fail "format_hd 1a: $out"
    out="$(C request '{"method":"do","harddisk_manage":{"get_format_status":{"disk_name":3}}}' || true)"
    [[ "$out" == *-40209* ]] || fail "disk 3: $out"
    out="$(C request '{"method":"set","plan_advance":{"plan_advance":{"pre_record":"4"}}}' || true)"
    [[ "$out" == *-40209* ]] || fail "pre_record 4: $out"
    head -c 135 /dev/zero >"$E2E_ROOT/short.bin"
    "$MSG" send 0x7001 @"$E2E_ROOT/short.bin" >/dev/null 2>&1 || true
    sleep 0.3
    [[ "$(hd_field status)" == normal ]] || fail "a 135-byte 0x7001 changed the card"
    grep -q "sd cb event params error" "$E2E_ROOT/monitor.log" || fail "short 0x7001 not refused"
    "$SD" remove >/dev/null
    wait_hd status offline
    # A 1 GiB card: the format ends "insufficient" with 0x47 {209, 1}.
    "$SD" insert --image "$E2E_BASE/small.img" --size 1G >/dev/null
    wait_hd status unformatted
    "$CLI" call hd_manage format '{"disk_id": 1}' >/dev/null || fail "hd_manage format"
    wait_hd status insufficient 30
    wait_bus 71 d100000001000000 || fail "no 0x47 {209, 1}"
    echo "checks: cid_illegal with 0x47 {219,1}, write_protect 1 with {221,1}; -40209 for 1a, disk 3, pre_record 4; a 135-byte 0x7001 ignored; 1 GiB insufficient with {209,1}"
    ;;
clock)
    new_root
    echo "#1 SMP PREEMPT Tue Dec 24 10:11:12 CST 2024" >"$ORVA_ROOT/proc/sys/kernel/version"
    # A formatted card, then the camera's clock at 1970.
    truncate -s 8G "$E2E_BASE/sdcard.img"
    "$TOOLS/orva-cardtool" "$E2E_BASE/sdcard.img" format >/dev/null 2>&1 || fail "cardtool format"
    printf 'offset_ns=%d000000000\n' $((100 - $(date +%s))) >"$ORVA_ROOT/tmp/.orva_clock"
    # The clock's own fallback at start is the firmware's date: make it older
    # than the card's, so the card's time is the newest the camera knows.
    [[ -f "$ORVA_ROOT/etc/init.d/luci_fixtime" ]] && touch -d "2024-01-01 00:00:00 UTC" "$ORVA_ROOT/etc/init.d/luci_fixtime"
    listen
    start
    "$SD" insert >/dev/null
    wait_hd status normal 30
    want=$(TZ=UTC date -d "2024-12-24 10:11:12" +%s)
    # The clock is set just after the card shows "normal".
    wait_bus 20485 0000000000000000 || fail "no 0x5005 {0, 0}"
    grep -q "SD card set time: $((want + 60))" "$E2E_ROOT/monitor.log" || fail "clock not set to $((want + 60)): $(grep 'set time\|Image time' "$E2E_ROOT/monitor.log")"
    cam="$("$PY" -c 'import sys,time; o=[int(l.split("=")[1]) for l in open(sys.argv[1]) if l.startswith("offset_ns=")][0]; print(int(time.time() + o / 1e9))' "$ORVA_ROOT/tmp/.orva_clock")"
    ((cam >= want + 60 && cam <= want + 70)) || fail "camera clock $cam, want about $((want + 60))"
    echo "clock: set from the kernel build time + 60 s ($((want + 60))), the clock file reads $cam, 0x5005 {0, 0} sent"
    ;;
console)
    new_root
    truncate -s 8G "$E2E_BASE/sdcard.img"
    "$TOOLS/orva-cardtool" "$E2E_BASE/sdcard.img" format >/dev/null 2>&1 || fail "cardtool format"
    start
    "$SD" insert >/dev/null
    wait_hd status normal 30
    t=$(TZ=UTC date -d "2024-12-24 08:00:00" +%s)
    "$CLI" call storage_v2 dbg "{\"module\":\"mem\",\"method\":\"add_events\",\"params\":\"0-2-3-$t\"}" >/dev/null ||
        fail "add_events"
    "$CLI" call storage_v2 show_file '{"file_id":1}' >"$E2E_ROOT/file.out" || fail "show_file"
    (($(grep -c "^(.*) mp4(${t:0:4}" "$E2E_ROOT/file.out") >= 1)) || fail "show_file: $(cat "$E2E_ROOT/file.out")"
    grep -q "file_id(1) event_nums(3)" "$E2E_ROOT/file.out" || fail "show_file: $(cat "$E2E_ROOT/file.out")"
    "$CLI" call storage_v2 search '{"method":"calendar","params":"2024-12"}' >"$E2E_ROOT/cal.out" || fail "calendar"
    grep -q "^ (24)$" "$E2E_ROOT/cal.out" || fail "calendar: $(cat "$E2E_ROOT/cal.out")"
    (($(grep -c "^ (" "$E2E_ROOT/cal.out") == 1)) || fail "calendar: $(cat "$E2E_ROOT/cal.out")"
    out="$("$CLI" call storage_v2 search '{"method":"det_list","params":"10-20-5-3-0"}' 2>&1 || true)"
    [[ "$out" == *"params(10-20-5-3-0) wrong!"* ]] || fail "det_list: $out"
    "$CLI" call storage_v2 show '{"param":"sys02"}' >"$E2E_ROOT/none.out" || true
    [[ ! -s "$E2E_ROOT/none.out" ]] || fail "show sys02 printed: $(cat "$E2E_ROOT/none.out")"
    "$CLI" call storage_v2 show '{"param":"memfiles"}' | grep -q "memory files" || fail "show memfiles"
    echo "console: 3 events in files 0 and 1 (show_file), calendar 2024-12 marks the 24th only, det_list refused, sys02 prints nothing"
    ;;
damage)
    new_root
    img="$E2E_BASE/sdcard.img"
    truncate -s 8G "$img"
    "$TOOLS/orva-cardtool" "$img" format >/dev/null 2>&1 || fail "cardtool format"
    "$TOOLS/orva-cardtool" "$img" fill >/dev/null 2>&1 || fail "cardtool fill"
    # flip FILE: one byte of the first event slot, copied back onto the card.
    flip() {
        mcopy -n -i "$img" "::$1" "$E2E_ROOT/$1"
        "$PY" -c 'import sys; f=open(sys.argv[1],"r+b"); f.seek(2048+36); b=f.read(1); f.seek(2048+36); f.write(bytes([b[0]^0xff]))' "$E2E_ROOT/$1"
        mcopy -o -n -i "$img" "$E2E_ROOT/$1" "::$1"
    }
    flip sys01.bin
    listen
    start
    "$SD" insert >/dev/null
    wait_hd status normal 30
    "$SD" remove >/dev/null
    wait_hd status offline
    mcopy -n -i "$img" ::sys01.bin "$E2E_ROOT/main.bin"
    mcopy -n -i "$img" ::sys01b.bin "$E2E_ROOT/backup.bin"
    cmp -s "$E2E_ROOT/main.bin" "$E2E_ROOT/backup.bin" || fail "the main index was not repaired from the backup"
    flip sys01.bin
    flip sys01b.bin
    "$SD" insert >/dev/null
    wait_hd status unformatted 30
    wait_bus 71 cd00000001000000 || fail "no 0x47 {205, 1}"
    echo "damage: a slot bad in the main index only is repaired and the card added; bad in both: unformatted, 0x47 {205, 1}"
    ;;
strace)
    new_root
    start
    strace -f -qq -e trace=execve -o "$E2E_ROOT/strace.out" -p "$CAMERA_PID" &
    PIDS+=($!)
    sleep 0.5
    "$SD" insert --size 8G >/dev/null
    wait_hd status unformatted
    "$CLI" call hd_manage format '{"disk_id": 1}' >/dev/null || fail "hd_manage format"
    wait_hd status normal 60
    "$SD" remove >/dev/null
    wait_hd status offline
    sleep 0.3
    progs="$(grep -oE 'execve\("[^"]+"' "$E2E_ROOT/strace.out" | sed 's/execve("//; s/"$//' | xargs -rn1 basename | sort | uniq -c)"
    echo "execve during add, format and removal:"; echo "$progs"
    others="$(grep -oE 'execve\("[^"]+"' "$E2E_ROOT/strace.out" | sed 's/execve("//; s/"$//' | xargs -rn1 basename | grep -vxE 'fusefat|fusermount' || true)"
    [[ -z "$others" ]] || fail "other programs run: $others"
    grep -q fusefat <<<"$progs" && grep -q fusermount <<<"$progs" || fail "no fusefat/fusermount seen: $progs"
    ;;
boot)
    # A card in the slot before the start, then a power cut and a new start.
    new_root
    truncate -s 8G "$E2E_BASE/sdcard.img"
    "$TOOLS/orva-cardtool" "$E2E_BASE/sdcard.img" format >/dev/null 2>&1 || fail "cardtool format"
    "$SD" insert >/dev/null
    listen
    start
    wait_hd status normal 30
    (($(awk '$1 == "28673" && $2 == 136 && index($3, "0100000002000000") == 1' "$E2E_ROOT/bus.log" | wc -l) == 1)) ||
        fail "not one 0x7001 online at start"
    kill -KILL "$CARD_UNSHARE_PID"
    wait "$CARD_UNSHARE_PID" 2>/dev/null || true
    CARD_UNSHARE_PID=""
    for ((i = 0; i < 60; i++)); do pgrep -x fusefat >/dev/null || break; sleep 0.05; done
    ! pgrep -x fusefat >/dev/null || fail "fusefat outlived the power cut"
    start
    wait_hd status normal 30
    stop_card_camera
    fsck.fat -n "$E2E_BASE/sdcard.img" >"$E2E_ROOT/fsck.log" 2>&1 || fail "fsck.fat after a clean stop: $(cat "$E2E_ROOT/fsck.log")"
    echo "boot: one 0x7001 at start with the card in, added; after a power cut added again; clean after the stop"
    ;;
*) fail "unknown case $1" ;;
esac
