"""ActiveCells texts for the analytics tests, computed here on their own:
a 22 x 18 grid over the 10000 x 10000 frame, bit r * 22 + c, most
significant bit first, PackBits, Base64.

  cells.py blocks C0,R0,C1,R1 ...     the text of those blocks of cells
  cells.py rects C0,R0,C1,R1 ...      their regions by the rectangle formulas (JSON)
  cells.py of-regions JSON            the text of a region list
  cells.py table-regions              the region list of a table read's answer
                                      (standard input) as plain integers
"""
import base64
import json
import math
import sys


def packbits(data):
    out, i, n = bytearray(), 0, len(data)
    while i < n:
        run = 1
        while i + run < n and run < 128 and data[i + run] == data[i]:
            run += 1
        if run > 1:
            out += bytes([(257 - run) & 0xFF, data[i]])
            i += run
            continue
        lit = bytearray()
        while i < n and len(lit) < 128 and not (i + 1 < n and data[i + 1] == data[i]):
            lit.append(data[i])
            i += 1
        out += bytes([len(lit) - 1]) + lit
    return bytes(out)


def text(bitmap):
    return base64.b64encode(packbits(bytes(bitmap))).decode()


def set_block(bm, c0, r0, c1, r1):
    for r in range(r0, r1 + 1):
        for c in range(c0, c1 + 1):
            k = r * 22 + c
            bm[k // 8] |= 0x80 >> (k % 8)


def blocks(args):
    bm = bytearray(50)
    for a in args:
        set_block(bm, *map(int, a.split(",")))
    return bm


def of_regions(regions):
    bm = bytearray(50)
    # An edge at most one unit past a cell boundary is rounding (cell c
    # spans [c * 10000 / n, (c + 1) * 10000 / n)).
    def span(pos, size, n):
        first = max(c for c in range(n) if c * 10000 <= (pos + 1) * n)
        last = min([c for c in range(n) if (c + 1) * 10000 >= (pos + size - 1) * n] or [n - 1])
        return first, max(first, last)
    for g in regions:
        x, y, w, h = (int(g[k]) for k in ("x_coor", "y_coor", "width", "height"))
        c0, c1 = span(x, w, 22)
        r0, r1 = span(y, h, 18)
        set_block(bm, c0, r0, c1, r1)
    return bm


def main(argv):
    if argv[0] == "blocks":
        print(text(blocks(argv[1:])))
    elif argv[0] == "rects":
        out = []
        for a in argv[1:]:
            c0, r0, c1, r1 = map(int, a.split(","))
            x, y = math.floor(c0 * 454.54544), math.floor(r0 * 555.55554)
            out.append({"x_coor": x, "y_coor": y, "width": math.ceil((c1 + 1) * 454.54544) - x,
                        "height": math.ceil((r1 + 1) * 555.55554) - y})
        print(json.dumps(out))
    elif argv[0] == "table-regions":
        out = []
        for r in json.load(sys.stdin)["motion_detection"]["region_info"]:
            if "x_coor" not in r:   # {"region_info_N": {...}}
                r = list(r.values())[0]
            out.append({k: int(r[k]) for k in ("x_coor", "y_coor", "width", "height")})
        print(json.dumps(out))
    elif argv[0] == "of-regions":
        print(text(of_regions(json.loads(argv[1]))))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
