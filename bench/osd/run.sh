#!/usr/bin/env bash
# The camera's CPU with the OSD on and off beside ffmpeg's drawing filters
# (osd_cpu.py), on a fresh camera in a box and network namespace of its own,
# then the drawing micro-benchmarks. Usage: bench/osd/run.sh [BUILD_DIR]
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$src/build}"
export ORVA_BUILD_DIR="$build" ORVA_SOURCE_DIR="$src"
bash "$src/tests/e2e/box.sh" osd_bench unshare -n env IMAGE_E2E_DRIVER="$src/bench/osd/osd_cpu.py" \
    bash "$src/tests/e2e/image/image_test.sh" cpu
"$build/bench/osd/osd_bench" 2>/dev/null | grep -v 'exec function'
