#!/usr/bin/env bash
# Installs what is missing, builds, lays out a fresh run root from rootfs/ and
# runs the camera under its process monitor in the foreground (Ctrl-C stops it).
# The run root is $ORVA_ROOT when set, else build/run-root.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
orva_install_deps
orva_build
ROOT="${ORVA_ROOT:-$BUILD/run-root}"
"$REPO/scripts/mkroot.sh" "$REPO/rootfs" "$ROOT"
export ORVA_ROOT="$(cd "$ROOT" && pwd)"
echo "camera root: $ORVA_ROOT"
# The hot-plug service turns `orva-sdcard insert|remove` into card events.
"$BUILD/tools/orva-hotplug" &
hotplug=$!
trap 'kill "$hotplug" 2>/dev/null' EXIT
"$BUILD/tools/orva-monitor" -- "$BUILD/core/orva"
