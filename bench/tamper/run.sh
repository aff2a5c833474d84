#!/usr/bin/env bash
# Records the scripted street scene from the simulated sensor and times the
# tamper node on it and on a covered lens.
# usage: bench/tamper/run.sh [BUILD_DIR] [FRAMES]   (build, 150)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common/scene_run.sh" tamper-run 150 "$@"
# Under an IPC namespace of its own: the throw-away root's shared segments
# go with it.
"$here/../../tests/ipcbox.sh" "$build/bench/tamper/tamper_bench" run "$tmp/scene.y4m" >"$tmp/ours.txt"
echo "$frames scene frames of 640x360 (then 150 of a grey card), analysed at 160x90, one thread"
printf '%-10s %-8s %-14s %-12s %-12s %s\n' phase size "us/eval mean" "us/eval max" evaluations "with tamper"
awk '{ printf "%-10s %-8s %-14s %-12s %-12s %s\n", $1, $2, $3, $4, $5, $6 }' "$tmp/ours.txt"
