#!/usr/bin/env bash
# Card store figures, side by side with dosfstools:
#  1. format of a sparse 128 GiB image: our FAT32 writer alone and the whole
#     card format (writer, mount, index files, header, checks) against
#     `mkfs.fat -F 32 -s 64 -R 64`: time, bytes written, bytes allocated;
#  2. a card-full index (`fill` on a 64 GiB image): the card-add checks and
#     index build through the fusefat mount against `fsck.fat -n` on the same
#     image, alternating, BENCH_CARD_PAIRS (5) pairs: time and peak memory;
#     after each pair the camera's card insertion (`orva-cardtool add`: the
#     disk manager's add, whose index build is the same checks, then removal).
# usage: bench_card.sh [BUILD_DIR]   (runs itself in a private mount namespace)
# BENCH_CARD_IMAGE=FILE skips the formats and the fill (about five minutes for
# 64 GiB) and runs the checks on a copy of FILE, a card image made earlier by
# `orva-cardtool FILE format` and `orva-cardtool FILE fill`.
set -euo pipefail
build="${1:-${ORVA_BUILD_DIR:-$(dirname "$0")/../../build}}"
build="$(cd "$build" && pwd)"
if [[ -z "${BENCH_CARD_NS:-}" ]]; then
    exec env BENCH_CARD_NS=1 unshare -m -p -f --kill-child --mount-proc bash "$0" "$build"
fi
work="$(mktemp -d /tmp/orva-bench-card-XXXXXX)"
trap 'rm -rf "$work"' EXIT
img="$work/card.img"
alloc() { echo $(( $(stat -c %b "$1") * 512 )); }
# wchar of a command: its bytes written, read from the shell that reaped it.
measure() {   # LABEL CMD...
    local label="$1"; shift
    bash -c '"$@" > /dev/null 2>&1; grep wchar /proc/$$/io' _ "$@" > "$work/io" &
    local t0=$EPOCHREALTIME
    wait $!
    local t1=$EPOCHREALTIME
    printf '%-34s %8.3f s %14s bytes written\n' "$label" "$(echo "$t1 - $t0" | bc)" "$(awk '{print $2}' "$work/io")"
}

if [[ -n "${BENCH_CARD_IMAGE:-}" ]]; then
    echo "== card-full index, copy of $BENCH_CARD_IMAGE"
    cp --sparse=always "$BENCH_CARD_IMAGE" "$img"
else
    echo "== format, sparse 128 GiB image"
    for run in writer card mkfs; do
        rm -f "$img"; truncate -s 128G "$img"
        case $run in
        writer) measure "orva FAT32 writer" "$build/bench/storage/bench_card_format" "$img" ;;
        card)   measure "orva-cardtool format (whole)" "$build/tools/orva-cardtool" "$img" format ;;
        mkfs)   measure "mkfs.fat -F 32 -s 64 -R 64" mkfs.fat -F 32 -s 64 -R 64 "$img" ;;
        esac
        printf '%-34s %23s bytes allocated\n' "" "$(alloc "$img")"
        fsck.fat -n "$img" > "$work/fsck" 2>&1 && printf '%-34s fsck.fat -n: %s\n' "" "$(tail -1 "$work/fsck")"
    done

    echo "== card-full index, 64 GiB image"
    rm -f "$img"; truncate -s 64G "$img"
    "$build/tools/orva-cardtool" "$img" format > /dev/null 2>&1
    t0=$EPOCHREALTIME
    "$build/tools/orva-cardtool" "$img" fill 2> /dev/null
    printf 'fill took %.1f s\n' "$(echo "$EPOCHREALTIME - $t0" | bc)"
fi
# The two checks alternate, five pairs, on the same image; each line is one
# run, the summary the median of each side.
PAIRS="${BENCH_CARD_PAIRS:-5}"
echo "load at the start: $(uptime)"
: > "$work/ours"; : > "$work/theirs"; : > "$work/add"
for ((i = 1; i <= PAIRS; i++)); do
    /usr/bin/time -f '%e %U %S %M' -o "$work/t1" "$build/tools/orva-cardtool" "$img" check > "$work/check" 2> /dev/null
    grep -q "check ok" "$work/check" || { echo "orva-cardtool check failed" >&2; cat "$work/check" >&2; exit 1; }
    /usr/bin/time -f '%e %U %S %M' -o "$work/t2" fsck.fat -n "$img" > "$work/fsck" 2>&1 || true
    cat "$work/t1" >> "$work/ours"; cat "$work/t2" >> "$work/theirs"
    read -r e1 u1 s1 m1 < "$work/t1"; read -r e2 u2 s2 m2 < "$work/t2"
    printf 'pair %d  %-30s %6s s wall %6s s CPU %7s KiB   %-12s %6s s wall %6s s CPU %7s KiB\n' "$i" \
        "orva-cardtool check (fusefat)" "$e1" "$(echo "$u1 + $s1" | bc)" "$m1" "fsck.fat -n" "$e2" "$(echo "$u2 + $s2" | bc)" "$m2"
    /usr/bin/time -f '%e %U %S %M' -o "$work/t3" "$build/tools/orva-cardtool" "$img" add > "$work/addout" 2> /dev/null
    grep -q "add ok" "$work/addout" || { echo "orva-cardtool add failed" >&2; cat "$work/addout" >&2; exit 1; }
    cat "$work/t3" >> "$work/add"
    read -r e3 u3 s3 m3 < "$work/t3"
    printf '        %-30s %6s s wall %6s s CPU %7s KiB\n' "orva-cardtool add (insertion)" "$e3" "$(echo "$u3 + $s3" | bc)" "$m3"
done
median() { awk '{ print $1 }' "$1" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
printf 'median wall: orva-cardtool check %s s, fsck.fat -n %s s   (%s)\n' "$(median "$work/ours")" \
    "$(median "$work/theirs")" "$(tail -1 "$work/fsck")"
printf 'median wall: orva-cardtool add (card insertion) %s s   (%s)\n' "$(median "$work/add")" "$(cat "$work/addout")"
echo "load at the end: $(uptime)"
