#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with ctest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
orva_install_deps
orva_unpack_chronyd
orva_build
cd "$BUILD"
# A test that fails is run once more: a few end-to-end cases are timing-
# sensitive on a fully loaded machine (listed in the issues' notes); one that
# fails twice fails the run.
ctest -j "$(nproc)" --output-on-failure --timeout 600 --repeat until-pass:2 "$@"
