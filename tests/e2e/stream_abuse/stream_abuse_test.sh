#!/usr/bin/env bash
# The streaming servers of the real camera against clients that hold slots
# without credentials, flood NACKs or connects, or send what cannot be
# echoed: abuse.py plays the attack and then a legitimate client. Each case
# runs in a network namespace of its own (the caller wraps it in
# `unshare -n`): the camera is reached at 10.99.0.1, the attacking clients
# come from 10.99.0.2 and up, all addresses of the loopback interface.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
export VIEWER_USER=viewer01
export VIEWER_PASS='Viewer-Pass-2024!'
CAM_IP=10.99.0.1

ip link set lo up
for i in $(seq 1 20); do
    ip addr add "10.99.0.$i/32" dev lo
done

# A fresh root whose third account is viewer01, its password enciphered with
# this root's own ONVIF key; ready once the main stream is described.
new_root
ct=$(printf '%s' "$VIEWER_PASS" | openssl pkeyutl -encrypt -pubin -inkey "$ORVA_ROOT/www/cert/onvif/public_key.pem" \
    -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
"$PY" - "$ORVA_ROOT" "$VIEWER_USER" "$ct" <<'PYEOF'
import json, sys, urllib.parse
root, user, ct = sys.argv[1:4]
p = root + "/etc/default/user_management/user_management.json"
d = json.load(open(p))
# Texts of the default files are URL-encoded.
d["third_account"].update({"username": user, "ciphertext": urllib.parse.quote(ct, safe=""), "enabled": "on"})
json.dump(d, open(p, "w"), indent=4)
PYEOF
start_monitor "$E2E_ROOT/monitor.log" -- "$BUILD/core/orva"
wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 30
ready=0
for ((i = 0; i < 100; i++)); do
    if "$PY" "$HERE/abuse.py" ready "$CAM_IP" 2>/dev/null; then
        ready=1
        break
    fi
    sleep 0.1
done
((ready)) || fail "the main stream is never described"
wait_http || fail "the local API does not answer"

"$PY" "$HERE/abuse.py" "$1" "$CAM_IP" "$E2E_ROOT" || fail "case $1"
# Nothing brought the camera down.
[[ $(grep -c '^STATE ORVA_START ' "$E2E_ROOT/monitor.log") == 1 ]] || fail "the camera restarted"
echo PASS
