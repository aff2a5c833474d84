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
exec "$BUILD/tools/orva-monitor" -- "$BUILD/core/orva"
