#!/usr/bin/env bash
# The detection alarms of the real camera, in a network namespace of its own
# (the caller wraps each case in `unshare -n`): `orva-msg listen` records the
# outputs the alarm modules send; detector results are fed in with
# `orva-msg send`, motion comes from a box moving in the simulated scene.
source "$(dirname "$0")/../lib.sh"
PY=/usr/bin/python3
MSG="$TOOLS/orva-msg"
CAM="$BUILD/core/orva"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up
OUTS=(0x7009 0x34 0x7007 0x7006 0x7012 0x7022 0x5003 0x5004 0x5027 0x703d)

# set_default MODULE SECTION KEY VALUE: edits the root's default file before
# the camera starts.
set_default() {
    $PY - "$ORVA_ROOT/etc/default/$1/$1.json" "$2" "$3" "$4" <<'PYEOF'
import json, sys, collections
p, sec, key, val = sys.argv[1:]
o = json.load(open(p), object_pairs_hook=collections.OrderedDict)
o.setdefault(sec, collections.OrderedDict())[key] = val
open(p, "w").write(json.dumps(o, indent=4) + "\n")
PYEOF
}

start_cam() {
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    wait_streaming_ready "$E2E_ROOT/monitor.log" 30
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact)
    wait_http || fail "no local API"
    "${C[@]}" login >/dev/null || fail "login"
}

listen() {
    "$MSG" listen "${OUTS[@]}" 0x80cc 0x701f >"$E2E_ROOT/out.log" 2>&1 &
    PIDS+=($!)
    sleep 0.5
}

# code JSON: the request's error code.
code() {
    "${C[@]}" request "$1" | $PY -c 'import json,sys; a=json.load(sys.stdin); r=a.get("result",{}).get("responses",[a]); print(r[0].get("error_code", a.get("error_code")) if r else a.get("error_code"))'
}
expect() { [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"; }

case "$1" in
probe)
    new_root
    start_cam
    "${C[@]}" request '{"method":"get","intrusion_detection":{"name":["detection","arming_schedule","notify_list"]}}'
    "${C[@]}" request '{"method":"do","intrusion_detection":{"add_regions":{"region_info":[{"id":"1","pt1_x":"1000","pt1_y":"1000","pt2_x":"5000","pt2_y":"1000","pt3_x":"5000","pt3_y":"5000","pt4_x":"1000","pt4_y":"5000","sensitivity":"50","threshold":"3","percentage":"20"}]}}}' || true
    "${C[@]}" request '{"method":"get","intrusion_detection":{"table":["region_info"]}}'
    ;;
esac
