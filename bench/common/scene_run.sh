# Sourced by the analytics benches' run.sh after they set `here`:
#   . "$here/../common/scene_run.sh" NAME DEFAULT_FRAMES "$@"
# Takes [BUILD_DIR] [FRAMES] from the bench's command line (the build tree
# and DEFAULT_FRAMES when not given) into `build` and `frames`, makes a
# temporary folder `tmp` (/tmp/orva-bench-NAME-*) removed at exit, and
# records the scripted street scene from the simulated sensor into
# "$tmp/scene.y4m".
build="${3:-$here/../../build}"
frames="${4:-$2}"
tmp="$(mktemp -d "/tmp/orva-bench-$1-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
"$build/bench/analytics/analytics_bench" record "$tmp/scene.y4m" "$frames"
