#!/usr/bin/python3
"""Independent checker of a card's store files.

Written from the record descriptions alone (card header, partition record,
event slots, picture headers), without the camera's own code: it checks the
files copied off a card image with mcopy.

usage: card_checker.py DIR [--card-size BYTES] [--copyright TEXT]
                           [--pic FILE ID]... [--same] [--written N]

DIR holds sys.bin, sys01.bin and sys01b.bin. With --card-size the layout
numbers are checked against the card size. Each --pic FILE ID names a copied
picture store file and its id: every written event whose picture lies in it
is checked (header magic, id, CRC of the data). --same requires both index
files to be byte for byte equal. --written N requires exactly N written
slots. Prints one line per finding and "OK ..." at the end; exits 1 on any
finding.
"""
import argparse
import os
import struct
import sys

POLY = 0x04C11DB7


def _table():
    t = []
    for v in range(256):
        r = v << 24
        for _ in range(8):
            r = ((r << 1) ^ POLY) if r & 0x80000000 else (r << 1)
            r &= 0xFFFFFFFF
        t.append(r)
    return t


TABLE = _table()


def crc32(data):
    r = 0xFFFFFFFF
    for b in data:
        r = (TABLE[((r >> 24) ^ b) & 0xFF] ^ (r << 8)) & 0xFFFFFFFF
    return r ^ 0xFFFFFFFF


assert crc32(b"abc") == 0x648CBB73
assert crc32(b"") == 0

# Converted fields of each record: (offset, width). Everything else is raw.
SYS_INFO_FIELDS = [(o, 4) for o in range(64, 80, 4)] + [(o, 4) for o in range(88, 124, 4)]
PARTITION_FIELDS = ([(0, 4), (4, 4), (8, 4), (16, 8), (24, 8), (32, 8)] +
                    [(o, 4) for o in range(40, 88, 4)] +
                    [(96 + 4 * i, 4) for i in range(435)] +
                    [(1836, 4), (1840, 4), (1844, 4), (1848, 4)])
ENTRY_FIELDS = ([(0, 2), (2, 2)] + [(o, 4) for o in range(4, 44, 4)] +
                [(68, 2), (70, 2), (72, 4), (76, 4)])


def to_memory(card, fields):
    """The record in memory order (little-endian numbers), raw bytes kept."""
    m = bytearray(card)
    for off, w in fields:
        m[off:off + w] = bytes(reversed(card[off:off + w]))
    return bytes(m)


def be(buf, off, w):
    return int.from_bytes(buf[off:off + w], "big")


def record_crc_ok(card, fields, crc_off):
    mem = bytearray(to_memory(card, fields))
    stored = int.from_bytes(mem[crc_off:crc_off + 4], "little")
    mem[crc_off:crc_off + 4] = b"\0\0\0\0"
    return crc32(bytes(mem)) == stored


def blank_entry_card():
    mem = bytearray(80)
    mem[0:2] = struct.pack("<H", 0x7777)
    c = crc32(bytes(mem))
    mem[40:44] = struct.pack("<I", c)
    # back to card order: the inverse of to_memory is the same byte swap
    return to_memory(bytes(mem), ENTRY_FIELDS)


BLANK = blank_entry_card()


class Checker:
    def __init__(self):
        self.findings = []

    def bad(self, text):
        self.findings.append(text)
        print("BAD " + text)

    def expect(self, cond, text):
        if not cond:
            self.bad(text)


def check_sys(ck, path, copyright_text):
    data = open(path, "rb").read()
    ck.expect(len(data) == 124, "sys.bin: size %d, not 124" % len(data))
    if len(data) < 124:
        return
    ck.expect(be(data, 104, 4) == len(data), "sys.bin: length field %d, file %d" % (be(data, 104, 4), len(data)))
    ck.expect(data[48:64] == b"Storage".ljust(16, b"\0"), "sys.bin: software %r" % data[48:64])
    ver = tuple(be(data, o, 4) for o in (64, 68, 72, 76))
    ck.expect(ver == (2, 0, 0, 20241224), "sys.bin: version %s" % (ver,))
    ck.expect(data[86:88] == b"\0\0", "sys.bin: bytes 86-87 not zero")
    words = tuple(be(data, o, 4) for o in (88, 92, 96, 100))
    ck.expect(words == (15, 3, 0, 2), "sys.bin: format words %s" % (words,))
    sizes = tuple(be(data, o, 4) for o in (108, 112, 116, 120))
    ck.expect(sizes == (1856, 24, 80, 0), "sys.bin: record sizes %s" % (sizes,))
    if copyright_text is not None:
        want = copyright_text.encode()[:48].ljust(48, b"\0")
        ck.expect(data[0:48] == want, "sys.bin: copyright %r, want %r" % (data[0:48], want))


