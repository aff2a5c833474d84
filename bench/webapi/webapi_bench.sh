#!/usr/bin/env bash
# Local API throughput: the camera against nginx (one worker), side by side
# in one run, with wrk (-t2 -c16, "Connection: close", one request per
# connection as the camera's protocol has it):
#   static   GET / (the index page, the same file from both);
#   passthru an authenticated "securePassthrough" whose inner request is a
#            "get", replayed with the same seq and tag within the sequence
#            check's grace period; nginx answers the same URL with the
#            camera's answer text, a constant it never computes (no login,
#            no decryption, no data store, no encryption of the answer):
#            a ceiling for the camera, not a like-for-like peer.
#
#   ORVA_BUILD_DIR=build bench/webapi/webapi_bench.sh [SECONDS=8] [ROUNDS=1]
#
# Needs root (it runs in a network namespace of its own), nginx and wrk
# (installed with apt-get when missing). Prints requests/s and the ratios
# camera/nginx per round. Not a test. With ORVA_BENCH_PERF=DIR the camera's
# event-loop thread is recorded with perf during its runs of the last round
# (DIR/static.data, DIR/passthru.data; perf report -i ... --tid from
# DIR/tid; ORVA_BENCH_PERF_CG="--call-graph dwarf" for full call chains).
# With ORVA_BENCH_BEFORE=DIR (another build folder, e.g. one of main's code
# with core/orva and tools/orva-monitor) each round runs twice, that build's
# camera first, then this one's, each with a fresh root and a fresh nginx:
# before and after side by side in one run.
set -euo pipefail
if [[ -n "${ORVA_BENCH_BEFORE:-}" ]]; then
    before="$ORVA_BENCH_BEFORE"
    unset ORVA_BENCH_BEFORE
    for ((pair = 1; pair <= ${2:-1}; pair++)); do
        for side in before after; do
            dir=$([[ $side == before ]] && echo "$before" || echo "${ORVA_BUILD_DIR:?set ORVA_BUILD_DIR}")
            echo "== round $pair, $side ($dir)"
            ORVA_BUILD_DIR="$dir" bash "$0" "${1:-8}" 1 | grep -E '^(round|1 )'
        done
    done
    exit 0
fi
# The packages come first: the namespace below has no route to a mirror.
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
    apt-get install -y nginx-light wrk >/dev/null
fi
if [[ "${ORVA_BENCH_IN_NS:-}" != 1 ]]; then
    exec env ORVA_BENCH_IN_NS=1 unshare -n bash "$0" "$@"
fi
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "${ORVA_BUILD_DIR:?set ORVA_BUILD_DIR to the build folder}" && pwd)"
SECS="${1:-8}"
ROUNDS="${2:-1}"
PY=/usr/bin/python3
HERE="$SRC/bench/webapi"
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

. "$SRC/bench/common/bench_camera.sh"
bench_root webapi
bench_start_camera "$BUILD/core/orva"
for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null http://127.0.0.1/ && break
    sleep 0.05
done

# The root account logs in once; its session is kept in the work folder.
"$PY" - "$SRC" "$WORK" <<'PYEOF'
import json, sys
sys.path.insert(0, sys.argv[1] + "/tests/e2e/webapi_client")
import client
c = client.Client("127.0.0.1", 80)
c.login()
json.dump(c.state(), open(sys.argv[2] + "/session.json", "w"))
PYEOF

