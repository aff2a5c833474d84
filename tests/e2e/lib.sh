# Shared helpers of the end-to-end scripts (bash). Each script gets its own
# camera root and removes it, and everything it started, when it ends.
#
# Every script runs in a box of its own (tests/e2e/box.sh: PID, mount and IPC
# namespaces with a private /tmp and /run/netns); sourcing this file re-runs
# the script inside one when it was started without. When the script ends -
# pass, fail, or killed by ctest's time-out - nothing it started survives.
#
# Starting background processes:
#   - `CMD >"$E2E_ROOT/cmd.log" 2>&1 &` then `PIDS+=($!)`: the listed
#     processes get SIGTERM first when the script ends (a monitor then stops
#     its camera itself), before anything else.
#   - Anything else - a subshell, a pipeline or coprocess, a process started
#     through `ip netns exec`, `unshare -n` or `setsid`, a child's children -
#     needs no listing: at the end every other process of the box gets
#     SIGTERM (parents before their children), and SIGKILL 3 s later.
#   - Namespaces made with `ip netns add` and mounts live in the box's
#     private /run/netns and mount namespace: what the script does not remove
#     itself is removed by the box once the script has ended.
#   - Do not move a process into a PID namespace outside the box (`nsenter
#     --pid` with another process's namespace): it is no longer ended with
#     the box. Nested namespaces (`unshare --pid --fork`) stay inside it.
# Whatever is still running when the script's process has ended is ended by
# the box and reported by the test run's last check (tests/leftovers.py).
set -euo pipefail

BUILD="${ORVA_BUILD_DIR:?run under ctest or set ORVA_BUILD_DIR}"
SRC="${ORVA_SOURCE_DIR:?}"
if [[ -z "${ORVA_E2E_BOX:-}" || "$(readlink /proc/self/ns/pid)" != "$ORVA_E2E_BOX" ]]; then
    exec bash "$SRC/tests/e2e/box.sh" "$(basename "$0")${1:+_$1}" bash "$0" "$@"
fi
TOOLS="$BUILD/tools"
PIDS=()
BASES=()

# _box_procs: LIVE_PIDS and LIVE_PPIDS of every process of the box but its
# init and this shell, zombies aside (bash builtins only: nothing it starts
# shows up in its own list).
_box_procs() {
    local d p st
    LIVE_PIDS=()
    LIVE_PPIDS=()
    for d in /proc/[0-9]*; do
        p="${d#/proc/}"
        [[ "$p" == 1 || "$p" == "$$" || "$p" == "$BASHPID" ]] && continue
        { read -r st <"$d/stat"; } 2>/dev/null || continue
        st="${st##*) }"
        [[ "${st:0:1}" == Z ]] && continue
        st="${st#* }"
        LIVE_PIDS+=("$p")
        LIVE_PPIDS+=("${st%% *}")
    done
}

