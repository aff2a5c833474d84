#!/usr/bin/env bash
# HTTP streaming benchmark: the cost of each extra encrypted main-stream
# preview session of the camera's HTTP streaming server.
#
#   ORVA_BUILD_DIR=build bench/http_stream/http_stream_bench.sh [MEASURE_SECONDS=20] [REPEATS=2]
#   (HTTP_BENCH_COUNTS="4 10" chooses the points)
#
# Needs root (it runs itself in a network namespace of its own), the build's
# orva-http-bench (the camera with the stream limits answering yes, so more
# than four previews can run) and orva-monitor. One holding session plays
# for the whole run, so the encoders and buffers stay as busy between points
# as during them. Then, REPEATS times, 0 and each count of sessions above
# it, each for MEASURE_SECONDS after a warm-up; per extra session = (CPU or
# RSS with them - with none, same round) / sessions, RSS from the first
# round. Every session logs in, asks for the HD preview and reads every part
# (its first ones deciphered: the key frame is looked for). The CPU figure
# is the transmit thread "rtsp", which packs, encrypts and sends for every
# session (the whole process, shown too, carries the encoders' noise). Also
# the time from the preview request to the first part of the key frame and
# to its last part. Not a test: it prints the figures, the load and which
# figures are below the noise.
set -euo pipefail
if [[ "${ORVA_BENCH_IN_NS:-}" != 1 ]]; then
    exec env ORVA_BENCH_IN_NS=1 unshare -n bash "$0" "$@"
fi
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "${ORVA_BUILD_DIR:?set ORVA_BUILD_DIR to the build folder}" && pwd)"
MEASURE="${1:-20}"
REPEATS="${2:-2}"
read -r -a COUNTS <<<"${HTTP_BENCH_COUNTS:-4 10}"
WARMUP=4
PY=/usr/bin/python3
HERE="$SRC/bench/http_stream"
ip link set lo up

. "$SRC/bench/common/bench_camera.sh"

bench_root http
read -r W H KBPS < <("$PY" - "$ORVA_ROOT" <<'PYEOF'
import json, sys
v = json.load(open(sys.argv[1] + "/etc/default/video/video.json"))["main"]
w, h = v["resolution"].split("*")
print(w, h, v["bitrate"])
PYEOF
)
bench_start_camera "$BUILD/bench/http_stream/orva-http-bench"
PORT=8800
POINTS="$WORK/points.jsonl"
: >"$POINTS"

"$PY" "$HERE/sessions.py" --hold "$PORT" >"$WORK/hold.log" 2>&1 &
PIDS+=($!)
for ((i = 0; i < 100; i++)); do
    grep -q holding "$WORK/hold.log" && break
    sleep 0.1
done
grep -q holding "$WORK/hold.log" || { echo "the holding session did not start" >&2; cat "$WORK/hold.log" >&2; exit 1; }
bench_wait_rss_stable "$CAM_PID"

echo "HTTP streaming benchmark: encrypted main preview ${W}x${H} ${KBPS} kbit/s, ${MEASURE} s per point," \
    "${REPEATS} rounds, sessions ${COUNTS[*]} above one holding session; $(nproc) CPUs"
echo "load at the start: $(uptime)"
for ((rep = 1; rep <= REPEATS; rep++)); do
    for n in 0 "${COUNTS[@]}"; do
        line=$("$PY" "$HERE/sessions.py" "$PORT" "$CAM_PID" "$n" "$WARMUP" "$MEASURE" 2>>"$WORK/sessions.err")
        printf '{"server":"camera","mode":"preview","rep":%d,"n":%d,%s\n' "$rep" "$n" "${line#\{}" >>"$POINTS"
    done
done
echo "load at the end: $(uptime)"
echo "CPU: the camera's transmit thread (percent of one core)"
"$PY" "$SRC/bench/common/bench_report.py" "$POINTS" --cpu camera=tx_cpu_percent --clients sessions
echo "the same with the camera's whole process:"
"$PY" "$SRC/bench/common/bench_report.py" "$POINTS" --cpu camera=cpu_percent --clients sessions | cut -c1-110
if [[ -s "$WORK/sessions.err" ]]; then
    echo "session errors:"
    sort "$WORK/sessions.err" | uniq -c | head
fi
