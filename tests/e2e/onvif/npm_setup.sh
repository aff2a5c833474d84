#!/usr/bin/env bash
# Installs the npm test peers pinned in package-lock.json into DIR/node_modules
# with `npm ci`, unless DIR already holds that very lock's install. Bounded in
# time: without the registry it fails in about a minute, saying so, and the
# cases that need the client then fail for want of it.
#   npm_setup.sh DIR
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
DIR="$1"
command -v npm >/dev/null || { echo "npm is not installed (Debian packages nodejs and npm)" >&2; exit 1; }
mkdir -p "$DIR"
if [[ -f "$DIR/node_modules/.orva-lock" ]] && cmp -s "$HERE/package-lock.json" "$DIR/node_modules/.orva-lock"; then
    echo "npm test peers up to date in $DIR"
    exit 0
fi
cp "$HERE/package.json" "$HERE/package-lock.json" "$DIR/"
rc=0
(cd "$DIR" && timeout 120 npm ci --no-audit --no-fund --fetch-retries=1 --fetch-timeout=20000 \
    --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=5000) || rc=$?
if ((rc)); then
    echo "npm ci in $DIR failed (exit $rc): is the npm registry reachable?" >&2
    rm -rf "$DIR/node_modules"
    exit 1
fi
cp "$HERE/package-lock.json" "$DIR/node_modules/.orva-lock"
echo "npm test peers installed in $DIR"
