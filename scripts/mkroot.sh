#!/usr/bin/env bash
# mkroot.sh ROOTFS ROOT: lays out a fresh camera root from the repository's
# rootfs/ (the device's file-system content). An existing ROOT is emptied
# first, but only if an earlier mkroot made it (it holds .orva-root).
set -euo pipefail
src="$1"; dst="$2"
[[ -n "$dst" && "$dst" != "/" ]] || { echo "mkroot: refusing root '$dst'" >&2; exit 2; }
if [[ -e "$dst" ]]; then
    if [[ -e "$dst/.orva-root" ]]; then
        find "$dst" -mindepth 1 -delete
    elif [[ -n "$(ls -A "$dst")" ]]; then
        echo "mkroot: $dst is not empty and was not made by mkroot" >&2; exit 2
    fi
fi
mkdir -p "$dst"
cp -a "$src/." "$dst/"
mkdir -p "$dst/tmp" "$dst/proc/sys/vm" "$dst/dev" "$dst/sys/class/gpio" "$dst/var/run"
: > "$dst/proc/sys/vm/drop_caches"
touch "$dst/.orva-root"
