#!/usr/bin/env bash
# A scripted day on the real camera at the shipped settings, every detector
# on: motion, people, tamper (medium), a vertical line "both" at x 5000 and
# an intrusion region over x 6000..10000. scripted_day.py plays the day
# (still, slow light, sharp light steps, four covers, four walks of a figure
# that stands and is removed, light steps after) through the scene script
# and the light file, and counts the detector messages of each phase from
# `orva-msg listen` (stamped into out.log). Runs in a network namespace of
# its own (the caller wraps it in `unshare -n`).
source "$(dirname "$0")/../lib.sh"
PY=/usr/bin/python3
MSG="$TOOLS/orva-msg"
CAM="$BUILD/core/orva"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

# on MODULE SECTION: "enabled" of that section on in the root's defaults.
on() {
    $PY - "$ORVA_ROOT/etc/default/$1/$1.json" "$2" <<'PYEOF'
import collections, json, sys
p, sec = sys.argv[1:]
o = json.load(open(p), object_pairs_hook=collections.OrderedDict)
o[sec]["enabled"] = "on"
open(p, "w").write(json.dumps(o, indent=4) + "\n")
PYEOF
}
code() {
    "${C[@]}" request "$1" | $PY -c 'import json,sys; a=json.load(sys.stdin); r=a.get("result",{}).get("responses",[a]); print(r[0].get("error_code", a.get("error_code")) if r else a.get("error_code"))'
}

new_root
mkdir -p "$ORVA_ROOT/tmp/mi_sim"
echo "# still" >"$ORVA_ROOT/tmp/mi_sim/scene"
on motion_detection motion_det
on people_detection detection
on tamper_detection tamper_det
on linecrossing_detection detection
on intrusion_detection detection
start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
wait_streaming_ready "$E2E_ROOT/monitor.log" 40
C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact)
wait_http || fail "no local API"
"${C[@]}" login >/dev/null || fail "login"
"$MSG" listen 0x8000 0x8002 0x8003 0x8024 0x8004 0x80cc 0x80cd |
    $PY "$SRC/tests/e2e/alarm/outputs.py" stamp >"$E2E_ROOT/out.log" 2>&1 &
PIDS+=("$!")
sleep 0.5
L='{"id":"1","sensitivity":"50","pt1_x":"5000","pt1_y":"0","pt2_x":"5000","pt2_y":"10000","direction":"both"}'
[[ "$(code '{"method":"do","linecrossing_detection":{"add_regions":{"region_info":['"$L"']}}}')" == 0 ]] || fail "line"
R='"id":"2","sensitivity":"50","threshold":"1","percentage":"1"'
R="$R"',"pt1_x":"6000","pt1_y":"0","pt2_x":"10000","pt2_y":"0","pt3_x":"10000","pt3_y":"10000","pt4_x":"6000","pt4_y":"10000"'
[[ "$(code '{"method":"do","intrusion_detection":{"add_regions":{"region_info":[{'"$R"'}]}}}')" == 0 ]] || fail "region"
wait_for "$E2E_ROOT/out.log" ' 32972 4 02000000$' 3
wait_for "$E2E_ROOT/out.log" ' 32973 4 02000000$' 3
$PY "$(dirname "$0")/scripted_day.py" "$ORVA_ROOT" "$E2E_ROOT/out.log" || fail "scripted day"
