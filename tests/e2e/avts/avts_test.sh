#!/usr/bin/env bash
# The live stream buffers of the real camera: they fill once the camera has
# started, and a change of the minor stream reaches the running encoder.
source "$(dirname "$0")/../lib.sh"
CAM="$BUILD/core/orva"
CLI="$TOOLS/orva-cli"
ip link set lo up 2>/dev/null || true

start_camera() {
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
}

# blocks N: the GOP block lines of buffer N.
blocks() {
    "$CLI" call avdm show_stream "{\"stream_type\":\"$1\"}" | grep -E '^\([0-9]+\) units' || true
}

# newest_kb N: size in KB of the newest complete block (the second line).
newest_kb() {
    blocks "$1" | sed -n 2p | sed -E 's/.*size\(([0-9]+)KB\).*/\1/'
}

# block_start N LINE: the start time of buffer N's block on line LINE (1 the
# block being filled, 2 the newest complete one).
block_start() {
    blocks "$1" | sed -n "$2p" | sed -nE 's/.*time\(([0-9]+)->.*/\1/p'
}

# wait_gop_after N SECS: waits until buffer N's newest complete block is one
# that began after the block being filled now, that is a whole GOP encoded
# after this call. The encoder's pace decides how long that takes (2 s at
# the shipped 15 frames a second, several times that on a loaded machine);
# SECS bounds it, and a failure names the blocks last seen.
wait_gop_after() {
    local cur s t0=$SECONDS
    cur="$(block_start "$1" 1)"
    while ((SECONDS - t0 < $2)); do
        s="$(block_start "$1" 2)"
        [[ -n "$s" && ( -z "$cur" || "$s" -gt "$cur" ) ]] && return 0
        sleep 0.2
    done
    fail "no GOP of buffer $1 begun after ${cur:-?} within $2 s; last: $(blocks "$1" | head -3)"
}

# load NAME JSON: config.load of a video folder holding minor.json; STATUS, ERR.
load_minor() {
    local dir="$ORVA_ROOT/tmp/$1/video"
    mkdir -p "$dir"
    printf '%s\n' "$2" >"$dir/minor.json"
    STATUS=0
    "$CLI" call ds config.load "/tmp/$1/video" >"$E2E_ROOT/load.out" 2>"$E2E_ROOT/load.err" || STATUS=$?
    ERR=$(cat "$E2E_ROOT/load.err")
}

# load_file NAME FILE JSON: as load_minor, for any file of the folder.
load_file() {
    local dir="$ORVA_ROOT/tmp/$1/video"
    mkdir -p "$dir"
    printf '%s\n' "$3" >"$dir/$2.json"
    STATUS=0
    "$CLI" call ds config.load "/tmp/$1/video" >"$E2E_ROOT/load.out" 2>"$E2E_ROOT/load.err" || STATUS=$?
    ERR=$(cat "$E2E_ROOT/load.err")
}

case "$1" in
buffers)
    new_root
    start_camera
    sleep 5
    for n in 0 1 3; do
        c=$(blocks $n | wc -l)
        ((c >= 2)) || fail "buffer $n holds $c blocks: $(blocks $n)"
    done
    # Every video block starts a GOP of the configured 15 frames a second
    # and 2 s: complete ones hold 30 units.
    blocks 0 | sed -n 2p | grep -q 'units(30)' || fail "main block: $(blocks 0 | sed -n 2p)"
    first=$(blocks 0 | head -1)
    sleep 3
    [[ "$(blocks 0 | head -1)" != "$first" ]] || fail "main buffer does not move"
    grep -q '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log" || fail "no ORVA_START_DONE"
    ;;
reconfig)
    new_root
    start_camera
    sleep 5
    before=$(newest_kb 1)
    [[ -n "$before" ]] || fail "no minor blocks"
    # A bit rate the capability does not offer is refused with its code.
    load_minor refused '{"minor":{"bitrate":"1000"}}'
    [[ "$STATUS" == 1 ]] || fail "refused status $STATUS"
    grep -q '^error_code: -61906$' <<<"$ERR" || fail "no -61906 in '$ERR'"
    load_minor refused2 '{"minor":{"resolution":"1920*1080"}}'
    grep -q '^error_code: -61902$' <<<"$ERR" || fail "no -61902 in '$ERR'"
    # A quarter of the picture at half the bit rate: the GOPs shrink.
    load_minor accepted '{"minor":{"resolution":"320*180","bitrate_type":"cbr","bitrate":"64"}}'
    [[ "$STATUS" == 0 ]] || fail "accepted status $STATUS: $ERR"
    # The second GOP after the change: the first may have begun under the
    # old settings' rate control.
    wait_gop_after 1 60
    wait_gop_after 1 60
    after=$(newest_kb 1)
    ((after * 2 < before)) || fail "minor GOP of ${after} KB after the change, ${before} KB before"
    grep -q '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log" || fail "no ORVA_START_DONE"
    ;;
reconfig_h265)
    # The main stream set to H.265: a bit-rate change reaches the running
    # encoder (for H.264 main the reload resets the bit rate to its default).
    new_root
    start_camera
    load_file h265 main '{"main":{"encode_type":"H265","bitrate_type":"cbr","bitrate":"4096"}}'
    [[ "$STATUS" == 0 ]] || fail "H.265 main refused: $ERR"
    # Whole GOPs of each setting, however long the encoder takes for them
    # (a loaded machine's H.265 GOPs spanned 7 to 12 s).
    wait_gop_after 0 60
    wait_gop_after 0 60
    before=$(newest_kb 0)
    [[ -n "$before" ]] || fail "no main blocks"
    load_file low main '{"main":{"bitrate":"256"}}'
    [[ "$STATUS" == 0 ]] || fail "bit rate refused: $ERR"
    wait_gop_after 0 60
    wait_gop_after 0 60
    after=$(newest_kb 0)
    ((after * 4 < before)) || fail "main GOP of ${after} KB after 4096 -> 256 kbit/s, ${before} KB before"
    "$CLI" call ds config.print /video/main | grep -q '"encode_type".*"H265"' || fail "main is not H.265"
    echo "main H.265 GOP ${before} KB at 4096 kbit/s, ${after} KB at 256 kbit/s"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
echo PASS
