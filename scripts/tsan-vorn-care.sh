#!/usr/bin/env bash
# Builds the cloud test camera and its tools with ThreadSanitizer in
# build-tsan/ and runs the event client's clip cases against it (the clip
# thread, its locks and the stream buffers' writers). A report with a frame
# in cloud/vorn_care/ fails the run.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${ORVA_TSAN_BUILD:-$repo/build-tsan}"
cmake -S "$repo" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_TSAN=ON -DORVA_BUILD_BENCH=OFF \
  ${ORVA_CMAKE_ARGS:-} >/dev/null
cmake --build "$out" -j "${JOBS:-8}" --target orva-e2e-cloudcam orva-monitor orva-cli orva-msg
export ORVA_BUILD_DIR="$out" ORVA_SOURCE_DIR="$repo"
export VC_SETTLE_S="${VC_SETTLE_S:-12}"
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Reports whose stacks stay outside the event client (the process start-up,
# other modules) are listed but do not fail the run.
rc=0
for c in ${VC_CASES:-clip standby mask}; do
  keep="$out/tsan-vorn-care-$c"
  if ! VC_KEEP="$keep" bash "$repo/tests/e2e/box.sh" "tsan_vorn_care_$c" /usr/bin/python3 \
      "$repo/tests/e2e/vorn_care/vc_test.py" "$c" >"$keep.out" 2>&1; then
    echo "$c: case FAILED (see $keep.out)"; rc=1
  fi
  log="$keep/camera.log"
  ours=$(awk '/WARNING: ThreadSanitizer/{r=$0; hit=0} /cloud\/vorn_care\//{hit=1} /SUMMARY: ThreadSanitizer/{if (hit) n++} END{print n+0}' "$log")
  all=$(grep -c "SUMMARY: ThreadSanitizer" "$log" || true)
  echo "$c: $all report(s), $ours in the event client"
  grep "SUMMARY: ThreadSanitizer" "$log" | sed 's/^[0-9.]* /  /' | sort | uniq -c || true
  [ "$ours" = 0 ] || rc=1
done
exit $rc
