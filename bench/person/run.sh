#!/usr/bin/env bash
# Records the walking-figure scene from the simulated sensor and times the
# person detector and OpenCV's HOG people detector on it, side by side.
# usage: bench/person/run.sh [BUILD_DIR] [FRAMES]   (build, 90)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common/scene_run.sh" person 90 "$@"
"$build/bench/person/person_bench" run "$tmp/scene.y4m" >"$tmp/ours.txt"
/usr/bin/python3 "$here/hog_bench.py" "$tmp/scene.y4m" >"$tmp/hog.txt"
echo "$frames frames of 640x360, one thread; CPU milliseconds per frame; frames with a hit on the figure / frames it is in view"
printf '%-44s %-10s %-10s %s\n' case size ms/frame hits
row() { awk -v n="$1" -v l="$2" '$1 == n { printf "%-44s %-10s %-10s %s\n", l, $2, $3, $4 }' "$3"; }
row pyramid "channel pyramid (all scales)" "$tmp/ours.txt"
row detect_node "ours: node window halved, split scan" "$tmp/ours.txt"
row detect_objects "ours: node object windows, split scan" "$tmp/ours.txt"
row detect_full "ours: whole frame" "$tmp/ours.txt"
row detect_node_ir "ours, infrared: node window halved, split" "$tmp/ours.txt"
row detect_full_ir "ours, infrared: whole frame" "$tmp/ours.txt"
row hog "OpenCV HOG people detector" "$tmp/hog.txt"
