#!/usr/bin/env bash
# Installs what is missing, builds, lays out a fresh run root from rootfs/ and
# runs the camera under its process monitor in the foreground (Ctrl-C stops it).
# The run root is $ORVA_ROOT when set, else build/run-root.
#
# ORVA_RTSP_ACCOUNT=user:password gives the camera its third account (the
# login of RTSP and ONVIF clients) once it is up, through the local API as the
# phone application does; a fresh camera has none and streams to nobody.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
orva_install_deps
orva_build
ROOT="${ORVA_ROOT:-$BUILD/run-root}"
"$REPO/scripts/mkroot.sh" "$REPO/rootfs" "$ROOT"
export ORVA_ROOT="$(cd "$ROOT" && pwd)"
echo "camera root: $ORVA_ROOT"
# The hot-plug service turns `orva-sdcard insert|remove` into card events.
"$BUILD/tools/orva-hotplug" &
hotplug=$!
"$BUILD/tools/orva-monitor" -- "$BUILD/core/orva" &
monitor=$!
trap 'kill "$monitor" "$hotplug" 2>/dev/null; wait "$monitor" 2>/dev/null' EXIT
trap 'exit 130' INT TERM

# The local API answers once the camera's modules have started.
up=0
for ((i = 0; i < 600; i++)); do
    kill -0 "$monitor" 2>/dev/null || exit 1
    if curl -s -o /dev/null --max-time 1 http://127.0.0.1/; then
        up=1
        break
    fi
    sleep 0.1
done
if ((!up)); then
    echo "run.sh: the camera's local API did not answer within 60 s" >&2
    exit 1
fi

user="" pass=""
if [[ -n "${ORVA_RTSP_ACCOUNT:-}" ]]; then
    /usr/bin/python3 "$REPO/scripts/rtsp_account.py" "$ORVA_ROOT" 127.0.0.1 80 "$ORVA_RTSP_ACCOUNT" || exit 1
    user="${ORVA_RTSP_ACCOUNT%%:*}" pass="${ORVA_RTSP_ACCOUNT#*:}"
fi

# 127.0.0.1 is the camera's own client (the SRTP push): a viewer there is
# refused. Viewers come in on the host's other addresses.
mapfile -t addrs < <(ip -4 -o addr show scope global 2>/dev/null | awk '{sub("/.*", "", $4); print $4}')
host="${addrs[0]:-HOST}"
cred=""
if [[ -n "$user" ]]; then
    cred="$(/usr/bin/python3 -c 'import sys, urllib.parse as u; print(u.quote(sys.argv[1], safe="") + ":" + u.quote(sys.argv[2], safe=""))' "$user" "$pass")@"
fi
echo
echo "The camera is up. Reachable on: ${addrs[*]:-no address but 127.0.0.1}"
echo "  RTSP      rtsp://$host:554/stream1 (main), /stream2 (minor)"
echo "  local API http://$host:80/  https://$host:443/"
echo "  ONVIF     http://$host:2020/onvif/device_service"
echo "  streaming http://$host:8800/stream (the phone application's protocol)"
if [[ -n "$user" ]]; then
    echo "Watch it from another terminal:"
    echo "  ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height -of compact rtsp://$cred$host:554/stream1"
    echo "  ffplay -rtsp_transport tcp rtsp://$cred$host:554/stream1"
else
    echo "No RTSP account yet: run with ORVA_RTSP_ACCOUNT=user:password to watch the streams."
fi
echo "Talk to it: ORVA_ROOT=$ORVA_ROOT $BUILD/tools/orva-cli call ds module.list"
echo
wait "$monitor"
