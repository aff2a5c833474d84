#!/usr/bin/env bash
# Builds the storage unit tests with ThreadSanitizer in build-tsan/ and runs
# the disk manager's cases (its thread, queue and reference count), and the
# recorder's: the record thread over live stream buffers with the handlers
# on the test's thread, the state machine's handlers and timers, the card
# watch; the older layout's data-sync thread and context pool.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${ORVA_TSAN_BUILD:-$repo/build-tsan}"
cmake -S "$repo" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_C_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$out" -j "${JOBS:-8}" --target storage_cardcam_tests storage_recorder_tests storage_rec_thread_tests storage_v1_tests
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$out/tests/unit/storage/storage_cardcam_tests" --gtest_filter='DiskMgrTest.*:FakeCapacity.*'
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$out/tests/unit/storage/storage_rec_thread_tests"
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$out/tests/unit/storage/storage_recorder_tests" --gtest_filter='RecorderTest.*:DiskWatch.*:SdStatus.*'
# The older layout's data-sync thread under 1000 signals and the context
# pool and entry caches, the contexts' open, close and release.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$out/tests/unit/storage/storage_v1_tests" --gtest_filter='V1Store.ThousandSignals*:V1Pool.*:V1Contexts.*:V1GenCard.*:SnapFiles.ZoneFree*'
