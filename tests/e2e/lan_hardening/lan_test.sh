#!/usr/bin/env bash
# One case of the camera against an attacker, a hostile web page or a
# careless client on its LAN (drive.py CASE), with every network service up:
# the camera in a namespace of its own at 10.77.0.2 on a veth, the LAN
# namespace at 10.77.0.1 with the clients' addresses 10.77.0.10 to
# 10.77.0.140 beside it, multicast routed over the link.
#   lan_test.sh rebinding|slow_bodies|costly_keys|parallel_logins|probe_reflection|connect_log
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
ONVIF="$SRC/tests/e2e/onvif"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
export ORVA_DEBUG_LEVEL=1
CASE="$1"

new_root
netns_setup "lan${CASE:0:6}"
D="$E2E_ROOT"

# Static 10.77.0.2 on a plain eth0; the third account (ONVIF and RTSP
# clients) viewer01; four wrong passwords lock an address.
"$PY" - "$ORVA_ROOT" <<'PYEOF'
import json, sys
root = sys.argv[1]
def edit(path, fn):
    p = root + "/etc/default/" + path
    d = json.load(open(p)); fn(d); json.dump(d, open(p, "w"), indent=4)
def proto(d):
    d["wan"].update({"wan_type": "static", "proto": "static"})
    d["static"].update({"ipaddr": "10.77.0.2", "netmask": "255.255.255.0", "gateway": "10.77.0.1",
                        "pri_dns": "10.77.0.1", "snd_dns": "0.0.0.0"})
edit("protocol/protocol.json", proto)
edit("network/network.json", lambda d: d["if_config"].update({"support_bridge": "0", "ifname": "eth0", "ethname": "eth0"}))
edit("abnormal_events/on_off.json", lambda d: d["login_err"].update({"enabled": "on", "max_num_err": "4"}))
PYEOF
export VIEWER_USER=viewer01
export VIEWER_PASS='Viewer-Pass-2024!'
bash "$ONVIF/third_account.sh" "$ORVA_ROOT" "$VIEWER_USER" "$VIEWER_PASS" || fail "third account"

ip -n "$CAM" addr add 10.77.0.2/24 dev eth0
ip -n "$CAM" link set eth0 up
for i in $(seq 10 140); do
    ip -n "$LAN" addr add "10.77.0.$i/24" dev lan0
done
ip -n "$CAM" route add 224.0.0.0/4 dev eth0
ip -n "$LAN" route add 224.0.0.0/4 dev lan0

start_camera_netns "$D/monitor.log"
wait_for "$D/monitor.log" '^STATE ORVA_START_DONE' 30
wait_for "$D/monitor.log" 'NIFC\]inet link up over' 20
for ((i = 0; i < 100; i++)); do
    ip netns exec "$LAN" curl -s -o /dev/null --max-time 1 http://10.77.0.2/ && break
    sleep 0.05
done
CAMERA_PID=$(camera_pid "$D/monitor.log")
ip netns exec "$LAN" "$PY" "$HERE/drive.py" "$CASE" "$D" "$CAMERA_PID" || fail "case $CASE"
# Nothing brought the camera down.
[[ $(grep -c '^STATE ORVA_START ' "$D/monitor.log") == 1 ]] || fail "the camera restarted"
echo PASS