def layout(total):
    """Numbers of a fresh card of `total` bytes with the built-in video row."""
    E, F, C, K = 80, 256 * 1024 * 1024, 1024 * 1024, 1
    n = -(-F // C)
    reserve = 25165948 + F + (2048 + E * n) * 2
    if reserve < 0.01 * total:
        reserve = int(0.01 * total)
    reserve = -(-reserve // 32768) * 32768
    capacity = total - reserve
    files = capacity // F
    data_num = int(files * C / (C + 40960))
    return dict(data_file_num=data_num, pic_file_num=files - data_num, capacity=capacity,
                max_entries_per_file=K * n, data_file_size=F)


def check_index(ck, path, card_size, written_out):
    name = os.path.basename(path)
    data = open(path, "rb").read()
    if len(data) < 2048:
        ck.bad("%s: size %d below 2048" % (name, len(data)))
        return None
    part = data[:1856]
    ck.expect(record_crc_ok(part, PARTITION_FIELDS, 1836), "%s: partition CRC" % name)
    f = {k: be(part, o, w) for k, o, w in [
        ("enabled", 0, 4), ("overlap_status", 4, 4), ("cur_file_id", 8, 4), ("total", 16, 8), ("avail", 24, 8),
        ("capacity", 32, 8), ("index_file_size", 40, 4), ("index_entry_size", 44, 4), ("data_file_size", 48, 4),
        ("data_file_num", 52, 4), ("pic_file_num", 56, 4), ("block_info_num", 60, 4), ("index_block_num", 64, 4),
        ("block_info_offset", 68, 4), ("block_data_offset", 72, 4), ("data_entry_offset", 76, 4),
        ("max_entries_per_file", 80, 4), ("total_event_entries", 84, 4), ("in_use0", 1840, 4),
        ("in_use1", 1844, 4)]}
    ck.expect(f["enabled"] == 1, "%s: enabled %d" % (name, f["enabled"]))
    ck.expect(f["index_entry_size"] == 80, "%s: entry size %d" % (name, f["index_entry_size"]))
    ck.expect(f["data_entry_offset"] == 2048, "%s: entry offset %d" % (name, f["data_entry_offset"]))
    for k in ("index_file_size", "block_info_num", "index_block_num", "block_info_offset", "block_data_offset"):
        ck.expect(f[k] == 0, "%s: %s %d in the current layout" % (name, k, f[k]))
    ck.expect(f["total_event_entries"] == f["data_file_num"] * f["max_entries_per_file"],
              "%s: total entries %d" % (name, f["total_event_entries"]))
    ck.expect(f["total"] == f["data_file_num"] * f["data_file_size"], "%s: total %d" % (name, f["total"]))
    ck.expect(f["avail"] <= f["total"], "%s: avail %d above total" % (name, f["avail"]))
    ck.expect(f["capacity"] >= f["total"], "%s: capacity %d below total" % (name, f["capacity"]))
    for k in ("in_use0", "in_use1"):
        v = f[k] - (1 << 32) if f[k] >= 1 << 31 else f[k]
        ck.expect(v == -1 or 0 <= v < f["data_file_num"], "%s: file_in_use %d" % (name, v))
    ck.expect(part[12:16] == b"\0" * 4 and part[88:96] == b"\0" * 8 and part[1852:1856] == b"\0" * 4,
              "%s: reserved partition bytes not zero" % name)
    ck.expect(part[96:1836] == b"\0" * 1740, "%s: calendar not zero in the current layout" % name)
    ck.expect(data[1856:2048] == b"\0" * 192, "%s: bytes 1856-2047 not zero" % name)
    if card_size is not None:
        want = layout(card_size)
        for k, v in want.items():
            ck.expect(f[k] == v, "%s: %s %d, layout gives %d" % (name, k, f[k], v))
    n = f["total_event_entries"]
    ck.expect(len(data) == 2048 + 80 * n, "%s: size %d, want %d" % (name, len(data), 2048 + 80 * n))
    per = max(f["max_entries_per_file"], 1)
    written = []
    for p in range(min(n, (len(data) - 2048) // 80)):
        e = data[2048 + 80 * p:2048 + 80 * (p + 1)]
        if e[0:2] == b"\x77\x77":
            # blank: skipped by readers; a fresh card holds exactly the blank image
            if e != BLANK:
                ck.bad("%s: slot %d blank magic but not the blank image" % (name, p))
            continue
        if not record_crc_ok(e, ENTRY_FIELDS, 40):
            ck.bad("%s: slot %d CRC" % (name, p))
            continue
        ev = {k: be(e, o, w) for k, o, w in [
            ("magic", 0, 2), ("seq", 12, 4), ("kind", 16, 4), ("file_id", 20, 4), ("entry_id", 24, 4),
            ("position", 28, 4), ("start", 32, 4), ("end", 36, 4), ("pic_file_id", 68, 2), ("pic_ext", 70, 2),
            ("pic_offset", 72, 4), ("pic_length", 76, 4)]}
        ev["has_pic"] = e[57]
        ev["timed"] = e[59]
        ev["mask"] = be(e, 48, 8)
        ev["slot"] = p
        ck.expect(ev["magic"] == 0, "%s: slot %d magic 0x%x" % (name, p, ev["magic"]))
        ck.expect(ev["kind"] == 1, "%s: slot %d kind %d" % (name, p, ev["kind"]))
        ck.expect(ev["file_id"] == p // per and ev["entry_id"] == p % per and ev["position"] == p,
                  "%s: slot %d says file %d entry %d position %d" %
                  (name, p, ev["file_id"], ev["entry_id"], ev["position"]))
        ck.expect(ev["seq"] != 0, "%s: slot %d seq 0" % (name, p))
        ck.expect(ev["start"] <= ev["end"], "%s: slot %d start after end" % (name, p))
        ck.expect(ev["timed"] in (0, 1) and ev["has_pic"] in (0, 1), "%s: slot %d flags" % (name, p))
        ck.expect(ev["mask"] >> 20 == 0 and ev["mask"] & 1 == 0, "%s: slot %d event mask 0x%x" % (name, p, ev["mask"]))
        if ev["has_pic"]:
            ck.expect(ev["pic_ext"] == 64, "%s: slot %d pic_ext_size %d" % (name, p, ev["pic_ext"]))
            ck.expect(ev["pic_offset"] % 512 == 0, "%s: slot %d pic offset %d" % (name, p, ev["pic_offset"]))
            ck.expect(ev["pic_file_id"] < f["pic_file_num"], "%s: slot %d pic file %d" % (name, p, ev["pic_file_id"]))
        ck.expect(e[4:8] == b"\0" * 4 and e[2:4] == b"\0\0" and e[44:48] == b"\0" * 4 and e[56] == 0 and e[58] == 0
                  and e[60:62] == b"\0\0", "%s: slot %d reserved bytes" % (name, p))
        written.append(ev)
    written_out.extend(written)
    return data


def check_pics(ck, events, pics):
    checked = 0
    for path, pid in pics:
        blob = open(path, "rb").read()
        for ev in events:
            if not ev["has_pic"] or ev["pic_file_id"] != pid:
                continue
            o = ev["pic_offset"]
            h = blob[o:o + 64]
            if len(h) < 64:
                ck.bad("picture of slot %d: header past the end of the file" % ev["slot"])
                continue
            ck.expect(h[0:16] == b"snapshot".ljust(16, b"\0"), "picture of slot %d: magic %r" % (ev["slot"], h[0:16]))
            ck.expect(be(h, 16, 4) == ev["start"], "picture of slot %d: id %d, event start %d" %
                      (ev["slot"], be(h, 16, 4), ev["start"]))
            ck.expect(h[24:64] == b"\0" * 40, "picture of slot %d: header tail not zero" % ev["slot"])
            body = blob[o + 64:o + 64 + ev["pic_length"]]
            ck.expect(len(body) == ev["pic_length"], "picture of slot %d: data past the end" % ev["slot"])
            ck.expect(crc32(body) == be(h, 20, 4), "picture of slot %d: data CRC" % ev["slot"])
            checked += 1
    return checked


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--card-size", type=int)
    ap.add_argument("--copyright")
    ap.add_argument("--pic", nargs=2, action="append", default=[], metavar=("FILE", "ID"))
    ap.add_argument("--same", action="store_true")
    ap.add_argument("--written", type=int)
    a = ap.parse_args()
    ck = Checker()
    check_sys(ck, os.path.join(a.dir, "sys.bin"), a.copyright)
    events = []
    blobs = []
    for n in ("sys01.bin", "sys01b.bin"):
        evs = []
        blobs.append(check_index(ck, os.path.join(a.dir, n), a.card_size, evs))
        if n == "sys01.bin":
            events = evs
        elif a.written is not None:
            ck.expect(len(evs) == a.written, "sys01b.bin: %d written slots, want %d" % (len(evs), a.written))
    if a.written is not None:
        ck.expect(len(events) == a.written, "sys01.bin: %d written slots, want %d" % (len(events), a.written))
    if a.same:
        ck.expect(blobs[0] == blobs[1], "sys01.bin and sys01b.bin differ")
    seqs = [e["seq"] for e in events]
    ck.expect(len(seqs) == len(set(seqs)), "sys01.bin: repeated seq numbers")
    pics = check_pics(ck, events, [(p, int(i)) for p, i in a.pic])
    if ck.findings:
        print("FAIL %d findings" % len(ck.findings))
        return 1
    print("OK sys.bin, 2 index files, %d written slots, %d pictures" % (len(events), pics))
    return 0


if __name__ == "__main__":
    sys.exit(main())
