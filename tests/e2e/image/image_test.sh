#!/usr/bin/env bash
# Image settings on the real camera (see image_e2e.py). The caller wraps each
# case in `unshare -n`, so the camera's ports are its own.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up
ip addr add 10.99.0.1/32 dev lo

new_root
# The RTSP server serves the main stream once the third account is on; a
# viewer on 127.0.0.1 is not asked for its password.
ct=$(printf '%s' 'Viewer-Pass-2024!' | openssl pkeyutl -encrypt -pubin \
    -inkey "$ORVA_ROOT/www/cert/onvif/public_key.pem" -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
"$PY" - "$ORVA_ROOT" "$ct" <<'PYEOF'
import json, sys, urllib.parse
root, ct = sys.argv[1:3]
p = root + "/etc/default/user_management/user_management.json"
d = json.load(open(p))
d["third_account"].update({"username": "viewer01", "ciphertext": urllib.parse.quote(ct, safe=""), "enabled": "on"})
json.dump(d, open(p, "w"), indent=4)
PYEOF
# Other drivers reuse this set-up: IMAGE_E2E_DRIVER names the script,
# IMAGE_E2E_BOARD=ir_only lays the reduced board over the root, and
# IMAGE_E2E_FACTORY=1 starts the camera in factory mode.
if [[ "${1:-}" == reduced || "${IMAGE_E2E_BOARD:-}" == ir_only ]]; then
    cp -r "$SRC/tests/boards/ir_only/." "$ORVA_ROOT/"
fi
if [[ -n "${IMAGE_E2E_FACTORY:-}" ]]; then
    sed -i 's/"enabled": "0"/"enabled": "1"/' "$ORVA_ROOT/etc/default/zt_manage/zt_manage.json"
fi
export ORVA_MI_CALL_LOG=/tmp/mi_calls.log
# IMAGE_E2E_DRIVER may name another case script on this set-up (the covers,
# LEDs and light control); E2E_STILL=1 asks for the still scene too.
if [[ "${1:-}" == mirror || "${E2E_STILL:-0}" == 1 ]]; then
    # A still, left-right asymmetric scene: a mirrored picture matches the
    # one before column for column.
    ffmpeg -nostdin -v error -f lavfi -i "smptehdbars=s=1920x1080:r=20,noise=alls=8" -frames:v 4 -pix_fmt yuv420p \
        -y "$E2E_ROOT/still.y4m" || fail "still scene"
    export ORVA_MI_VIDEO_FILE="$E2E_ROOT/still.y4m"
fi
start_monitor "$E2E_ROOT/monitor.log" -- "$BUILD/core/orva"
wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 30
# Ready once the main stream has brought its parameter sets.
for ((i = 0; i < 100; i++)); do
    "$PY" "$SRC/tests/e2e/rtsp/rtsp_probe.py" answer 127.0.0.1 rtsp://127.0.0.1:554/stream1 DESCRIBE 2>/dev/null |
        grep -q '^RTSP/1.0 200 OK' && break
    sleep 0.1
done
export E2E_WORK="$E2E_ROOT" E2E_MONITOR_LOG="$E2E_ROOT/monitor.log" E2E_MONITOR_PID="$MONITOR_PID"
$PY "${IMAGE_E2E_DRIVER:-$HERE/image_e2e.py}" "${1:-}" || fail "image case ${1:-}"