# bump: the passthrough request with the session's next seq, sent once and
# checked (a new highest seq: the grace period runs for the next 30 s), then
# what wrk replays (body, seq and tag headers) and the answer text nginx
# gives.
bump() {
    "$PY" - "$SRC" "$WORK" <<'PYEOF'
import json, sys
sys.path.insert(0, sys.argv[1] + "/tests/e2e/webapi_client")
import client
work = sys.argv[2]
c = client.Client("127.0.0.1", 80)
c.load_state(json.load(open(work + "/session.json")))
inner = {"method": "get", "device_info": {"name": "basic_info"}}
body = c.envelope(inner).encode()
seq = c.take_seq()
tag = c.tag_for(body, seq)
r = c.raw(None, body=body, seq=seq, tag=tag)
if r.status != 200 or not isinstance(r.json, dict) or r.json.get("error_code") != 0:
    sys.exit("passthrough request refused: %d %r" % (r.status, r.body[:200]))
json.dump(c.state(), open(work + "/session.json", "w"))
def lua(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
with open(work + "/passthru.lua", "w") as f:
    f.write("wrk.method = \"POST\"\n")
    f.write("wrk.body = %s\n" % lua(body.decode()))
    f.write("wrk.headers[\"Content-Type\"] = \"application/json\"\n")
    f.write("wrk.headers[\"Connection\"] = \"close\"\n")
    f.write("wrk.headers[\"seq\"] = \"%d\"\n" % seq)
    f.write("wrk.headers[\"vorn_tag\"] = \"%s\"\n" % tag)
with open(work + "/path", "w") as f:
    f.write(c.token_path())
with open(work + "/answer.json", "w") as f:
    f.write(r.body.decode())
PYEOF
}
bump

# nginx with its own configuration, files and pid under the work folder.
mkdir -p "$WORK/nginx/html"
# The worker drops root for nginx's default user, which must reach the page.
chmod 0711 "$WORK"
cp "$ORVA_ROOT/www/admin/Index.htm" "$WORK/nginx/html/Index.htm"
answer=$(sed -e 's/[\\&|]/\\&/g' -e "s/'/\\\\'/g" "$WORK/answer.json")
sed -e "s|@WORK@|$WORK|g" -e "s|@ANSWER@|$answer|" "$HERE/nginx.conf.in" >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=($!)
for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null http://127.0.0.1:8088/ && break
    sleep 0.05
done
cmp <(curl -s http://127.0.0.1/) <(curl -s http://127.0.0.1:8088/) ||
    { echo "the two servers do not serve the same index page" >&2; cat "$WORK/nginx/error.log" >&2; curl -si http://127.0.0.1:8088/ >&2; exit 1; }

# rate URL [LUA [PERF_NAME]]: requests/s of one wrk run; reports socket
# errors and answers other than 200.
rate() {
    local out perf=""
    if [[ -n "${3:-}" && -n "${ORVA_BENCH_PERF:-}" && $r == "$ROUNDS" ]]; then
        mkdir -p "$ORVA_BENCH_PERF"
        echo "$CAM_PID" >"$ORVA_BENCH_PERF/tid"
        perf record -q ${ORVA_BENCH_PERF_CG:--g} -t "$CAM_PID" -o "$ORVA_BENCH_PERF/$3.data" -- sleep "$SECS" >/dev/null 2>&1 &
        perf=$!
    fi
    out=$(wrk -t2 -c16 -d"${SECS}s" -H 'Connection: close' ${2:+-s "$2"} "$1" 2>&1)
    [[ -n "$perf" ]] && wait "$perf"
    echo "$out" >>"$WORK/wrk.log"
    if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
        echo "wrk saw errors against $1:" >&2
        echo "$out" >&2
    fi
    awk '/^Requests\/sec:/ { printf "%d", $2 }' <<<"$out"
}

path=$(cat "$WORK/path")
echo "load at the start: $(uptime)"
echo "passthru: nginx returns the camera's answer as a fixed text, a ceiling rather than a peer"
printf '%-6s %-9s %10s %10s %7s\n' round request camera nginx ratio
for ((r = 1; r <= ROUNDS; r++)); do
    cs=$(rate http://127.0.0.1/ "" static)
    ns=$(rate http://127.0.0.1:8088/)
    printf '%-6s %-9s %10s %10s %7s\n' "$r" static "$cs" "$ns" "$(awk -v a="$cs" -v b="$ns" 'BEGIN { printf "%.2f", a / b }')"
    bump
    cp=$(rate "http://127.0.0.1$path" "$WORK/passthru.lua" passthru)
    np=$(rate "http://127.0.0.1:8088$path" "$WORK/passthru.lua")
    printf '%-6s %-9s %10s %10s %7s\n' "$r" passthru "$cp" "$np" "$(awk -v a="$cp" -v b="$np" 'BEGIN { printf "%.2f", a / b }')"
done
echo "load at the end: $(uptime)"
