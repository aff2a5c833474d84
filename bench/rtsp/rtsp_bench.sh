#!/usr/bin/env bash
# RTSP benchmark: the cost of each extra TCP-interleaved reader of the main
# stream, the camera against gst-rtsp-server and against the floor, side by
# side in one run.
#
#   ORVA_BUILD_DIR=build bench/rtsp/rtsp_bench.sh [MEASURE_SECONDS=20] [REPEATS=2]
#   (RTSP_BENCH_COUNTS="50 200" and RTSP_BENCH_MODES="video audio" choose the
#   points, RTSP_BENCH_JOINS=5 the single joins; RTSP_BENCH_KEEP=FILE.jsonl keeps
#   the points there and the resident-size steps in FILE-rss.jsonl;
#   RTSP_BENCH_RSS_ONLY=1 measures the resident size only;
#   RTSP_BENCH_BEFORE=PATH names another build's orva-rtsp-bench, run as a
#   fourth column "camera-before" in turn with the others, so that two
#   builds of the camera are compared in the same run, under the same load)
#
# Needs root (it runs itself in a network namespace of its own) and the
# build's orva-rtsp-bench (the camera with room for 256 sessions and no
# stream limits), orva-rtsp-floor and orva-monitor.
#
# For each mode (video-only readers, or readers that take the audio track
# too) the three servers are started once, and one holding reader of that
# mode plays on each for the whole series, so that no server builds or tears
# down its pipeline between points. Then, REPEATS times, for 0 and each count
# of readers above the holding one, the servers take their turn one after
# the other: MEASURE_SECONDS after a short warm-up, and once the server's
# resident size has settled with the readers playing. Per reader = (CPU or
# RSS with them - with none, same round) / readers, CPU in percent of one
# core. Like is set against like: the threads that serve the readers on both
# sides, the camera's transmit thread "rtsp" (no encoder) and gst's threads
# but its sources' streaming threads (its encoders run there, before a
# queue); the floor is orva-rtsp-floor, one thread that sends each reader one
# sendmsg per frame. The whole processes' figures follow. RSS per reader is
# measured apart, first, before the joins and the rounds (memory that
# readers freed stays with a server and later readers reuse it): on the
# camera and on gst, readers are added in steps up to each count, those of
# the earlier steps playing on, and the resident size is read once the
# growth after each step has ended (readers.py --steps); per reader =
# growth between two steps / readers added. The join time (PLAY to the last
# packet of the first key frame: the picture complete) is given first for
# single joins, one reader at a time on an otherwise idle server, then at
# each point for its crowd of readers joining one after the other. Not a
# test: it prints the figures, how loaded the machine was, and which figures
# are below the noise.
set -euo pipefail
if [[ "${ORVA_BENCH_IN_NS:-}" != 1 ]]; then
    exec env ORVA_BENCH_IN_NS=1 unshare -n bash "$0" "$@"
