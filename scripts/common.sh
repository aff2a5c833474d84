# Shared by run.sh and test.sh: install what is missing, then configure and build.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ORVA_BUILD:-$REPO/build}"

# Debian's hook that maintainer scripts ask before they start or restart a
# service; ours answers "not allowed" (101) for the time of an install.
ORVA_POLICY_RC=/usr/sbin/policy-rc.d
ORVA_POLICY_SAVED=/usr/sbin/policy-rc.d.orva-saved
ORVA_POLICY_MARK="# orva install: no service is started"

orva_sudo() {
    if [[ $(id -u) -ne 0 ]]; then sudo "$@"; else "$@"; fi
}

# The links that make a unit or init script start at boot.
orva_enabled_links() {
    local l
    LC_ALL=C find /etc/systemd/system /etc/rc[0-6S].d -mindepth 1 -maxdepth 2 -type l \
        \( -path '*.wants/*' -o -path '*.requires/*' -o -path '/etc/systemd/system/*' -o -name 'S*' \) \
        2>/dev/null | LC_ALL=C sort | while read -r l; do
        # A mask is no start at boot.
        [[ "$(readlink "$l")" == /dev/null ]] || echo "$l"
    done
}

orva_policy_restore() {
    if [[ -e "$ORVA_POLICY_SAVED" ]]; then
        orva_sudo mv -f "$ORVA_POLICY_SAVED" "$ORVA_POLICY_RC"
    elif grep -qxF "$ORVA_POLICY_MARK" "$ORVA_POLICY_RC" 2>/dev/null; then
        orva_sudo rm -f "$ORVA_POLICY_RC"
    fi
}

# orva_install_packages PKG...: apt-get install that leaves the host's
# services as they were. While it runs, no maintainer script may start or
# restart a service (an existing hook is kept aside and put back after);
# afterwards every boot link the install added is taken away again (init
# scripts through update-rc.d), and later upgrades keep them away.
orva_install_packages() {
    (($#)) || return 0
    # A hook left by an install that was cut short goes first.
    orva_policy_restore
    local before rc=0
    before="$(orva_enabled_links)"
    [[ -e "$ORVA_POLICY_RC" ]] && orva_sudo mv -f "$ORVA_POLICY_RC" "$ORVA_POLICY_SAVED"
    printf '#!/bin/sh\n%s\nexit 101\n' "$ORVA_POLICY_MARK" | orva_sudo tee "$ORVA_POLICY_RC" >/dev/null
    orva_sudo chmod 755 "$ORVA_POLICY_RC"
    trap 'orva_policy_restore; exit 130' INT TERM HUP
    orva_sudo apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive orva_sudo apt-get install -y -qq "$@" || rc=$?
    orva_policy_restore
    trap - INT TERM HUP
    local link unit
    local -A done=()
    while read -r link; do
        [[ -n "$link" ]] || continue
        unit="${link##*/}"
        case "$link" in
        /etc/rc*)
            unit="${unit#[SK][0-9][0-9]}"
            if [[ -z "${done[init:$unit]:-}" ]]; then
                echo "install: init script $unit left disabled"
                orva_sudo update-rc.d "$unit" disable >/dev/null 2>&1 || true
                done[init:$unit]=1
            fi
            [[ -e "$link" || -L "$link" ]] && [[ "${link##*/}" == S* ]] && orva_sudo rm -f "$link"
            ;;
        *)
            # deb-systemd-helper keeps its own record of the links it made
            # and does not make a removed one again on later upgrades.
            if [[ -z "${done[unit:$unit]:-}" ]]; then
                echo "install: $unit left disabled"
                done[unit:$unit]=1
            fi
            orva_sudo rm -f "$link"
            ;;
        esac
    done < <(LC_ALL=C comm -13 <(echo "$before") <(orva_enabled_links))
    if ((${#done[@]})) && [[ "$(cat /proc/1/comm 2>/dev/null)" == systemd ]]; then
        orva_sudo systemctl daemon-reload || true
    fi
    return "$rc"
}

orva_install_deps() {
    local missing=()
    while read -r pkg; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        # Node.js builds from outside Debian carry their own npm and conflict
        # with Debian's package of it: an npm on PATH is npm enough.
        [[ "$pkg" == npm ]] && command -v npm >/dev/null && continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done < "$REPO/scripts/deps.txt"
    if ((${#missing[@]})); then
        echo "installing: ${missing[*]}"
        orva_install_packages "${missing[@]}"
    fi
}

# The clock tests' NTP server is chronyd, taken from Debian's package
# without installing it: the package would replace the host's time daemon
# and run chronyd as a service that steers the host's clock. Unpacked under
# the build folder (the tests look for it there).
orva_unpack_chronyd() {
    local dest="$BUILD/deb/chrony" tmp deb
    [[ -x "$dest/usr/sbin/chronyd" ]] && return 0
    tmp="$(mktemp -d)"
    if (cd "$tmp" && apt-get download -qq chrony >/dev/null 2>&1) ||
        { orva_sudo apt-get update -qq || true; (cd "$tmp" && apt-get download -qq chrony >/dev/null); }; then
        deb="$(ls "$tmp"/chrony_*.deb)"
        mkdir -p "$dest"
        dpkg-deb -x "$deb" "$dest"
        echo "unpacked chronyd of $(basename "$deb") into $dest"
    else
        echo "could not download chrony: the clock tests that need chronyd will fail" >&2
    fi
    rm -rf "$tmp"
}

orva_build() {
    cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ORVA_CMAKE_ARGS:-} >/dev/null
    cmake --build "$BUILD" -j "$(nproc)"
}
