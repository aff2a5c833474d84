#!/usr/bin/env bash
# mkroot.sh ROOTFS ROOT: lays out a fresh camera root from the repository's
# rootfs/ (the device's file-system content). An existing ROOT is emptied
# first, but only if an earlier mkroot made it (it holds .orva-root).
set -euo pipefail
src="$1"; dst="$2"
[[ -n "$dst" && "$dst" != "/" ]] || { echo "mkroot: refusing root '$dst'" >&2; exit 2; }
if [[ -e "$dst" ]]; then
    if [[ -e "$dst/.orva-root" ]]; then
        # Never walk into a card still mounted under the root.
        real_dst="$(cd "$dst" && pwd -P)"
        while read -r _ mnt _; do
            if [[ "$mnt" == "$real_dst"/* ]]; then
                echo "mkroot: $mnt is mounted; unmount it first" >&2; exit 2
            fi
        done < /proc/self/mounts
        find "$dst" -xdev -mindepth 1 -delete
    elif [[ -n "$(ls -A "$dst")" ]]; then
        echo "mkroot: $dst is not empty and was not made by mkroot" >&2; exit 2
    fi
fi
mkdir -p "$dst"
cp -a "$src/." "$dst/"
# The prompt files under /lib/audio are made at build time
# (media/speaker/prompts); a build that has none gets them made here.
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The firmware's date is the build's (the build stamps it).
stamp="${ORVA_BUILD_DIR:-${ORVA_BUILD:-$repo/build}}/fixtime_stamp"
if [[ -f "$stamp" && -f "$dst/etc/init.d/luci_fixtime" ]]; then
    touch -r "$stamp" "$dst/etc/init.d/luci_fixtime"
fi
prompts="${ORVA_BUILD_DIR:-${ORVA_BUILD:-$repo/build}}/prompts/lib"
if [[ -d "$prompts/audio" ]]; then
    mkdir -p "$dst/lib"
    cp -a "$prompts/." "$dst/lib/"
else
    "$repo/media/speaker/prompts/mkprompts.sh" "$dst" || echo "mkroot: no prompt files under /lib/audio" >&2
fi
# The OSD fonts and bitmaps (camera/osd_data), likewise.
osd="${ORVA_BUILD_DIR:-${ORVA_BUILD:-$repo/build}}/osd"
if [[ -f "$osd/usr/bin/song-16-gb2312.bin" ]]; then
    cp -a "$osd/usr" "$osd/etc" "$dst/"
else
    /usr/bin/python3 "$repo/camera/osd_data/mkosd.py" "$dst" || echo "mkroot: no OSD fonts" >&2
fi
mkdir -p "$dst/tmp" "$dst/proc/sys/vm" "$dst/proc/sys/kernel" "$dst/dev" "$dst/sys/class/gpio" "$dst/var/run" "$dst/etc"
: > "$dst/proc/sys/vm/drop_caches"
# The kernel log of the camera root: a FIFO a test writes kernel lines into
# (the host's own /proc/kmsg is never read).
[[ -p "$dst/proc/kmsg" ]] || mkfifo -m 0600 "$dst/proc/kmsg"
# The kernel's build text in the device's form; the card checks read it.
echo "#1 SMP PREEMPT Tue Dec 24 10:00:00 CST 2024" > "$dst/proc/sys/kernel/version"
# The mount table the storage code reads is this process's own.
ln -sfn /proc/self/mounts "$dst/etc/mtab"
# The kernel's core-file pattern of the device (its default).
echo core > "$dst/proc/sys/kernel/core_pattern"
touch "$dst/.orva-root"
# Each device has its own ONVIF key pair (it deciphers the third account's and
# the no-account credential's RSA texts); it is made here, at "manufacture",
# never shipped in rootfs/. 1024 bits: its cipher texts are 172 base64
# characters. The web server never serves /www/cert.
key="$dst/www/cert/onvif/private_key.pem"
if [[ ! -e "$key" ]]; then
    mkdir -p "$(dirname "$key")"
    (umask 077; openssl genrsa -traditional -out "$key" 1024 2>/dev/null || openssl genrsa -out "$key" 1024 2>/dev/null)
    openssl rsa -in "$key" -pubout -out "$dst/www/cert/onvif/public_key.pem" 2>/dev/null
fi
# The factory management server's TLS pair, self-signed, one per root (never
# shipped in rootfs/; the web server never serves /www/cert).
zcert="$dst/www/cert/zmpd/server-cert.pem"
if [[ ! -e "$zcert" ]]; then
    mkdir -p "$(dirname "$zcert")"
    (umask 077; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
        -subj "/CN=orva-zmpd" -keyout "$dst/www/cert/zmpd/priv-key.pem" -out "$zcert" 2>/dev/null)
fi
# The maker's firmware public keys, made at build time (tools/mkfw.py key,
# build/fwkeys; never shipped in rootfs/): a device ships them.
fwkeys="${ORVA_BUILD_DIR:-${ORVA_BUILD:-$repo/build}}/fwkeys"
if [[ -f "$fwkeys/firmware-pub-key.rsa2048key" && ! -e "$dst/www/cert/firmware/firmware-pub-key.rsa2048key" ]]; then
    mkdir -p "$dst/www/cert/firmware"
    cp "$fwkeys/firmware-pub-key.pem" "$fwkeys/firmware-pub-key.rsa2048key" "$dst/www/cert/firmware/"
fi
# Flash partition 1 holds the factory record of a manufactured device: the
# identity of the product data (`default_mac`, `default_dev_id`,
# `default_hw_id`, `default_pin`), so a fresh root starts as a device with
# its identity written, never as one whose record must be rebuilt.
part1="$dst/dev/flash/part1.bin"
if [[ ! -e "$part1" ]]; then
    mkdir -p "$dst/dev/flash"
    /usr/bin/python3 - "$part1" <<'PY'
import hashlib, json, struct, sys
rec = {"mac": "02-4F-52-56-41-01", "devId": "4F52564100000000000000000000000000000001",
       "hwId": "4F525641433130300000000000000001", "pin": "49205038"}
text = json.dumps(rec, separators=(",", ":")).encode() + b"\0"
data = b"M1CT" + struct.pack(">HH", len(text), 0) + text + hashlib.md5(text).digest()
open(sys.argv[1], "wb").write(data + b"\0" * (0x10000 - len(data)))
PY
fi
