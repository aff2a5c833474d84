#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with ctest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
orva_install_deps
orva_build
cd "$BUILD"
ctest -j "$(nproc)" --output-on-failure --timeout 600 "$@"
