#!/usr/bin/env bash
# System calls of the camera's transmit thread "rtsp" per reader: counted
# with strace -c over SECONDS with 1 reader and with 1 + EXTRA readers
# (TCP interleaved, main stream), then per extra reader and second.
#
#   ORVA_BUILD_DIR=build bench/rtsp/rtsp_syscalls.sh [SECONDS=10] [EXTRA=49] [--audio]
#
# Needs root (its own network namespace) and the build's orva-rtsp-bench.
# With RTSP_SYSCALLS_PERF=PREFIX it also records a perf profile of the
# thread with the readers playing (perf report -i PREFIX-N.data, N readers).
# Not a test: it prints.
set -euo pipefail
if [[ "${ORVA_BENCH_IN_NS:-}" != 1 ]]; then
    exec env ORVA_BENCH_IN_NS=1 unshare -n bash "$0" "$@"
fi
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "${ORVA_BUILD_DIR:?set ORVA_BUILD_DIR to the build folder}" && pwd)"
SECS="${1:-10}"
EXTRA="${2:-49}"
AUDIO=()
[[ "${3:-}" == --audio ]] && AUDIO=(--audio)
PY=/usr/bin/python3
HERE="$SRC/bench/rtsp"
ip link set lo up
. "$SRC/bench/common/bench_camera.sh"

bench_root rtsp-sys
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
d["third_account"].update({"username": user, "ciphertext": urllib.parse.quote(ct, safe=""), "enabled": "on"})
json.dump(d, open(p, "w"), indent=4)
EOF
bench_start_camera "$BUILD/bench/rtsp/orva-rtsp-bench"
URL="rtsp://$VIEWER:$VIEWER_PASS@$CAM_IP:554/stream1"
TID=""
for t in /proc/"$CAM_PID"/task/*; do
    [[ "$(cat "$t/comm")" == rtsp ]] && TID=${t##*/}
done
[[ -n "$TID" ]] || { echo "no transmit thread" >&2; exit 1; }

# count N: strace -c of the thread over SECS with N readers playing; prints
# "name calls errors" lines.
count() {
    local n=$1 out="$WORK/strace-$1.txt"
    "$PY" "$HERE/readers.py" "${AUDIO[@]}" "$URL" "$n" $((SECS + 12)) 1 "$CAM_PID" >/dev/null 2>>"$WORK/readers.err" &
    local rp=$!
    sleep 4
    timeout -s INT "$SECS" strace -c -p "$TID" -o "$out" 2>/dev/null || true
    if [[ -n "${RTSP_SYSCALLS_PERF:-}" ]]; then
        perf record -q -F 4000 -g -t "$TID" -o "$RTSP_SYSCALLS_PERF-$n.data" -- sleep 6 >/dev/null 2>&1 || true
    fi
    wait "$rp" || true
    # strace -c: "% time seconds usecs/call calls errors syscall", errors
    # may be empty.
    awk '$1 ~ /^[0-9.]+$/ && NF >= 5 { if (NF == 6) print $6, $4, $5; else print $5, $4, 0 }' "$out"
}

bench_wait_rss_stable "$CAM_PID"
declare -A C1 E1 CN EN
while read -r name calls errs; do C1[$name]=$calls; E1[$name]=$errs; done < <(count 1)
while read -r name calls errs; do CN[$name]=$calls; EN[$name]=$errs; done < <(count $((EXTRA + 1)))
echo "transmit thread system calls over ${SECS} s, 1 reader against $((EXTRA + 1))${AUDIO:+ (with audio)}; load: $(uptime)"
printf '%-16s %10s %10s %10s %10s %16s %16s\n' call "calls@1" "errors@1" "calls@$((EXTRA + 1))" \
    "errors@$((EXTRA + 1))" "calls/reader/s" "errors/reader/s"
for name in $(printf '%s\n' "${!C1[@]}" "${!CN[@]}" | sort -u); do
    c1=${C1[$name]:-0} e1=${E1[$name]:-0} cn=${CN[$name]:-0} en=${EN[$name]:-0}
    printf '%-16s %10s %10s %10s %10s %16.2f %16.2f\n' "$name" "$c1" "$e1" "$cn" "$en" \
        "$(awk -v a="$cn" -v b="$c1" -v x="$EXTRA" -v s="$SECS" 'BEGIN { print (a - b) / x / s }')" \
        "$(awk -v a="$en" -v b="$e1" -v x="$EXTRA" -v s="$SECS" 'BEGIN { print (a - b) / x / s }')"
done
if [[ -s "$WORK/readers.err" ]]; then
    echo "reader errors:"
    sort "$WORK/readers.err" | uniq -c | head
fi
