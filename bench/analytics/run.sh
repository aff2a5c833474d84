#!/usr/bin/env bash
# Records one scripted scene from the simulated sensor and times the
# camera's pixel nodes and OpenCV's subtractors on it, side by side.
# usage: bench/analytics/run.sh [BUILD_DIR] [FRAMES]   (build, 150)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common/scene_run.sh" analytics 150 "$@"
"$build/bench/analytics/analytics_bench" run "$tmp/scene.y4m" >"$tmp/ours.txt"
/usr/bin/python3 "$here/opencv_bench.py" "$tmp/scene.y4m" >"$tmp/cv.txt"
echo "$frames frames of 640x360, one thread; CPU microseconds per frame (share of foreground pixels; for md the share of frames with motion in the region)"
printf '%-10s %-16s %-16s %-16s %-16s %-16s\n' size gmm fg_diff2 md mog2 bgsegm_mog
for size in 640x360 320x180 160x90; do
    cell() { awk -v n="$1" -v s="$size" '$1 == n && $2 == s { printf "%s (%s)", $3, $4 }' "$2"; }
    printf '%-10s %-16s %-16s %-16s %-16s %-16s\n' "$size" "$(cell gmm "$tmp/ours.txt")" "$(cell fg_diff2 "$tmp/ours.txt")" \
        "$(cell md "$tmp/ours.txt")" \
        "$(cell mog2 "$tmp/cv.txt")" "$(cell bgsegm_mog "$tmp/cv.txt")"
done
echo "whole motion pipeline (frame difference + motion decision) against resize + MOG2 + connected components:"
printf '%-10s %-18s %-18s %s\n' size md pipeline ratio
for size in 160x90 320x180 640x360; do
    a=$(awk -v s="$size" '$1 == "md" && $2 == s { print $3 }' "$tmp/ours.txt")
    b=$(awk -v s="$size" '$1 == "pipeline" && $2 == s { print $3 }' "$tmp/cv.txt")
    printf '%-10s %-18s %-18s %s\n' "$size" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"
done
grep -h unavailable "$tmp/cv.txt" || true
