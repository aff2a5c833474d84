#!/usr/bin/env bash
# Older-layout card figures, side by side: adding a full generated card
# (120 data files x 256 entries, both index copies checked, file records and
# blocks rebuilt) through the fusefat mount against `fsck.fat -n` on the
# same image; a disk-wide reverse search of one day with paging.
# usage: bench_oldcard.sh [BUILD_DIR]   (runs itself in a private mount namespace)
set -euo pipefail
build="${1:-${ORVA_BUILD_DIR:-$(dirname "$0")/../../build}}"
build="$(cd "$build" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ -z "${BENCH_OLDCARD_NS:-}" ]]; then
    exec env BENCH_OLDCARD_NS=1 unshare -m -p -f --kill-child --mount-proc bash "$0" "$build"
fi
work="$(mktemp -d /tmp/orva-bench-oldcard-XXXXXX)"
trap 'rm -rf "$work"' EXIT
start=1797724800   # 2026-12-20 00:00 UTC
# 120 files of 1 MiB with 256 slots each, every slot written, one event a
# minute from midnight (21 days).
/usr/bin/python3 "$src/tests/oldcard/oldcard.py" gen "$work/card" --files 120 --used-files 120 \
    --file-size 1048576 --min-event-size 4096 --events 30720 --event-secs 60 --start "$start" >/dev/null
/usr/bin/python3 "$src/tests/oldcard/oldcard.py" image "$work/card" "$work/card.img" $((256 << 20))
t0=$EPOCHREALTIME
fsck.fat -n "$work/card.img" >/dev/null 2>&1 || true
t1=$EPOCHREALTIME
printf 'fsck.fat -n on the same image: %.1f ms\n' "$(echo "($t1 - $t0) * 1000" | bc)"
"$build/bench/storage/bench_oldcard" "$work/card.img" "$((start + 3 * 86400))"
