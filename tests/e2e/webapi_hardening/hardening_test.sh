#!/usr/bin/env bash
# One hardening case of the local API (drive.py CASE) against a fresh camera.
# The caller wraps it in `unshare -n`: ports 80 and 443 are this case's own,
# and the loopback carries the camera's address 10.99.0.1 and the clients'
# addresses 10.99.0.2 to 10.99.0.40.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1

ip link set lo up
for i in $(seq 1 40); do
    ip addr add "10.99.0.$i/32" dev lo
done

new_root
# The answers case also logs in as the soft access point's guest, which
# exists only while the device is being set up.
if [[ "$1" == answers ]]; then
    $PY - "$ORVA_ROOT/etc/default/wlan/wlan.json" <<'PYEOF'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["ap0"]["on_boot"] = "on"
json.dump(d, open(p, "w"), indent=4)
PYEOF
fi
start_monitor "$E2E_ROOT/monitor.log" -- "$BUILD/core/orva"
wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
wait_http || fail "no HTTP listener"
CAM=$(camera_pid "$E2E_ROOT/monitor.log")
$PY "$HERE/drive.py" "$1" "$E2E_ROOT" "$CAM" || fail "case $1"
