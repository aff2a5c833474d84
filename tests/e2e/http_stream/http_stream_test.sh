#!/usr/bin/env bash
# The HTTP streaming server of the real camera, driven by hs_e2e.py over
# loopback in a network namespace of its own (port 8800 as configured).
source "$(dirname "$0")/../lib.sh"
CAM="$BUILD/core/orva"
ip link set lo up 2>/dev/null || true

case_name="$1"
new_root
if [[ "$case_name" == preview_h265 ]]; then
    # The main stream encoded as H.265 from the start.
    sed -i '0,/"encode_type": *"H264"/s//"encode_type": "H265"/' "$ORVA_ROOT/etc/default/video/video.json"
    grep -q '"H265"' "$ORVA_ROOT/etc/default/video/video.json" || fail "main stream not switched to H.265"
fi
start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
wait_streaming_ready "$E2E_ROOT/monitor.log" 30
# The listener is up once a connection is taken.
for ((i = 0; i < 100; i++)); do
    (exec 3<>/dev/tcp/127.0.0.1/8800) 2>/dev/null && break
    sleep 0.1
done
mkdir -p "$E2E_ROOT/work"
/usr/bin/python3 "$(dirname "$0")/hs_e2e.py" "$case_name" "$E2E_ROOT/work" "$ORVA_ROOT" \
    || fail "case $case_name"
# The camera is still the one that started: nothing brought it down.
[[ $(grep -c '^STATE ORVA_START ' "$E2E_ROOT/monitor.log") == 1 ]] || fail "the camera restarted"
echo PASS
