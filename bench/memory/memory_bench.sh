#!/usr/bin/env bash
# The camera's idle resident memory split by owner. Starts the camera the way
# scripts/run.sh does (a fresh root laid out from rootfs/ by mkroot.sh, orva
# under orva-monitor), in a network namespace of its own and a temporary
# folder, waits for the end of its start and for its resident size to settle,
# then reads the buffer accounting the camera keeps ("/tmp/mi_sim/memory"
# under its root: platform/mem_owner.h), its page map and its smaps, and
# prints the split:
#   chip      the simulated chip: the frame pool, the sensor's scene planes,
#             the encoders' own buffers and the encoder library's large
#             planes (the anonymous mappings it asks huge pages for, whether
#             the kernel found huge pages for them or not: only the encoder
#             library asks)
#   stream    the stream buffers' pools and rings
#   datastore the data store's shared-memory segments
#   product   everything else: the rest of the anonymous memory (heaps,
#             stacks, the product's smaller buffers), the program and its
#             libraries
# "product's own share" is everything but the chip.
#
# usage: bench/memory/memory_bench.sh [BUILD_DIR] [ORVA_BINARY ...]
#   With several binaries (an older build's orva beside this one), each is
#   started in turn, twice, alternating, and each run's split is printed.
set -euo pipefail
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "${1:-$SRC/build}" && pwd)"
shift || true
if [[ -z "${ORVA_BENCH_IN_NS:-}" ]]; then
    exec env ORVA_BENCH_IN_NS=1 unshare -n bash "$0" "$BUILD" "$@"
fi
ip link set lo up
bins=("$@")
((${#bins[@]})) || bins=("$BUILD/core/orva")
rounds=1
((${#bins[@]} > 1)) && rounds=2
. "$SRC/bench/common/bench_camera.sh"

run_one() {
    local bin="$1"
    bench_root memory
    mkdir -p "$ORVA_ROOT/tmp/mi_sim"
    bench_start_camera "$bin"
    bench_wait_rss_stable "$CAM_PID"
    sleep 2   # the accounting file is rewritten at most twice a second
    /usr/bin/python3 "$SRC/bench/memory/memory_split.py" "$CAM_PID" "$ORVA_ROOT/tmp/mi_sim/memory" "$bin"
    bench_cleanup
    trap - EXIT
}

for ((r = 0; r < rounds; r++)); do
    for b in "${bins[@]}"; do
        run_one "$b"
    done
done
