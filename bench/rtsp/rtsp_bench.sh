#!/usr/bin/env bash
# RTSP benchmark: the cost of each extra TCP-interleaved reader of the main
# stream, the camera against gst-rtsp-server, side by side in one run.
#
#   ORVA_BUILD_DIR=build bench/rtsp/rtsp_bench.sh [MEASURE_SECONDS=30]
#
# Needs root (it runs itself in a network namespace of its own) and the
# build's orva-rtsp-bench (the camera with room for 64 sessions and no stream
# limits) and orva-monitor. For each server: one reader as the baseline (so
# the encoder cancels out), then 1, 10 and 50 readers more, each for
# MEASURE_SECONDS after a short warm-up; per extra reader = (CPU or RSS with
# them - baseline) / extra, CPU in percent of one core. "serve" is the
# camera's transmit thread alone (all its client work, no encoder). Also the
# time from PLAY to the first key-frame packet at the clients (median/max).
# Not a test: it prints the figures.
set -euo pipefail
if [[ "${ORVA_BENCH_IN_NS:-}" != 1 ]]; then
    exec env ORVA_BENCH_IN_NS=1 unshare -n bash "$0" "$@"
fi
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "${ORVA_BUILD_DIR:?set ORVA_BUILD_DIR to the build folder}" && pwd)"
MEASURE="${1:-30}"
WARMUP=4
PY=/usr/bin/python3
HERE="$SRC/bench/rtsp"
EXTRA=(1 10 50)
ip link set lo up

. "$SRC/bench/common/bench_camera.sh"

# The camera, main stream at its defaults (read back for the reference).
bench_root rtsp
# The readers are ordinary viewers: the third account (its password
# enciphered with this root's own ONVIF key) at an address of the camera's
# own (127.0.0.1 is the device's own SRTP push client).
CAM_IP=10.99.0.1
VIEWER=viewer01
VIEWER_PASS=Bench-Pass-2024
ip addr add "$CAM_IP/32" dev lo
ct=$(printf '%s' "$VIEWER_PASS" | openssl pkeyutl -encrypt -pubin -inkey "$ORVA_ROOT/www/cert/onvif/public_key.pem" \
    -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
"$PY" - "$ORVA_ROOT" "$VIEWER" "$ct" <<'EOF'
import json, sys, urllib.parse
root, user, ct = sys.argv[1:4]
p = root + "/etc/default/user_management/user_management.json"
d = json.load(open(p))
# Texts of the default files are URL-encoded.
d["third_account"].update({"username": user, "ciphertext": urllib.parse.quote(ct, safe=""), "enabled": "on"})
json.dump(d, open(p, "w"), indent=4)
EOF
read -r W H KBPS < <("$PY" - "$ORVA_ROOT" <<'EOF'
import json, sys
v = json.load(open(sys.argv[1] + "/etc/default/video/video.json"))["main"]
w, h = v["resolution"].split("*")
print(w, h, v["bitrate"])
EOF
)
FPS=15
bench_start_camera "$BUILD/bench/rtsp/orva-rtsp-bench"

"$PY" "$HERE/gst_server.py" 8554 "$W" "$H" "$FPS" "$KBPS" >"$WORK/gst.log" 2>&1 &
GST_PID=$!
PIDS+=($GST_PID)
for ((i = 0; i < 100; i++)); do
    grep -q ready "$WORK/gst.log" && break
    sleep 0.1
done

# run URL PID READERS THREADS: the JSON line of readers.py for that many
# readers.
run() {
    "$PY" "$HERE/readers.py" "$1" "$3" "$WARMUP" "$MEASURE" "$2" "$4" 2>>"$WORK/readers.err"
}
field() {
    "$PY" -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"
}

declare -A RES
for srv in camera gst; do
    if [[ $srv == camera ]]; then
        url="rtsp://$VIEWER:$VIEWER_PASS@$CAM_IP:554/stream1"
        pid=$CAM_PID
        # The transmit thread serves every client (sockets and sending).
        threads='^rtsp$'
    else
        url=rtsp://127.0.0.1:8554/stream1
        pid=$GST_PID
        # It writes to its TCP clients from the streaming thread that also
        # encodes: only the process total tells the serving cost.
        threads=''
    fi
    # Let the encoder settle with a first reader, then the baseline.
    run "$url" "$pid" 1 "$threads" >/dev/null
    RES[$srv,0]=$(run "$url" "$pid" 1 "$threads")
    for n in "${EXTRA[@]}"; do
        RES[$srv,$n]=$(run "$url" "$pid" $((n + 1)) "$threads")
    done
done

echo "RTSP benchmark: main stream ${W}x${H} ${FPS} fps ${KBPS} kbit/s, TCP interleaved, ${MEASURE} s per point"
printf '%-7s %5s %7s %7s %8s %9s %12s %13s %9s %14s\n' server extra readers "cpu%" "serve%" rss_MiB \
    "cpu%/reader" "serve%/reader" "KiB/reader" "kbit/s key_ms"
for srv in camera gst; do
    base=${RES[$srv,0]}
    bcpu=$(field "$base" cpu_percent)
    bserve=$(field "$base" serve_percent)
    brss=$(field "$base" rss_kb)
    for n in 0 "${EXTRA[@]}"; do
        r=${RES[$srv,$n]}
        cpu=$(field "$r" cpu_percent)
        serve=$(field "$r" serve_percent)
        rss=$(field "$r" rss_kb)
        per() { awk -v a="$1" -v b="$2" -v n="$n" -v f="$3" 'BEGIN { printf f, (a - b) / n }'; }
        if [[ $n == 0 ]]; then
            per_cpu=- per_serve=- per_rss=-
        else
            per_cpu=$(per "$cpu" "$bcpu" %.3f)
            per_serve=$(per "$serve" "$bserve" %.4f)
            per_rss=$(per "$rss" "$brss" %.1f)
        fi
        if [[ $srv == gst ]]; then
            serve=- per_serve=-
        fi
        printf '%-7s %5s %7s %7s %8s %9s %12s %13s %9s %14s\n' "$srv" "$n" "$(field "$r" readers)/$(field "$r" alive)" \
            "$cpu" "$serve" "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" "$per_cpu" "$per_serve" "$per_rss" \
            "$(field "$r" kbit_s) $(field "$r" key_ms_median)/$(field "$r" key_ms_max)"
    done
done
if [[ -s "$WORK/readers.err" ]]; then
    echo "reader errors:"
    sort "$WORK/readers.err" | uniq -c | head
fi
