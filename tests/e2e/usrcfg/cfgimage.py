#!/usr/bin/python3
"""Reads and writes the camera's "ORVA-CONFIG" user-configuration image on its
own, from the image layout alone, so that the tests can check what the
camera stores in flash against a second reader.

Image: a 28-byte clear header, then the DES-CBC encrypted payload.

    0   14  "ORVA-CONFIG", zero-padded
    14  1   0
    15  1   1
    16  4   u32 LE number of texts
    20  4   u32 LE length of the zlib stream
    24  4   u32 LE size of the uncompressed area (28 + texts), or the copy
            size for an image built from given texts
    28  n   zlib stream (level 9) of the NUL-terminated JSON texts, zero-padded
            to a multiple of 8, encrypted with DES-CBC under the product key
            and fixed IV

Usage:
    cfgimage.py decode --key-file F --iv HEX [--offset N] [--url-decode] IMAGE
        prints one JSON text per line; exit 1 with a reason on stderr when
        the image cannot be read
    cfgimage.py check ... IMAGE      exit 0 when readable, 1 otherwise
    cfgimage.py encode --key-file F --iv HEX OUT TEXT...
        writes an image of the given texts (what a save would write)
"""
import argparse
import json
import struct
import sys
import urllib.parse
import zlib

from Cryptodome.Cipher import DES

MAGIC = b"ORVA-CONFIG"
HEADER = 28


class ImageError(Exception):
    pass


def read_key(path):
    text = open(path, "rb").read().decode("ascii", "replace").strip()
    if len(text) != 16:
        raise ImageError("key file must hold 16 hexadecimal digits")
    return bytes.fromhex(text)


def decode(data, key, iv):
    """The texts (str) of one image in `data`, or ImageError."""
    if len(data) < HEADER:
        raise ImageError("shorter than the header")
    if data[:len(MAGIC)] != MAGIC:
        raise ImageError("bad magic")
    count, clen, usize = struct.unpack_from("<III", data, 16)
    if clen == 0:
        raise ImageError("empty payload")
    elen = (clen + 7) // 8 * 8
    if HEADER + elen > len(data):
        raise ImageError("payload runs past the data")
    plain = DES.new(key, DES.MODE_CBC, iv=iv).decrypt(bytes(data[HEADER:HEADER + elen]))
    try:
        d = zlib.decompressobj()
        raw = d.decompress(plain[:clen], usize)
        if d.unconsumed_tail:
            raise ImageError("uncompressed data larger than the header says")
        if not d.eof:
            raise ImageError("zlib stream incomplete")
    except zlib.error as e:
        raise ImageError("zlib: %s" % e)
    texts = []
    pos = 0
    while len(texts) < count and pos < len(raw):
        end = raw.find(b"\0", pos)
        if end < 0:
            end = len(raw)
        texts.append(raw[pos:end].decode("utf-8"))
        pos = end + 1
    return texts


def encode(texts, key, iv):
    body = b"".join(t.encode("utf-8") + b"\0" for t in texts)
    z = zlib.compress(body, 9)
    padded = z + b"\0" * (-len(z) % 8)
    enc = DES.new(key, DES.MODE_CBC, iv=iv).encrypt(padded)
    head = MAGIC.ljust(14, b"\0") + b"\0\x01" + struct.pack("<III", len(texts), len(z), HEADER + len(body))
    return head + enc


def url_decoded(v):
    if isinstance(v, str):
        return urllib.parse.unquote(v)
    if isinstance(v, list):
        return [url_decoded(x) for x in v]
    if isinstance(v, dict):
        return {k: url_decoded(x) for k, x in v.items()}
    return v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cmd", choices=["decode", "check", "encode"])
    ap.add_argument("--key-file", required=True)
    ap.add_argument("--iv", required=True)
    ap.add_argument("--offset", type=int, default=0)
    ap.add_argument("--url-decode", action="store_true")
    ap.add_argument("image")
    ap.add_argument("texts", nargs="*")
    a = ap.parse_args()
    key = read_key(a.key_file)
    iv = bytes.fromhex(a.iv)
    if a.cmd == "encode":
        with open(a.image, "wb") as f:
            f.write(encode(a.texts, key, iv))
        return 0
    data = open(a.image, "rb").read()[a.offset:]
    try:
        texts = decode(data, key, iv)
    except ImageError as e:
        print("unreadable image: %s" % e, file=sys.stderr)
        return 1
    if a.cmd == "check":
        return 0
    for t in texts:
        if a.url_decode:
            t = json.dumps(url_decoded(json.loads(t)), separators=(",", ":"))
        print(t)
    return 0


if __name__ == "__main__":
    sys.exit(main())
