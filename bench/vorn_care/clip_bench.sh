#!/usr/bin/env bash
# The cloud clip upload's cost, run by hand from the build directory's
# parent: the camera's CPU (percent of one core) and the rate the event
# service receives while one clip uploads, above an idle baseline, beside
# ffmpeg remuxing the same main stream (RTSP over TCP into MPEG-TS). One JSON
# line. VC_BENCH_S sets the measuring window (8 s).
#
#   bench/vorn_care/clip_bench.sh [BUILD_DIR]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export ORVA_BUILD_DIR="${1:-$repo/build}" ORVA_SOURCE_DIR="$repo"
exec bash "$repo/tests/e2e/box.sh" bench_vorn_care /usr/bin/python3 "$repo/tests/e2e/vorn_care/vc_test.py" bench
