#!/usr/bin/env bash
# stress_run.sh [BUILD] [CTEST ARGS...]: the whole ctest suite of BUILD
# (default: the build folder scripts/test.sh uses) on a machine that is
# deliberately loaded: stress-ng keeps every CPU busy beside it at normal
# priority, as other work on a shared machine would.
#
# The suite runs once with the options of scripts/test.sh but without its
# repeat; the tests that failed are then run once more, still under load.
# The report names the tests that failed on the first try and those that
# failed twice (which would fail scripts/test.sh), with the load seen, and is
# kept in BUILD/Testing/stress-run.txt. Exit 0 when no test failed twice.
#
# STRESS_CPUS=N sets the number of stress-ng workers (default: nproc).
# Installs stress-ng when it is missing (it starts no service).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
if [[ $# -gt 0 && "$1" != -* ]]; then
    BUILD="$(cd "$1" && pwd)"
    shift
fi
[[ -f "$BUILD/CTestTestfile.cmake" ]] || { echo "stress_run: $BUILD is no build folder" >&2; exit 2; }
command -v stress-ng >/dev/null || orva_install_packages stress-ng

CPUS="${STRESS_CPUS:-$(nproc)}"
REPORT="$BUILD/Testing/stress-run.txt"
LOG1="$BUILD/Testing/stress-run-first.log"
LOG2="$BUILD/Testing/stress-run-second.log"
mkdir -p "$BUILD/Testing"

stress-ng --cpu "$CPUS" --quiet </dev/null >/dev/null 2>&1 &
STRESS=$!
stop_stress() {
    kill -TERM "$STRESS" 2>/dev/null || true
    wait "$STRESS" 2>/dev/null || true
}
trap stop_stress EXIT
trap 'exit 130' INT TERM HUP

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
# Names of the tests a ctest log lists as failed (its closing list).
failed_in() {
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$1" |
        sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \([^)]*\)[[:space:]]*$/\1/p' | sed -E 's/ +# GetParam\(\).*$//' | sort -u
}

cd "$BUILD"
t0=$(date +%s)
load0="$(loadavg)"
echo "stress_run: stress-ng --cpu $CPUS beside ctest -j $(nproc) in $BUILD (load average $load0)"
ctest -j "$(nproc)" --output-on-failure --timeout 600 "$@" >"$LOG1" 2>&1 || true
load1="$(loadavg)"
mapfile -t first < <(failed_in "$LOG1")
total="$(sed -nE 's/.*tests passed, [0-9]+ tests failed out of ([0-9]+)/\1/p' "$LOG1" | tail -1)"
second=()
if ((${#first[@]})); then
    ctest -j "$(nproc)" --output-on-failure --timeout 600 --rerun-failed >"$LOG2" 2>&1 || true
    mapfile -t second < <(failed_in "$LOG2")
fi
t1=$(date +%s)
load2="$(loadavg)"
# A test that failed first but is not among the second run's failures passed
# on its second try.
once=()
for n in "${first[@]}"; do
    printf '%s\n' "${second[@]}" | grep -qxF "$n" || once+=("$n")
done
{
    echo "stress run: $(date -u +%FT%TZ), ${total:-?} tests, $((t1 - t0)) s, stress-ng --cpu $CPUS, $(nproc) CPUs"
    echo "load average: $load0 at the start, $load1 after the first try, $load2 at the end"
    echo "failed on the first try: ${#first[@]}${first[*]:+ (${first[*]})}"
    echo "failed on the first try, passed on the second: ${#once[@]}${once[*]:+ (${once[*]})}"
    echo "failed twice: ${#second[@]}${second[*]:+ (${second[*]})}"
    echo "logs: $LOG1${second[*]:+ $LOG2}"
} | tee "$REPORT"
((${#second[@]} == 0))
