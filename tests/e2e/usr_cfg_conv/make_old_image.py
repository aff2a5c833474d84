#!/usr/bin/python3
"""Writes an older-format user-configuration partition (partition 3) into a
camera root, with the firmware-description text its key is derived from.

    make_old_image.py ROOT --desc TEXT [--file NAME=PATH ...] [--entry NAME=TEXT ...]
                      [--bad-copy0] [--no-backup] [--multiplier N] [--modulus N]

--file adds an old module file from a local file, --entry one given inline
(NAME is written into the archive as it is, so crafted names such as
"../x" can be tested). --bad-copy0 spoils the magic of copy 0, so only the
backup copy at half the partition is good.

Image layout (all numbers big-endian):
  copy:      flag u32, magic 0xAB01CD23 u32, version 0x01AB u16, reserved u16,
             total length L u32, DES-ECB ciphertext (L - 32), MD5 of the
             decrypted bytes (16)
  decrypted: uncompressed size u32, compressed length u32, zlib data, zeros
  archive:   16-byte header, entry count u32, 512 entries of 80 bytes
             {type u8 (1 file), 3 reserved, parent u32, name[64], level u32,
             size u32}, then the file contents in entry order
Key: "%08x" of h = (h * multiplier + c) mod modulus over at most the first
12 characters of the description text, double quotes skipped.
"""
import argparse
import hashlib
import os
import re
import struct
import sys
import zlib

from Cryptodome.Cipher import DES

MAGIC = 0xAB01CD23
VERSION = 0x01AB
ENTRIES = 512


def product_value(name):
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "..", "..", "docs", "product-data.md")
    for line in open(path, encoding="utf-8"):
        m = re.match(r"^%s:\s*(\S+)" % re.escape(name), line)
        if m:
            return int(m.group(1), 0)
    raise SystemExit("product data %s missing" % name)


def old_key(desc, multiplier, modulus):
    h = 0
    for ch in desc[:12]:
        if ch == '"':
            continue
        h = (h * multiplier + ord(ch)) % modulus
    if h == 0:
        raise SystemExit("hash of the description is 0")
    return ("%08x" % h).encode()


def archive(files):
    table = bytearray(4 + ENTRIES * 80)
    entries = [(0, 0, b"uc_conf", 1, 0)] + [(1, 0, n, 2, len(d)) for n, d in files]
    struct.pack_into(">I", table, 0, len(entries))
    for i, (typ, parent, name, level, size) in enumerate(entries):
        off = 4 + i * 80
        table[off] = typ
        struct.pack_into(">I", table, off + 4, parent)
        table[off + 8:off + 8 + min(len(name), 63)] = name[:63]
        struct.pack_into(">II", table, off + 72, level, size)
    head = struct.pack(">I", 1) + bytes(12)
    return head + bytes(table) + b"".join(d for _, d in files)


def copy_image(plain, key):
    z = zlib.compress(plain, 9)
    dec = struct.pack(">II", len(plain), len(z)) + z
    dec += bytes(-len(dec) % 8)
    cipher = DES.new(key, DES.MODE_ECB).encrypt(dec)
    total = 16 + len(cipher) + 16
    hdr = struct.pack(">IIHHI", 0x5A5A0001, MAGIC, VERSION, 0, total)
    return hdr + cipher + hashlib.md5(dec).digest()


def part_size(layout, part):
    for line in open(layout, encoding="utf-8"):
        w = line.split()
        if len(w) >= 3 and w[0] == "part" and w[1] == str(part):
            return int(w[2], 0)
    raise SystemExit("partition %d not in %s" % (part, layout))


def set_desc(layout, text):
    lines = [l for l in open(layout, encoding="utf-8") if not re.match(r"^desc\s+2\s", l)]
    lines.append("desc 2 %s\n" % text)
    with open(layout, "w", encoding="utf-8") as f:
        f.writelines(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--desc", required=True)
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--entry", action="append", default=[])
    ap.add_argument("--bad-copy0", action="store_true")
    ap.add_argument("--no-backup", action="store_true")
    ap.add_argument("--multiplier", type=int, default=None)
    ap.add_argument("--modulus", type=int, default=None)
    a = ap.parse_args()
    mult = a.multiplier if a.multiplier is not None else product_value("legacy_uc_hash_multiplier")
    mod = a.modulus if a.modulus is not None else product_value("legacy_uc_hash_modulus")
    files = []
    for spec in a.file:
        name, path = spec.split("=", 1)
        files.append((name.encode(), open(path, "rb").read()))
    for spec in a.entry:
        name, text = spec.split("=", 1)
        files.append((name.encode(), text.encode().decode("unicode_escape").encode("latin-1")))
    layout = os.path.join(a.root, "etc", "flash_layout")
    set_desc(layout, a.desc)
    size = part_size(layout, 3)
    img = copy_image(archive(files), old_key(a.desc, mult, mod))
    if len(img) > size // 2:
        raise SystemExit("image of %d bytes does not fit a copy" % len(img))
    part = bytearray(b"\xff" * size)
    part[0:len(img)] = img
    if not a.no_backup:
        part[size // 2:size // 2 + len(img)] = img
    if a.bad_copy0:
        part[4] ^= 0xFF
    os.makedirs(os.path.join(a.root, "dev", "flash"), exist_ok=True)
    with open(os.path.join(a.root, "dev", "flash", "part3.bin"), "wb") as f:
        f.write(part)
    print("key %s, copy %d bytes" % (old_key(a.desc, mult, mod).decode(), len(img)), file=sys.stderr)


if __name__ == "__main__":
    main()