fi
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "${ORVA_BUILD_DIR:?set ORVA_BUILD_DIR to the build folder}" && pwd)"
MEASURE="${1:-20}"
REPEATS="${2:-2}"
read -r -a COUNTS <<<"${RTSP_BENCH_COUNTS:-50 200}"
JOINS="${RTSP_BENCH_JOINS:-5}"
read -r -a MODES <<<"${RTSP_BENCH_MODES:-video audio}"
WARMUP=4
PY=/usr/bin/python3
HERE="$SRC/bench/rtsp"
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
# viewer_account ROOT: the viewer as the third account of that root.
viewer_account() {
    local ct
    ct=$(printf '%s' "$VIEWER_PASS" | openssl pkeyutl -encrypt -pubin -inkey "$1/www/cert/onvif/public_key.pem" \
        -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
    "$PY" - "$1" "$VIEWER" "$ct" <<'EOF'
import json, sys, urllib.parse
root, user, ct = sys.argv[1:4]
p = root + "/etc/default/user_management/user_management.json"
d = json.load(open(p))
# Texts of the default files are URL-encoded.
d["third_account"].update({"username": user, "ciphertext": urllib.parse.quote(ct, safe=""), "enabled": "on"})
json.dump(d, open(p, "w"), indent=4)
EOF
}
viewer_account "$ORVA_ROOT"
# The other build, when given: a root of its own and a network namespace of
# its own (the device's ports are fixed) with the same loopback address; its
# readers run in that namespace (nsenter), so both cameras are read over a
# loopback alike.
BEFORE="${RTSP_BENCH_BEFORE:-}"
CAMERAS=(camera)
if [[ -n "$BEFORE" ]]; then
    [[ -x "$BEFORE" ]] || { echo "RTSP_BENCH_BEFORE=$BEFORE is not an executable" >&2; exit 1; }
    BEFORE_ROOT="$WORK/root-before"
    "$SRC/scripts/mkroot.sh" "$SRC/rootfs" "$BEFORE_ROOT"
    viewer_account "$BEFORE_ROOT"
    CAMERAS+=(camera-before)
fi
# start_before_camera: the other build under the monitor in its namespace;
# $BCAM_PID is its camera process, $BMON_PID the monitor.
start_before_camera() {
    ORVA_ROOT="$BEFORE_ROOT" unshare -n bash -c 'ip link set lo up && ip addr add "$1/32" dev lo && exec "$2" -- "$3"' \
        _ "$CAM_IP" "$BUILD/tools/orva-monitor" "$BEFORE" >"$WORK/monitor-before.log" 2>&1 &
    BMON_PID=$!
    PIDS+=($BMON_PID)
    BCAM_PID=$(bench_started_pid "$WORK/monitor-before.log" camera-before) || exit 1
}
read -r W H KBPS < <("$PY" - "$ORVA_ROOT" <<'EOF'
import json, sys
v = json.load(open(sys.argv[1] + "/etc/default/video/video.json"))["main"]
w, h = v["resolution"].split("*")
print(w, h, v["bitrate"])
EOF
)
FPS=15
CAM_URL="rtsp://$VIEWER:$VIEWER_PASS@$CAM_IP:554/stream1"
POINTS="$WORK/points.jsonl"
JOINS_FILE="$WORK/joins.jsonl"
RSS_FILE="$WORK/rss.jsonl"
: >"$POINTS"
: >"$JOINS_FILE"
: >"$RSS_FILE"

# stop_pids PID...: ends them and waits.
stop_pids() {
    local p
    for p in "$@"; do kill "$p" 2>/dev/null || true; done
    for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

# wait_line FILE TEXT: up to 10 s for TEXT in FILE.
wait_line() {
    local i
    for ((i = 0; i < 100; i++)); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "no '$2' in $1" >&2
    return 1
}

echo "RTSP benchmark: main stream ${W}x${H} ${FPS} fps ${KBPS} kbit/s, TCP interleaved, ${MEASURE} s per point," \
    "${REPEATS} rounds, readers ${COUNTS[*]} above one holding reader; $(nproc) CPUs"
if [[ -n "$BEFORE" ]]; then echo "camera-before: $BEFORE"; fi
echo "load at the start: $(uptime)"
for mode in "${MODES[@]}"; do
    aflag=()
    GST_URL=rtsp://127.0.0.1:8554/stream1
    if [[ $mode == audio ]]; then
        aflag=(--audio)
        GST_URL=rtsp://127.0.0.1:8554/stream1a
    fi
    npids=${#PIDS[@]}
    bench_start_camera "$BUILD/bench/rtsp/orva-rtsp-bench"
    mon_pid=${PIDS[-1]}
    BMON_PID= hold_before=
    if [[ -n "$BEFORE" ]]; then start_before_camera; fi
    "$PY" "$HERE/gst_server.py" 8554 "$W" "$H" "$FPS" "$KBPS" >"$WORK/gst.log" 2>&1 &
    GST_PID=$!
    PIDS+=($GST_PID)
    wait_line "$WORK/gst.log" ready
    "$BUILD/bench/rtsp/orva-rtsp-floor" 8654 "$KBPS" "$FPS" >"$WORK/floor.log" 2>&1 &
    FLOOR_PID=$!
    PIDS+=($FLOOR_PID)
    wait_line "$WORK/floor.log" ready
    FLOOR_URL=rtsp://127.0.0.1:8654/stream1
    "$PY" "$HERE/readers.py" "${aflag[@]}" --hold "$CAM_URL" >"$WORK/hold-camera.log" 2>&1 &
    hold_cam=$!
    "$PY" "$HERE/readers.py" "${aflag[@]}" --hold "$GST_URL" >"$WORK/hold-gst.log" 2>&1 &
    hold_gst=$!
    "$PY" "$HERE/readers.py" "${aflag[@]}" --hold "$FLOOR_URL" >"$WORK/hold-floor.log" 2>&1 &
    hold_floor=$!
    PIDS+=($hold_cam $hold_gst $hold_floor)
    if [[ -n "$BEFORE" ]]; then
        nsenter -t "$BCAM_PID" -n "$PY" "$HERE/readers.py" "${aflag[@]}" --hold "$CAM_URL" \
            >"$WORK/hold-camera-before.log" 2>&1 &
        hold_before=$!
        PIDS+=($hold_before)
        wait_line "$WORK/hold-camera-before.log" holding
    fi
    wait_line "$WORK/hold-camera.log" holding
    wait_line "$WORK/hold-gst.log" holding
    wait_line "$WORK/hold-floor.log" holding
    bench_wait_rss_stable "$CAM_PID"   # the stream buffers fill
    if [[ -n "$BEFORE" ]]; then bench_wait_rss_stable "$BCAM_PID"; fi
    bench_wait_rss_stable "$GST_PID"
    server() {   # SERVER: url, pid and serving threads of it, and how to reach it (run)
        run=()
        case $1 in
        camera) url=$CAM_URL pid=$CAM_PID threads='^rtsp$' ;;
        camera-before) url=$CAM_URL pid=$BCAM_PID threads='^rtsp$' run=(nsenter -t "$BCAM_PID" -n) ;;
        gst) url=$GST_URL pid=$GST_PID threads='!^(videotestsrc|audiotestsrc)' ;;
        floor) url=$FLOOR_URL pid=$FLOOR_PID threads='.' ;;
        esac
    }
    # Resident size in steps, the readers kept playing: first, while no
    # reader but the holding one has come and gone (memory a server's
    # readers freed stays with it, and later readers reuse it).
    for srv in "${CAMERAS[@]}" gst; do
        server "$srv"
        "${run[@]}" "$PY" "$HERE/readers.py" "${aflag[@]}" --steps "$url" "${COUNTS[*]}" "$pid" 2>>"$WORK/readers.err" |
            while read -r line; do
                printf '{"server":"%s","mode":"%s",%s\n' "$srv" "$mode" "${line#\{}" >>"$RSS_FILE"
            done
    done
    if [[ -n "${RTSP_BENCH_RSS_ONLY:-}" ]]; then
        stop_pids "$hold_cam" "$hold_gst" "$hold_floor" $hold_before "$GST_PID" "$FLOOR_PID" "$mon_pid" $BMON_PID
        PIDS=("${PIDS[@]:0:$npids}")
        continue
    fi
    # Single joins, alternating the servers: one reader, its key frame, gone;
    # 1.5 s apart, so that no join waits for the key frame of the one before.
    # (The floor has no encoder to ask for a key frame: it is left out.)
    for ((j = 1; j <= JOINS; j++)); do
        for srv in "${CAMERAS[@]}" gst; do
            server "$srv"
            line=$("${run[@]}" "$PY" "$HERE/readers.py" "${aflag[@]}" "$url" 1 1 0.2 "$pid" 2>>"$WORK/readers.err")
            printf '{"server":"%s","mode":"%s","join":%d,%s\n' "$srv" "$mode" "$j" "${line#\{}" >>"$JOINS_FILE"
            sleep 1.5
        done
    done
    for ((rep = 1; rep <= REPEATS; rep++)); do
        for n in 0 "${COUNTS[@]}"; do
            for srv in "${CAMERAS[@]}" gst floor; do
                server "$srv"
                line=$("${run[@]}" "$PY" "$HERE/readers.py" "${aflag[@]}" --stable-rss "$url" "$n" "$WARMUP" "$MEASURE" "$pid" \
                    "$threads" 2>>"$WORK/readers.err")
                printf '{"server":"%s","mode":"%s","rep":%d,"n":%d,%s\n' "$srv" "$mode" "$rep" "$n" \
                    "${line#\{}" >>"$POINTS"
            done
        done
    done
    stop_pids "$hold_cam" "$hold_gst" "$hold_floor" $hold_before "$GST_PID" "$FLOOR_PID" "$mon_pid" $BMON_PID
    PIDS=("${PIDS[@]:0:$npids}")
