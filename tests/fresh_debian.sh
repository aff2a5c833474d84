#!/usr/bin/env bash
# fresh_debian.sh [ROOT]: the README's test command on a fresh Debian 12
# machine, as far as one can be had without a VM: a bookworm root made with
# debootstrap (systemd and systemd-timesyncd installed, as on a standard
# install), this repository's HEAD cloned into it, and scripts/test.sh run
# there as root in a PID and mount namespace of its own whose root it is
# (pivot_root; proc, sys, dev with dev/pts and dev/fuse, and a fresh run
# mounted inside).
#
# Before and after the run it records `dpkg -l systemd-timesyncd`, the boot
# links (/etc/systemd/system/*.wants, the rc?.d start links), and the
# processes of the root's PID namespace; where systemd is not PID 1 there
# (a chroot is not booted) the process list is what shows a started service.
# It passes when systemd-timesyncd is still installed, no boot link was added,
# no process outlives the run, scripts/test.sh passed, and the clock tests
# ran against chronyd (an SNTP server, unpacked by the test command).
#
# ROOT (default /work/fresh/bookworm) must lie outside the repository; an
# old one is removed first. The mounts live in the namespace and go with it,
# and every process of the namespace ends with it, however the run ends.
#
# FRESH_CPUS=N runs the test command on N CPUs (its build and ctest take
# -j $(nproc), which follows the CPU set). FRESH_CTEST_ARGS passes arguments
# to ctest (for example "-R e2e_clock" for a short check). The report is
# ROOT.report beside the root.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROOT="$(realpath -m "${1:-/work/fresh/bookworm}")"
REPORT="$ROOT.report"
case "$ROOT/" in
"$REPO"/*) echo "fresh_debian: $ROOT lies inside the repository" >&2; exit 2 ;;
/ | /usr/* | /etc/* | /bin/* | /lib/* | /var/lib/*) echo "fresh_debian: refusing $ROOT" >&2; exit 2 ;;
esac
[[ $(id -u) -eq 0 ]] || { echo "fresh_debian: needs root (debootstrap, mounts)" >&2; exit 2; }
# shellcheck source=../scripts/common.sh
source "$REPO/scripts/common.sh"
command -v debootstrap >/dev/null || orva_install_packages debootstrap

# The Debian mirror this machine's apt uses.
MIRROR="$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources |
    grep -oE 'https?://[^ ]*/debian/?( |$)' | grep -v security | head -1 | tr -d ' ' || true)"
MIRROR="${MIRROR:-http://deb.debian.org/debian}"
SECURITY="$(grep -hsoE 'https?://[^ ]*/debian-security/?' /etc/apt/sources.list /etc/apt/sources.list.d/* | head -1 || true)"
SECURITY="${SECURITY:-http://deb.debian.org/debian-security}"

