#!/usr/bin/env bash
# Records the walking-figure scene from the simulated sensor and times the
# person detector's channel pyramid on it.
# usage: bench/person/run.sh [BUILD_DIR] [FRAMES]   (build, 60)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
frames="${2:-60}"
tmp="$(mktemp -d /tmp/orva-bench-person-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
"$build/bench/analytics/analytics_bench" record "$tmp/scene.y4m" "$frames"
"$build/bench/person/person_bench" run "$tmp/scene.y4m" >"$tmp/ours.txt"
echo "$frames frames of 640x360, one thread; CPU milliseconds per frame"
printf '%-22s %-12s %s\n' case ms/frame scales
awk '$1 == "pyramid" { printf "%-22s %-12s %s\n", "channel pyramid", $3, $4 }' "$tmp/ours.txt"
