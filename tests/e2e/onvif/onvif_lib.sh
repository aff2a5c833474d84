# What the ONVIF e2e scripts of this folder share: sourced after ../lib.sh.
# The camera namespace holds "eth0" at 10.77.0.2/24, the LAN namespace
# 10.77.0.1 where the clients run; replies go through xmllint.
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
export ORVA_DEBUG_LEVEL="${ORVA_DEBUG_LEVEL:-2}"
CLI="$TOOLS/orva-cli"
command -v xmllint >/dev/null || fail "xmllint (libxml2-utils) is not installed"

# onvif_root_net ROOT [static|dhcp]: the root's WAN (static: 10.77.0.2/24,
# gateway and DNS 10.77.0.1) on a plain eth0 without a bridge.
onvif_root_net() {
    "$PY" - "$1" "${2:-static}" <<'PYEOF'
import json, sys
root, wan = sys.argv[1:3]
def edit(path, fn):
    p = root + "/etc/default/" + path
    d = json.load(open(p)); fn(d); json.dump(d, open(p, "w"), indent=4)
def proto(d):
    d["wan"].update({"wan_type": wan, "proto": wan})
    if wan == "dhcp":
        return
    d["static"].update({"ipaddr": "10.77.0.2", "netmask": "255.255.255.0", "gateway": "10.77.0.1",
                        "pri_dns": "10.77.0.1", "snd_dns": "0.0.0.0"})
edit("protocol/protocol.json", proto)
edit("network/network.json", lambda d: d["if_config"].update({"support_bridge": "0", "ifname": "eth0", "ethname": "eth0"}))
PYEOF
}

# onvif_root_media2 ROOT on|off: the media2 switch of the root.
onvif_root_media2() {
    "$PY" - "$1" "$2" <<'PYEOF'
import json, sys
root, media2 = sys.argv[1:3]
p = root + "/etc/default/onvif/onvif.json"
d = json.load(open(p))
d["function"]["onvif_support_media2"] = media2
json.dump(d, open(p, "w"), indent=4)
PYEOF
}

# onvif_cam_addr: 10.77.0.2/24 on the camera's eth0, the link up.
onvif_cam_addr() {
    ip -n "$CAM" addr add 10.77.0.2/24 dev eth0
    ip -n "$CAM" link set eth0 up
}

xml_ok() {
    local out
    out=$(xmllint --noout "$1" 2>&1) || fail "xmllint on $1: $out"
    [[ -z "$out" ]] || fail "xmllint on $1: $out"
}
expect() { [[ "$2" == *"$3"* ]] || fail "$1: expected '$3' in: $2"; }
expect_not() { [[ "$2" != *"$3"* ]] || fail "$1: did not expect '$3' in: $2"; }

# envelope_to FILE BODY_XML [plain]: the request with a fresh token of
# USER_NAME/PASS, or without a header when "plain".
envelope_to() {
    if [[ "${3:-}" == plain ]]; then
        "$PY" "$HERE/envelope.py" plain "$2" >"$1"
    else
        "$PY" "$HERE/envelope.py" token "$USER_NAME" "$PASS" "$2" >"$1"
    fi
}
# post_raw FILE PATH: posts FILE to the camera's PATH; sets STATUS and BODY
# (the reply in $D/reply.body).
post_raw() {
    ip netns exec "$LAN" curl -s -S -D "$D/reply.head" -o "$D/reply.body" \
        -H 'Content-Type: application/soap+xml; charset=utf-8' --data-binary @"$1" \
        "http://10.77.0.2:2020$2" >/dev/null || fail "curl"
    STATUS="$(head -n1 "$D/reply.head" | tr -d '\r')"
    BODY="$(cat "$D/reply.body")"
}
