#!/usr/bin/env bash
# Runs a unit-test or fuzz-replay binary in a System V IPC namespace of its
# own. Test roots derive their own IPC keys, so the blob, its semaphore and the
# log areas they create would stay in the host's table after the test (a full
# run makes thousands); the kernel frees a namespace's objects with its last
# process, however the test ends. Without the rights for a namespace the
# binary runs as it is.
if [[ $(id -u) -eq 0 ]] && unshare --ipc true 2>/dev/null; then
    exec unshare --ipc -- "$@"
elif unshare --user --map-root-user --ipc true 2>/dev/null; then
    exec unshare --user --map-root-user --ipc -- "$@"
fi
exec "$@"