done
echo "load at the end: $(uptime)"
if [[ -z "${RTSP_BENCH_RSS_ONLY:-}" ]]; then
echo "== single joins: PLAY to the first key frame complete, one reader at a time (ms)"
"$PY" - "$JOINS_FILE" <<'EOF'
import json, statistics, sys
pts = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
for mode in dict.fromkeys(p["mode"] for p in pts):
    for srv in dict.fromkeys(p["server"] for p in pts):
        v = [p["idr_ms_median"] for p in pts if p["mode"] == mode and p["server"] == srv and p["idr_ms_median"] is not None]
        if v:
            print(f"{mode:<6} {srv:<7} median {statistics.median(v):7.1f}  max {max(v):7.1f}  of {len(v)}: {v}")
EOF
echo "== CPU of the serving threads: the camera's transmit thread, gst's threads but its sources' (encoders)," \
    "the floor's one thread (percent of one core)"
BEFORE_RATIOS=()
if [[ -n "$BEFORE" ]]; then BEFORE_RATIOS=(--ratio camera-before/floor --ratio camera/camera-before); fi
"$PY" "$SRC/bench/common/bench_report.py" "$POINTS" --cpu camera=serve_percent --cpu camera-before=serve_percent \
    --cpu gst=serve_percent --cpu floor=cpu_percent --against gst --target-cpu-ratio 0.5 --target-rss-kib 12 \
    --target-idr-ms 150
