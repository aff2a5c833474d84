#!/usr/bin/env bash
# HTTP streaming benchmark: the cost of each extra encrypted main-stream
# preview session of the camera's HTTP streaming server.
#
#   ORVA_BUILD_DIR=build bench/http_stream/http_stream_bench.sh [MEASURE_SECONDS=20]
#
# Needs root (it runs itself in a network namespace of its own), the build's
# orva-http-bench (the camera with the stream limits answering yes, so more
# than four previews can run) and orva-monitor. One session is the baseline
# (so capture and encoding cancel out), then 1 and 4 sessions more, each for
# MEASURE_SECONDS after a warm-up; per extra session = (CPU or RSS with them
# - baseline) / extra. Every session logs in, asks for the HD preview and
# reads every part (one deciphered per session as a check). The whole
# process's CPU carries the encoders' noise; the transmit thread ("rtsp"),
# which packs, encrypts and sends for every session, is shown apart. Not a
# test: it prints the figures.
set -euo pipefail
if [[ "${ORVA_BENCH_IN_NS:-}" != 1 ]]; then
    exec env ORVA_BENCH_IN_NS=1 unshare -n bash "$0" "$@"
fi
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "${ORVA_BUILD_DIR:?set ORVA_BUILD_DIR to the build folder}" && pwd)"
MEASURE="${1:-20}"
WARMUP=4
PY=/usr/bin/python3
HERE="$SRC/bench/http_stream"
EXTRA=(1 4)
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

run() { "$PY" "$HERE/sessions.py" "$PORT" "$CAM_PID" "$1" "$WARMUP" "$MEASURE" 2>>"$WORK/sessions.err"; }
field() { "$PY" -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

run 1 >/dev/null   # encoder and buffers settle
declare -A RES
RES[0]=$(run 1)
for n in "${EXTRA[@]}"; do
    RES[$n]=$(run $((n + 1)))
done

echo "HTTP streaming benchmark: encrypted main preview ${W}x${H} ${KBPS} kbit/s, ${MEASURE} s per point"
printf '%7s %9s %8s %8s %10s %14s %17s %16s %9s\n' extra sessions "cpu%" "tx_cpu%" rss_MiB "cpu%/session" \
    "tx_cpu%/session" "KiB rss/session" kbit/s
bcpu=$(field "${RES[0]}" cpu_percent)
btx=$(field "${RES[0]}" tx_cpu_percent)
brss=$(field "${RES[0]}" rss_kb)
for n in 0 "${EXTRA[@]}"; do
    r=${RES[$n]}
    cpu=$(field "$r" cpu_percent)
    tx=$(field "$r" tx_cpu_percent)
    rss=$(field "$r" rss_kb)
    if [[ $n == 0 ]]; then
        per_cpu=-
        per_tx=-
        per_rss=-
    else
        per_cpu=$(awk -v a="$cpu" -v b="$bcpu" -v n="$n" 'BEGIN { printf "%.3f", (a - b) / n }')
        per_tx=$(awk -v a="$tx" -v b="$btx" -v n="$n" 'BEGIN { printf "%.3f", (a - b) / n }')
        per_rss=$(awk -v a="$rss" -v b="$brss" -v n="$n" 'BEGIN { printf "%.1f", (a - b) / n }')
    fi
    printf '%7s %9s %8s %8s %10s %14s %17s %16s %9s\n' "$n" "$(field "$r" sessions)/$(field "$r" alive)" "$cpu" "$tx" \
        "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" "$per_cpu" "$per_tx" "$per_rss" "$(field "$r" kbit_s)"
done
if [[ -s "$WORK/sessions.err" ]]; then
    echo "session errors:"
    sort "$WORK/sessions.err" | uniq -c | head
fi