NS_PID=""
finish() {
    local rc=$?
    # The namespace's first process is its init: ending it ends every
    # process inside and, with the last of them, the mounts.
    if [[ -n "$NS_PID" ]] && kill -0 "$NS_PID" 2>/dev/null; then
        kill -KILL "$NS_PID" 2>/dev/null || true
        wait "$NS_PID" 2>/dev/null || true
    fi
    # No mount of a namespace is seen here, but one left by an older run
    # of another kind would be: never remove a root with a mount below it.
    if grep -qF " $ROOT/" /proc/self/mounts; then
        echo "fresh_debian: mounts left under $ROOT:" >&2
        grep -F " $ROOT/" /proc/self/mounts >&2
    fi
    exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

if grep -qF " $ROOT/" /proc/self/mounts; then
    echo "fresh_debian: something is mounted under $ROOT; not removing it" >&2
    exit 1
fi
rm -rf --one-file-system "$ROOT"
mkdir -p "$(dirname "$ROOT")"
: >"$REPORT"
say() { echo "$*" | tee -a "$REPORT"; }

say "fresh_debian: $(date -u +%FT%TZ): debootstrap bookworm from $MIRROR into $ROOT"
t0=$(date +%s)
debootstrap --include=systemd,systemd-sysv,systemd-timesyncd,dbus,sudo,git,ca-certificates,procps,less \
    bookworm "$ROOT" "$MIRROR" >"$ROOT.debootstrap.log" 2>&1 ||
    { tail -20 "$ROOT.debootstrap.log" >&2; exit 1; }
say "fresh_debian: root made in $(($(date +%s) - t0)) s"
cat >"$ROOT/etc/apt/sources.list" <<EOF
deb $MIRROR bookworm main
deb $MIRROR bookworm-updates main
deb $SECURITY bookworm-security main
EOF
# The sandbox's apt settings that are about reaching the mirror (not about
# what is installed): a mirror snapshot has old Valid-Until dates.
for f in /etc/apt/apt.conf.d/99*; do
    [[ -f "$f" ]] && grep -qE '^Acquire::Check-(Valid-Until|Date)' "$f" &&
        grep -E '^Acquire::Check-(Valid-Until|Date)' "$f" >"$ROOT/etc/apt/apt.conf.d/${f##*/}"
done
cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
# Certificate authorities this machine adds locally: where the network
# inspects TLS, the npm registry is reached only through them.
LOCAL_CAS=0
for f in /usr/local/share/ca-certificates/*.crt; do
    [[ -f "$f" ]] || continue
    cp "$f" "$ROOT/usr/local/share/ca-certificates/"
    LOCAL_CAS=1
done
((LOCAL_CAS)) && chroot "$ROOT" update-ca-certificates >/dev/null 2>&1
echo fresh-debian >"$ROOT/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 fresh-debian\n::1 localhost ip6-localhost ip6-loopback\n' >"$ROOT/etc/hosts"

HEAD_SHA="$(git -C "$REPO" rev-parse HEAD)"
git clone -q "$REPO" "$ROOT/root/orva"
git -C "$ROOT/root/orva" checkout -q "$HEAD_SHA"
say "fresh_debian: cloned $HEAD_SHA into /root/orva"

# What runs inside: the records before, the test command, the records after.
cat >"$ROOT/root/fresh-run.sh" <<'EOF'
#!/bin/bash
set -u
export HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
# Node reads the system's authorities only when told to.
[[ -n "${FRESH_NODE_CAS:-}" ]] && export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
unset ORVA_BUILD ORVA_CMAKE_ARGS
OUT=/root/fresh-records
mkdir -p "$OUT"
record() {
    local tag=$1
    dpkg -l systemd-timesyncd >"$OUT/timesyncd.$tag" 2>&1
    # Processes of this namespace other than this script and the ones it
    # runs for the record.
    ps -eo pid=,ppid=,comm=,args= | awk -v me=$$ '$1 != 1 && $1 != me && $2 != me' >"$OUT/ps.$tag"
    systemctl list-units --type=service --state=running --no-pager >"$OUT/units.$tag" 2>&1 || true
    find /etc/systemd/system -mindepth 2 -maxdepth 2 -path '*.wants/*' | sort >"$OUT/wants.$tag"
    find /etc/rc[0-6S].d -name 'S*' 2>/dev/null | sort >"$OUT/rc.$tag"
}
record before
cd /root/orva
nproc >"$OUT/nproc"
# shellcheck disable=SC2086
scripts/test.sh ${FRESH_CTEST_ARGS:-} >"$OUT/test.log" 2>&1
echo $? >"$OUT/test.rc"
# A moment for anything the run left to show itself.
sleep 2
record after
EOF
chmod 755 "$ROOT/root/fresh-run.sh"

CPUSET=()
[[ -n "${FRESH_CPUS:-}" ]] && CPUSET=(taskset -c "0-$((FRESH_CPUS - 1))")
say "fresh_debian: running scripts/test.sh${FRESH_CTEST_ARGS:+ $FRESH_CTEST_ARGS} inside${FRESH_CPUS:+ on $FRESH_CPUS CPUs}"
t1=$(date +%s)
# PID 1 of the namespace is this shell: it mounts what a booted machine has
# and runs the script in the root. Its mounts are private to the namespace.
"${CPUSET[@]}" unshare --mount --pid --fork --kill-child --propagation private \
    env FRESH_CTEST_ARGS="${FRESH_CTEST_ARGS:-}" FRESH_NODE_CAS="$( ((LOCAL_CAS)) && echo 1)" ROOT="$ROOT" bash -c '
    set -e
    # The root a mount of its own, as / is on a machine (unshare -m, which
    # the tests use, changes the propagation of /).
    mount --bind "$ROOT" "$ROOT"
    mount -t proc proc "$ROOT/proc"
    mount --rbind /sys "$ROOT/sys"
    mount --rbind /dev "$ROOT/dev"
    [[ -e "$ROOT/dev/fuse" ]] || echo "fresh_debian: no /dev/fuse: the card tests will fail" >&2
    mount -t tmpfs -o mode=755 tmpfs "$ROOT/run"
    mkdir -p "$ROOT/run/lock" "$ROOT/run/netns" "$ROOT/.oldroot"
    # The root becomes the namespace'"'"'s own (pivot_root, not only chroot):
    # a test that enters the camera'"'"'s mount namespace (nsenter -m) lands at
    # that namespace'"'"'s root, which must be the fresh machine'"'"'s.
    cd "$ROOT"
    pivot_root . .oldroot
    umount -l /.oldroot
    rmdir /.oldroot
    exec /root/fresh-run.sh
' &
NS_PID=$!
wait "$NS_PID" || true
NS_PID=""
t2=$(date +%s)

R="$ROOT/root/fresh-records"
fails=0
check() { # check OK-TEXT FAIL-TEXT COMMAND...
    local ok=$1 bad=$2
    shift 2
    if "$@"; then say "  ok:   $ok"; else say "  FAIL: $bad"; fails=$((fails + 1)); fi
}
say "fresh_debian: scripts/test.sh ended after $((t2 - t1)) s on $(cat "$R/nproc" 2>/dev/null || echo '?') CPUs, exit $(cat "$R/test.rc" 2>/dev/null || echo '?')"
for tag in before after; do
    say "--- $tag: dpkg -l systemd-timesyncd"
    tail -1 "$R/timesyncd.$tag" 2>/dev/null | tee -a "$REPORT"
    say "--- $tag: systemctl list-units --type=service --state=running"
    head -3 "$R/units.$tag" 2>/dev/null | tee -a "$REPORT"
    say "--- $tag: processes in the namespace (beside PID 1 and the recording shell): $(wc -l <"$R/ps.$tag" 2>/dev/null || echo '?')"
    cat "$R/ps.$tag" 2>/dev/null | tee -a "$REPORT"
    say "--- $tag: boot links: $(cat "$R/wants.$tag" "$R/rc.$tag" 2>/dev/null | wc -l)"
done
say "--- the test command's closing lines"
grep -E 'tests passed|tests failed|Total Test time|installing:|unpacked chronyd|left disabled' "$R/test.log" 2>/dev/null | tail -12 | tee -a "$REPORT"
sed -n '/^The following tests FAILED:/,$p' "$R/test.log" 2>/dev/null | head -40 | tee -a "$REPORT"
say "--- checks"
check "systemd-timesyncd still installed" "systemd-timesyncd no longer installed" \
    grep -qE '^ii +systemd-timesyncd' "$R/timesyncd.after"
new_links="$(comm -13 <(cat "$R/wants.before" "$R/rc.before" | sort) <(cat "$R/wants.after" "$R/rc.after" | sort))"
check "no boot link added" "boot links added: $new_links" test -z "$new_links"
check "no process left running after the run" "processes left: $(awk '{print $3}' "$R/ps.after" | sort -u | tr '\n' ' ')" \
    test ! -s "$R/ps.after"
check "scripts/test.sh passed" "scripts/test.sh failed (exit $(cat "$R/test.rc" 2>/dev/null || echo '?'))" \
    grep -qx 0 "$R/test.rc"
LASTLOG="$ROOT/root/orva/build/Testing/Temporary/LastTest.log"
clock_ran() {
    [[ -x "$ROOT/root/orva/build/deb/chrony/usr/sbin/chronyd" ]] &&
        grep -qE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: e2e_clock_sntp \.+ +Passed' "$R/test.log"
}
if [[ -n "${FRESH_CTEST_ARGS:-}" ]] && ! grep -q e2e_clock_sntp "$R/test.log"; then
    say "  skip: the clock tests were not among FRESH_CTEST_ARGS=$FRESH_CTEST_ARGS"
else
    check "the clock tests ran against chronyd (e2e_clock_sntp passed, chronyd unpacked under build/deb)" \
        "e2e_clock_sntp did not pass against chronyd (see $LASTLOG)" clock_ran
fi
say "fresh_debian: $((fails == 0 ? 1 : 0)) (1 = pass), $fails check(s) failed; report $REPORT, log $R/test.log"
((fails == 0))