echo "== the same against the floor (target: within 1.2 of it)"
"$PY" "$SRC/bench/common/bench_report.py" "$POINTS" --cpu camera=serve_percent --cpu camera-before=serve_percent \
    --cpu gst=serve_percent --cpu floor=cpu_percent --against floor --target-cpu-ratio 1.2 "${BEFORE_RATIOS[@]}"
echo "== whole processes"
"$PY" "$SRC/bench/common/bench_report.py" "$POINTS" --cpu camera=cpu_percent --cpu camera-before=cpu_percent \
    --cpu gst=cpu_percent --cpu floor=cpu_percent --against gst "${BEFORE_RATIOS[@]}"
fi
echo "== RSS per reader, readers added in steps and kept playing, each step read once its growth had ended" \
    "(KiB per added reader; seconds the step took to settle)"
"$PY" - "$RSS_FILE" <<'EOF'
import json, sys
pts = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
for mode in dict.fromkeys(p["mode"] for p in pts):
    for srv in dict.fromkeys(p["server"] for p in pts):
        row = [p for p in pts if p["mode"] == mode and p["server"] == srv]
        steps = []
        for a, b in zip(row, row[1:]):
            if b["readers"] > a["readers"]:
                per = (b["rss_kb"] - a["rss_kb"]) / (b["readers"] - a["readers"])
                steps.append(f"{a['readers']}->{b['readers']}: {per:.1f} KiB ({b['settle_s']:.0f} s"
                             + ("" if b["settled"] else ", still growing") + ")"
                             + ("" if b["alive"] == b["readers"] else f" [{b['alive']} alive]"))
        print(f"{mode:<6} {srv:<7} " + "   ".join(steps))
EOF
if [[ -s "$WORK/readers.err" ]]; then
    echo "reader errors:"
    sort "$WORK/readers.err" | uniq -c | head
fi
if [[ -n "${RTSP_BENCH_KEEP:-}" ]]; then
    cp "$POINTS" "$RTSP_BENCH_KEEP"
    cp "$RSS_FILE" "${RTSP_BENCH_KEEP%.jsonl}-rss.jsonl"
fi