# e2e_end_all: ends every process of the box but this shell. Processes whose
# parent is this shell or the box's init (the tops of what is left) get
# SIGTERM as they appear, so parents can end their own children; after 2 s
# everything left gets SIGTERM, after 3 s SIGKILL.
e2e_end_all() {
    local -A sent=()
    local i j p
    for ((i = 0; i < 100; i++)); do
        _box_procs
        ((${#LIVE_PIDS[@]})) || return 0
        for ((j = 0; j < ${#LIVE_PIDS[@]}; j++)); do
            p="${LIVE_PIDS[j]}"
            [[ -n "${sent[$p]:-}" ]] && continue
            if ((i >= 40)) || [[ "${LIVE_PPIDS[j]}" == 1 || "${LIVE_PPIDS[j]}" == "$$" ]]; then
                kill -TERM "$p" 2>/dev/null || true
                sent[$p]=1
            fi
        done
        ((i >= 60)) && kill -KILL "${LIVE_PIDS[@]}" 2>/dev/null || true
        sleep 0.05
    done
    return 0
}

# e2e_unmount_under DIR: lazily unmounts every mount below DIR, deepest first.
e2e_unmount_under() {
    local m mnts=()
    while read -r _ _ _ _ m _; do
        m="${m//\\040/ }"
        [[ "$m" == "$1"/* ]] && mnts+=("$m")
    done </proc/self/mountinfo
    for ((m = ${#mnts[@]} - 1; m >= 0; m--)); do
        umount -l "${mnts[m]}" 2>/dev/null || true
    done
    return 0
}

e2e_cleanup() {
    local p
    for p in "${PIDS[@]:-}"; do
        [[ -n "$p" ]] && kill -TERM "$p" 2>/dev/null || true
    done
    [[ -n "${CARD_UNSHARE_PID:-}" ]] && stop_card_camera
    e2e_end_all
    for p in "${PIDS[@]:-}"; do
        [[ -n "$p" ]] && wait "$p" 2>/dev/null || true
    done
    for p in "${BASES[@]:-}"; do
        if [[ -n "$p" && -d "$p" ]]; then
            e2e_unmount_under "$p"
            rm -rf --one-file-system "$p" || true
        fi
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

# set_camera_zone ZONE (e.g. "UTC+08:00"): the camera's time zone before it
# starts: "/system/basic" of the root's defaults, and "/tmp/TZ" as the cloud
# link writes it from that ("GMT" and the sign turned round), which is what
# the camera's local time follows.
set_camera_zone() {
    /usr/bin/python3 - "$ORVA_ROOT/etc/default/system/system.json" "$1" <<'PYEOF'
import collections, json, sys
p, zone = sys.argv[1:]
d = json.load(open(p), object_pairs_hook=collections.OrderedDict)
d["basic"]["timezone"] = zone.replace("+", "%2B")
open(p, "w").write(json.dumps(d, indent=4) + "\n")
PYEOF
    mkdir -p "$ORVA_ROOT/tmp"
    local tz="GMT${1#UTC}"
    case "$tz" in
    *+*) tz="${tz/+/-}" ;;
    *-*) tz="${tz/-/+}" ;;
    esac
    printf '%s\n' "$tz" >"$ORVA_ROOT/tmp/TZ"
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

# wait_streaming_ready LOG [SECS]: start-up done and, where the camera has
# the network module, its first link evaluation over. That evaluation
# publishes the WAN address, and a streaming server whose own address differs
# closes its sessions: a stream opened before it may be cut.
wait_streaming_ready() {
    local file="$1" secs="${2:-30}" i
    wait_for "$file" '^STATE ORVA_START_DONE' "$secs"
    for ((i = 0; i < 100; i++)); do
        grep -qE 'NIFC\]inet link up over' "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    return 0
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

# ---- network namespaces of a test (the camera's LAN)
#
# netns_setup NAME: a camera namespace $CAM whose "eth0" is a veth made
# inside it (left down: the camera brings it up), and a LAN namespace $LAN
# holding its peer "lan0" at 10.77.0.1/24, both with loopback up. Names carry
# NAME and this script's pid, so parallel tests never meet; every namespace
# made here is removed when the script ends, and namespaces left by a run
# that was killed (their pid is gone) are removed by the next setup.
NETNS=()

e2e_netns_cleanup() {
    local ns
    for ns in "${NETNS[@]:-}"; do
        [[ -n "$ns" ]] && ip netns del "$ns" 2>/dev/null || true
    done
    return 0
}
trap 'e2e_cleanup; e2e_netns_cleanup' EXIT

netns_reap_stale() {
    local ns pid
    for ns in $(ip netns list 2>/dev/null | awk '/^orva-[cl]-/{print $1}'); do
        pid="${ns##*-}"
        [[ "$pid" =~ ^[0-9]+$ ]] && ! kill -0 "$pid" 2>/dev/null && ip netns del "$ns" 2>/dev/null || true
    done
    return 0
}

netns_setup() {
    local name="$1"
    netns_reap_stale
    CAM="orva-c-$name-$$"
    LAN="orva-l-$name-$$"
    ip netns add "$CAM"
    NETNS+=("$CAM")
    ip netns add "$LAN"
    NETNS+=("$LAN")
    ip -n "$CAM" link set lo up
    ip -n "$LAN" link set lo up
    ip -n "$CAM" link add eth0 type veth peer name lan0 netns "$LAN"
    ip -n "$LAN" addr add 10.77.0.1/24 dev lan0
    ip -n "$LAN" link set lan0 up
}

# netns_extra NAME: one more namespace (a peer host), recorded for removal;
# its name is printed.
netns_extra() {
    local ns="orva-l-$1-$$"
    ip netns add "$ns"
    NETNS+=("$ns")
    ip -n "$ns" link set lo up
    echo "$ns"
}

# in_ns NS LOG CMD...: starts CMD in namespace NS in the background, output
# to LOG; its pid goes to PIDS (and BG_PID).
in_ns() {
    local ns="$1" log="$2"; shift 2
    ip netns exec "$ns" "$@" >"$log" 2>&1 &
    BG_PID=$!
    PIDS+=("$BG_PID")
}

# start_camera_netns LOG: the camera under the monitor in $CAM with the
# opt-in, and the cable watcher beside it.
start_camera_netns() {
    local log="$1"
    ip netns exec "$CAM" env ORVA_NETNS=1 "$TOOLS/orva-monitor" -- "$BUILD/core/orva" >"$log" 2>&1 &
    MONITOR_PID=$!
    PIDS+=("$MONITOR_PID")
    in_ns "$CAM" "$E2E_ROOT/linkwatch.log" env ORVA_NETNS=1 "$TOOLS/orva-linkwatch" eth0
}

# _child_pid PARENT [NAME]: the first process whose parent is PARENT (and
# whose command name is NAME), host pids.
_child_pid() {
    local d st ppid name
    for d in /proc/[0-9]*; do
        { st="$(<"$d/status")"; } 2>/dev/null || continue
        ppid="${st#*$'\n'PPid:$'\t'}"; ppid="${ppid%%$'\n'*}"
        [[ "$ppid" == "$1" ]] || continue
        name="${st#Name:$'\t'}"; name="${name%%$'\n'*}"
        [[ -z "${2:-}" || "$name" == "$2" ]] && { echo "${d#/proc/}"; return 0; }
    done
    return 1
}

# start_card_camera LOG: starts orva-hotplug and the monitor with its camera
# in mount and pid namespaces of their own (`unshare -m -p -f --kill-child
# --mount-proc --propagation private`) inside this test's network namespace:
# the card's mount and its fusefat driver end with them, and SIGKILL to
# CARD_UNSHARE_PID is a power cut. The monitor's STATE lines carry that
# namespace's pids; this sets MONITOR_PID and CAMERA_PID to host pids.
# stop_card_camera stops the camera by SIGTERM to the monitor and ends with
# SIGKILL to the unshare (which ignores SIGTERM); the script's cleanup runs
# it for a camera still up.
start_card_camera() {
    local log="$1" i inner=""
    MONITOR_PID=""
    unshare -m -p -f --kill-child --mount-proc --propagation private \
        bash -c '"$1/orva-hotplug" >"$2.hotplug" 2>&1 & h=$!; "$1/orva-monitor" -- "$3"; kill "$h"; wait "$h"' \
        _ "$TOOLS" "$log" "$BUILD/core/orva" >"$log" 2>&1 &
    CARD_UNSHARE_PID=$!
    for ((i = 0; i < 200; i++)); do
        [[ -n "$inner" ]] || inner="$(_child_pid "$CARD_UNSHARE_PID")" || true
        [[ -n "$inner" ]] && MONITOR_PID="$(_child_pid "$inner" orva-monitor)" && break
        sleep 0.05
    done
    [[ -n "$MONITOR_PID" ]] || fail "no monitor under unshare"
    wait_for "$log" '^STATE ORVA_START_DONE' 30
    CAMERA_PID="$(_child_pid "$MONITOR_PID")" || fail "no camera under the monitor"
}

stop_card_camera() {
    local i
    [[ -n "${CARD_UNSHARE_PID:-}" ]] || return 0
    [[ -n "${MONITOR_PID:-}" ]] && kill -TERM "$MONITOR_PID" 2>/dev/null || true
    for ((i = 0; i < 200; i++)); do
        [[ -n "${MONITOR_PID:-}" && -d "/proc/$MONITOR_PID" ]] || break
        sleep 0.05
    done
    kill -KILL "$CARD_UNSHARE_PID" 2>/dev/null || true
    wait "$CARD_UNSHARE_PID" 2>/dev/null || true
    CARD_UNSHARE_PID=""
}
