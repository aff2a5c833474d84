#!/usr/bin/env bash
# Card store figures, side by side with dosfstools:
#  1. format of a sparse 128 GiB image: our FAT32 writer alone and the whole
#     card format (writer, mount, index files, header, checks) against
#     `mkfs.fat -F 32 -s 64 -R 64`: time, bytes written, bytes allocated;
#  2. a card-full index (`fill` on a 64 GiB image): the card-add checks and
#     index build through the fusefat mount against `fsck.fat -n` on the same
#     image: time and peak memory.
# usage: bench_card.sh [BUILD_DIR]   (runs itself in a private mount namespace)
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
/usr/bin/time -f '%e s, peak %M KiB' -o "$work/t1" "$build/tools/orva-cardtool" "$img" check 2> /dev/null
/usr/bin/time -f '%e s, peak %M KiB' -o "$work/t2" fsck.fat -n "$img" > "$work/fsck" 2>&1 || true
printf '%-34s %s\n' "orva-cardtool check (via fusefat)" "$(cat "$work/t1")"
printf '%-34s %s   (%s)\n' "fsck.fat -n" "$(cat "$work/t2")" "$(tail -1 "$work/fsck")"
