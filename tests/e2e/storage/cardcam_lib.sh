# Helpers of the scripts that drive a card camera (sourced after lib.sh):
# the local API client, hd_info fields, the bus log of an `orva-msg listen`
# in "$E2E_ROOT/bus.log", little-endian words, the camera's start.
MSG="$TOOLS/orva-msg"
CLI="$TOOLS/orva-cli"
SD="$TOOLS/orva-sdcard"
PY=/usr/bin/python3

C() { "$PY" "$SRC/tests/e2e/webapi_client/client.py" --host 127.0.0.1 --port 80 --state "$E2E_ROOT/client.json" --compact "$@"; }
# do_action MODULE ACTION PARAMS: prints the action's answer object.
do_action() {
    local out
    out=$(C request "{\"method\":\"do\",\"$1\":{\"$2\":$3}}" 2>/dev/null) || true
    "$PY" -c 'import json,sys; d=json.loads(sys.argv[1]); print(json.dumps(d["result"]["responses"][0]))' "$out" ||
        echo "{\"error_code\": \"no answer\"}"
}
hd() { C request '{"method":"get","harddisk_manage":{"table":["hd_info"]}}'; }
hd_field() { hd | "$PY" -c 'import json,sys; d=json.load(sys.stdin); r=d["result"]["responses"][0]["result"]["harddisk_manage"]["hd_info"][0]["hd_info_1"]; print(r[sys.argv[1]])' "$1"; }
wait_hd() {   # FIELD VALUE [SECONDS]
    local i
    for ((i = 0; i < ${3:-20} * 10; i++)); do
        [[ "$(hd_field "$1" 2>/dev/null)" == "$2" ]] && return 0
        sleep 0.1
    done
    fail "hd_info $1 is $(hd_field "$1" 2>&1), want $2"
}
# bus_count ID HEXPREFIX: messages of ID whose payload starts with HEXPREFIX.
bus_count() { awk -v id="$1" -v p="$2" '$1 == id && index($3, p) == 1' "$E2E_ROOT/bus.log" | wc -l; }
# wait_bus ID HEXPREFIX: waits (up to 5 s) for such a message.
wait_bus() {
    local i
    for ((i = 0; i < 100; i++)); do (($(bus_count "$1" "$2") >= 1)) && return 0; sleep 0.05; done
    return 1
}
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

start() {
    start_card_camera "$E2E_ROOT/monitor.log"
    wait_http || fail "no local API"
    C login >/dev/null || fail "login"
}
# event CHN TYPE STATUS: a 56-byte 0x34, zero-filled.
event() { "$MSG" send 0x34 "$(le32 "$1")$(le32 "$2")$(le32 "$3")$(printf '0%.0s' $(seq 88))" >/dev/null 2>&1 || true; }
day_plan() {   # TEXT: every day's string, enabled
    local d body='"enabled":"on"'
    for d in monday tuesday wednesday thursday friday saturday sunday; do body+=",\"$d\":\"$1\""; done
    C request "{\"method\":\"set\",\"record_plan\":{\"chn1_channel\":{$body}}}"
}
# Detector alarms off: the motion module's switch (only the test's 0x34 count).
alarms_off() {
    "$PY" - "$ORVA_ROOT" <<'EOF'
import json, os, sys
root = sys.argv[1]
for mod in ("motion_detection", "people_detection", "tamper_detection", "intrusion_detection",
            "linecrossing_detection", "sound_detection"):
    d = os.path.join(root, "etc/default", mod)
    if not os.path.isdir(d):
        continue
    for name in os.listdir(d):
        p = os.path.join(d, name)
        try:
            cfg = json.load(open(p))
        except Exception:
            continue
        def off(o):
            if isinstance(o, dict):
                for k, v in o.items():
                    if k == "enabled" and v == "on":
                        o[k] = "off"
                    else:
                        off(v)
        off(cfg)
        json.dump(cfg, open(p, "w"), indent=1)
EOF
}
