#!/usr/bin/python3
"""Makes the OSD font files and bitmaps of the root file system from
Debian's unifont (unifont.hex: 8x16 and 16x16 glyphs of the BMP).

  mkosd.py OUT [unifont.hex]

writes OUT/usr/bin/8x16-iso8859-1.bin, OUT/usr/bin/song-16-gb2312.bin,
OUT/etc/OSD/time*.bin and OUT/etc/OSD/logo*.bin (docs/product-data.md)."""
import os
import sys

HEX = "/usr/share/unifont/unifont.hex"

# The 66 glyphs of a time strip, in strip order.
STRIP = "0123456789-: _" + "abcdefghijklmnopqrstuvwxyz" + "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
# Strip scale and logo scale per bitmap name.
SIZES = [("360P", 1), ("720P", 2), ("1080P", 2), ("2304x1296", 3), ("2560x1440", 3)]


def load_hex(path):
    glyphs = {}
    with open(path) as f:
        for line in f:
            cp, _, bits = line.strip().partition(":")
            if bits:
                glyphs[int(cp, 16)] = bytes.fromhex(bits)
    return glyphs


def font_8x16(glyphs):
    """One leading byte, then 256 glyphs of 16 row bytes."""
    out = bytearray(1 + 16 * 256)
    for c in range(256):
        g = glyphs.get(c)
        if c < 0x20 or 0x7F <= c < 0xA0 or c == 0xAD or g is None or len(g) != 16:
            continue
        out[1 + 16 * c:1 + 16 * c + 16] = g
    return bytes(out)


def font_gb2312(glyphs):
    """Zones 0xA7 to 0xF7, 94 codes each, 32 bytes a glyph (two bytes a row)."""
    out = bytearray()
    for z in range(0xA7, 0xF8):
        for p in range(0xA1, 0xFF):
            cell = bytes(32)
            try:
                ch = bytes([z, p]).decode("gb2312")
            except UnicodeDecodeError:
                ch = None
            g = glyphs.get(ord(ch)) if ch else None
            if g is not None and len(g) == 32:
                cell = g
            elif g is not None and len(g) == 16:
                # An 8-wide glyph centred in the 16-wide cell.
                cell = b"".join(((b << 4) & 0xFFFF).to_bytes(2, "big") for b in g)
            out += cell
    return bytes(out)


def rows_of(g):
    """The 16 rows of an 8x16 glyph as lists of 0/1."""
    return [[(b >> (7 - i)) & 1 for i in range(8)] for b in g]


def pack(height, width, rows):
    stride = (width + 7) // 8
    out = bytearray(height.to_bytes(4, "little") + width.to_bytes(4, "little"))
    for r in rows:
        line = bytearray(stride)
        for x, v in enumerate(r):
            if v:
                line[x // 8] |= 0x80 >> (x % 8)
        out += line
    return bytes(out)


def scale(rows, k):
    return [[v for v in r for _ in range(k)] for r in rows for _ in range(k)]


def strip(glyphs, k):
    rows = [[] for _ in range(16)]
    for ch in STRIP:
        g = rows_of(glyphs.get(ord(ch), bytes(16)))
        for y in range(16):
            rows[y] += g[y]
    rows = scale(rows, k)
    return pack(16 * k, 66 * 8 * k, rows)


def logo(glyphs, k):
    """The word "ORVA" in a frame: 48 x 24 pixels at scale 1."""
    w, h = 48, 24
    rows = [[0] * w for _ in range(h)]
    for x in range(w):
        rows[0][x] = rows[h - 1][x] = 1
    for y in range(h):
        rows[y][0] = rows[y][w - 1] = 1
    for i, ch in enumerate("ORVA"):
        g = rows_of(glyphs[ord(ch)])
        for y in range(16):
            for x in range(8):
                if g[y][x]:
                    rows[4 + y][8 + 8 * i + x] = 1
    return pack(h * k, w * k, scale(rows, k))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    out = sys.argv[1]
    glyphs = load_hex(sys.argv[2] if len(sys.argv) > 2 else HEX)
    write(os.path.join(out, "usr/bin/8x16-iso8859-1.bin"), font_8x16(glyphs))
    write(os.path.join(out, "usr/bin/song-16-gb2312.bin"), font_gb2312(glyphs))
    for name, k in SIZES:
        write(os.path.join(out, "etc/OSD/time%s.bin" % name), strip(glyphs, k))
        write(os.path.join(out, "etc/OSD/logo%s.bin" % name), logo(glyphs, k))


if __name__ == "__main__":
    main()
