#!/usr/bin/env bash
# The factory focus test on the real camera (see focus_e2e.py), on the image
# tests' set-up. The caller wraps each case in `unshare -n`. The lens looks at
# a focus chart: squares of a few pixels over the whole picture that change
# from picture to picture, played as the sensor's video file.
set -u
HERE="$(cd "$(dirname "$0")" && pwd)"
case="${1:-}"
chart="$(mktemp -d /tmp/orva-chart-XXXXXX)/chart.y4m"
ffmpeg -nostdin -v error -f lavfi \
    -i "life=s=480x270:mold=10:r=20:ratio=0.5:death_color=#303030:life_color=#d0d0d0,scale=1920:1080:flags=neighbor" \
    -frames:v 40 -pix_fmt yuv420p -y "$chart" || { echo "FAIL: chart" >&2; exit 1; }
export ORVA_MI_VIDEO_FILE="$chart"
export IMAGE_E2E_DRIVER="$HERE/focus_e2e.py"
if [[ "$case" != off && "$case" != group ]]; then
    export IMAGE_E2E_FACTORY=1
fi
exec bash "$HERE/../image/image_test.sh" "$case"
