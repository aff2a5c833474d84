# Shared helpers of the end-to-end scripts (bash). Each script gets its own
# camera root and removes it, and everything it started, when it ends.
set -euo pipefail

BUILD="${ORVA_BUILD_DIR:?run under ctest or set ORVA_BUILD_DIR}"
SRC="${ORVA_SOURCE_DIR:?}"
TOOLS="$BUILD/tools"
PIDS=()
BASES=()

e2e_cleanup() {
    local p
    for p in "${PIDS[@]:-}"; do
        [[ -n "$p" ]] && kill -TERM "$p" 2>/dev/null || true
    done
    for p in "${PIDS[@]:-}"; do
        [[ -n "$p" ]] && wait "$p" 2>/dev/null || true
    done
    for p in "${BASES[@]:-}"; do
        [[ -n "$p" && -d "$p" ]] && rm -rf "$p"
    done
    return 0
}
trap e2e_cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$E2E_ROOT"/*.log; do
        [[ -f "$f" ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
    done
    exit 1
}

# new_root [SUFFIX]: a fresh camera root laid out from rootfs/ in $E2E_ROOT.
new_root() {
    E2E_BASE="$(mktemp -d /tmp/orva-e2e-XXXXXX)"
    BASES+=("$E2E_BASE")
    E2E_ROOT="$E2E_BASE${1:-}"
    [[ -n "${1:-}" ]] && mkdir -p "$E2E_ROOT"
    "$SRC/scripts/mkroot.sh" "$SRC/rootfs" "$E2E_ROOT/root"
    export ORVA_ROOT="$E2E_ROOT/root"
}

# wait_http [RUNNER...]: waits (up to 5 s) until the camera's local API
# answers on 127.0.0.1; RUNNER (e.g. a namespace wrapper) runs curl.
wait_http() {
    local i
    for ((i = 0; i < 100; i++)); do
        "$@" curl -s -o /dev/null http://127.0.0.1/ && return 0
        sleep 0.05
    done
    return 1
}

# wait_for FILE PATTERN [SECONDS]: waits until a line of FILE matches (grep -E).
wait_for() {
    local file="$1" pat="$2" secs="${3:-10}" i
    for ((i = 0; i < secs * 20; i++)); do
        grep -qE -- "$pat" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    fail "timed out waiting for '$pat' in $file"
}

# start_monitor LOG -- PROGRAM ARGS: starts orva-monitor in the background.
start_monitor() {
    local log="$1"; shift
    [[ "$1" == "--" ]] && shift
    "$TOOLS/orva-monitor" -- "$@" >"$log" 2>&1 &
    MONITOR_PID=$!
    PIDS+=("$MONITOR_PID")
}

# The pid the monitor reported for the camera.
camera_pid() {
    grep -m1 -oE '^STATE ORVA_START [0-9]+' "$1" | awk '{print $3}'
}
