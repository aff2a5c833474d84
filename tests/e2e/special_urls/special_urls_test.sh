#!/usr/bin/env bash
# The transfer URLs under "/admin/system/" of the running camera, driven with
# curl and the reference client (drive.py). The caller wraps each case in
# `unshare -n`, so port 80 is this case's own.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1

ip link set lo up

new_root
# A device header in partition 5, as the import compares it.
mkdir -p "$ORVA_ROOT/dev/flash"
$PY "$HERE/drive.py" header "$ORVA_ROOT/dev/flash/part5.bin"
# The guest case runs while the device is being set up (soft access point
# on, onboarding not finished): the only time a guest can log in.
if [[ "$1" == guest ]]; then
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
for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null http://127.0.0.1/ && break
    sleep 0.05
done
export E2E_ROOT
$PY "$HERE/drive.py" "$1" "$E2E_ROOT" "$TOOLS/orva-cli" || fail "case $1"
