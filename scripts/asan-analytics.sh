#!/usr/bin/env bash
# The detectors' and alarms' unit tests under AddressSanitizer and UBSan
# (g++, build-asan/), then the fuzz targets over the region sections, the
# detector and alarm messages and the analytics controls, replayed over
# their corpora in the clang libFuzzer build (build-fuzz/, ASan and UBSan as
# well). Stops at the first report. ORVA_CMAKE_ARGS goes to the first build,
# ORVA_FUZZ_CMAKE_ARGS to the second.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${JOBS:-8}"
out="${ORVA_ASAN_BUILD:-$repo/build-asan}"
san="-fsanitize=address,undefined -fno-omit-frame-pointer"
# Warnings are not errors here: with the sanitizers g++ sees truncations and
# overflows in code the plain build (warnings as errors) compiles cleanly.
cmake -S "$repo" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_BUILD_BENCH=OFF \
  "-DORVA_TEST_DIRS=analytics;alarm" "-DCMAKE_CXX_FLAGS=$san" "-DCMAKE_C_FLAGS=$san" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" ${ORVA_CMAKE_ARGS:-} -DORVA_WERROR=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target analytics_tests alarm_tests
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
(cd "$out" && ctest -j "$jobs" --output-on-failure -R '^(DetectTest|TrajEnTest|DrTest|MdTest|AlarmTest|IntrusionAlarm)\.')
fuzz="${ORVA_FUZZ_BUILD:-$repo/build-fuzz}"
cmake -S "$repo" -B "$fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVA_BUILD_FUZZ=ON \
  -DORVA_BUILD_TESTS=OFF -DORVA_BUILD_BENCH=OFF ${ORVA_FUZZ_CMAKE_ARGS:-} >/dev/null
targets=(dr_regions alarm_msgs md_msgs ams_control)
cmake --build "$fuzz" -j "$jobs" --target "${targets[@]/#/fuzz_}"
for t in "${targets[@]}"; do
  "$fuzz/fuzz/$t/fuzz_$t" -runs=0 "$repo/fuzz/$t/corpus"
done
