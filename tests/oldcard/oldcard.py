#!/usr/bin/python3
"""Generator and checker of older-layout cards.

Written from the record descriptions of the older layout alone (card header
"sys00.bin", index files "sys01.bin"/"sys01b.bin" with their partition record,
calendar and 80-byte event slots, the predecessor platform's 1824-byte
partition, file-information records and 56-byte entries, the backup header
of the two-phase header update), without the camera's own code.

usage:
  oldcard.py gen DIR [options]     lay the card's files out in DIR
  oldcard.py check DIR [--json OUT] [--expect-partition-len N] [--same]
  oldcard.py image DIR IMAGE SIZE  put DIR's files on a FAT32 image (mkfs.fat, mcopy)

gen options (all optional):
  --files N            data files (4)
  --file-size BYTES    bytes of one data file (4 MiB)
  --min-event-size B   recording bytes per event slot (256 KiB: 16 slots a file)
  --events N           events (30), spread over --used-files files (3)
  --start UTC          start of the oldest recording (2026-12-20 08:00:00 UTC)
  --event-secs S       length of one event (2)
  --wrap               the ring has wrapped (overlap_status 1): the newest
                       file is file 0, the oldest ones are the last files
  --blank              no recordings: padded index files, zero-filled data
  --mac HEX            formatter MAC (024F52564101, the camera's default)
  --major N --minor N  header version (1.1)
  --copyright TEXT     header text (the camera's "Copyright ORVA")
  --prefix P           data-file prefix ("orva")
  --predecessor        the predecessor platform's index (1824-byte partition,
                       file-info records, 56-byte entries)
  --interrupted-header a two-phase header update cut after its first step:
                       sys00.bin holds the old header (minor 0), the backup
                       header in sys01.bin the new one
  --drop main|backup   leave that index file out
  --damage-entry main|backup:SLOT   corrupt one written entry's CRC
  --damage-partition main|backup    corrupt a partition CRC
  --media              make each used data file an ffmpeg H.264 recording of
                       --size WxH (640x360) covering its events
  --tz-offset SECS     local time = UTC + SECS for names and calendar (0)

The checker verifies every CRC (header backup, partition, every written
entry, predecessor records), on a card with a picture index (sys02.bin)
that both copies agree and every picture entry lies inside its picture
file without overlapping another, and prints a JSON summary: partition length,
layout numbers, overlap fields and the written slots of both copies.
"""
import argparse
import datetime
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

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


PART_LEN = 1856
PRED_PART_LEN = 1824
ENTRY = 80
PRED_ENTRY = 56
ENTRY_OFF = 2048
HDR_LEN = 124
BACKUP_HDR_OFF = 1856
CAL_WORDS = 435
MAGIC_BLANK = 0x7777

# ---------------------------------------------------------------- header


def header_fields(copyright, major, minor, mac, partition_len=PART_LEN):
    return dict(copyright=copyright, software=b"Storage", major=major, minor=minor, patch=0,
                date=20241224, mac=mac, w88=15, w92=3, backend=0, w100=2, sys00_len=HDR_LEN,
                partition_len=partition_len, file_entry_size=24, entry_size=80, gop=0)


def header_bytes(h, big=True):
    e = ">" if big else "<"
    out = bytearray(HDR_LEN)
    out[0:48] = h["copyright"].ljust(48, b"\0")[:48]
    out[48:64] = h["software"].ljust(16, b"\0")[:16]
    struct.pack_into(e + "IIII", out, 64, h["major"], h["minor"], h["patch"], h["date"])
    out[80:86] = h["mac"]
    struct.pack_into(e + "IIIIIIIII", out, 88, h["w88"], h["w92"], h["backend"], h["w100"],
                     h["sys00_len"], h["partition_len"], h["file_entry_size"], h["entry_size"], h["gop"])
    return bytes(out)


def header_swap(b):
    """Card order <-> memory order of a 124-byte header."""
    out = bytearray(b)
    for off in list(range(64, 80, 4)) + list(range(88, 124, 4)):
        out[off:off + 4] = out[off:off + 4][::-1]
    return bytes(out)


def backup_header(h):
    mem = header_bytes(h, big=False)
    return header_bytes(h, big=True) + struct.pack(">I", crc32(mem))

# ---------------------------------------------------------------- partition

# (offset, width) of the converted fields of the 1856-byte record
PART_FIELDS = ([(0, 4), (4, 4), (8, 4), (16, 8), (24, 8), (32, 8)] + [(o, 4) for o in range(40, 88, 4)]
               + [(96 + 4 * i, 4) for i in range(CAL_WORDS)] + [(1836, 4), (1840, 4), (1844, 4), (1848, 4)])
PRED_FIELDS = ([(0, 4), (4, 4), (8, 4), (16, 8), (24, 8), (32, 8)] + [(o, 4) for o in range(40, 68, 4)]
               + [(68 + 4 * i, 4) for i in range(CAL_WORDS)] + [(1808, 4), (1812, 4), (1816, 4), (1820, 4)])


def swap(buf, fields):
    out = bytearray(buf)
    for off, w in fields:
        out[off:off + w] = out[off:off + w][::-1]
    return bytes(out)


def partition_record(p, calendar):
    """Card-order 1856-byte record; CRC over the memory-order image."""
    mem = bytearray(PART_LEN)
    struct.pack_into("<Iii", mem, 0, p["enabled"], p["overlap_status"], p["cur_file_id"])
    struct.pack_into("<QQQ", mem, 16, p["total"], p["avail"], p["capacity"])
    struct.pack_into("<IIIIIIIIIIII", mem, 40, p["index_file_size"], 80, p["data_file_size"],
                     p["data_file_num"], 0, p["block_info_num"], p["index_block_num"], 0, 0,
                     p["data_entry_offset"], p["max_entries_per_file"], p["total_event_entries"])
    for i, w in enumerate(calendar):
        struct.pack_into("<I", mem, 96 + 4 * i, w)
    struct.pack_into("<iiI", mem, 1840, p["file_in_use"][0], p["file_in_use"][1], p["overlap_time"])
    struct.pack_into("<I", mem, 1836, crc32(bytes(mem)))
    return swap(mem, PART_FIELDS)


def pred_partition_record(p, calendar):
    mem = bytearray(PRED_PART_LEN)
    struct.pack_into("<Iii", mem, 0, p["enabled"], p["overlap_status"], p["cur_file_id"])
    struct.pack_into("<QQQ", mem, 16, p["total"], p["avail"], p["capacity"])
    struct.pack_into("<IIIIIII", mem, 40, p["index_file_size"], 56, p["data_file_size"], p["data_file_num"],
                     p["file_info_offset"], p["data_entry_offset"], p["max_entries_per_file"])
    for i, w in enumerate(calendar):
        struct.pack_into("<I", mem, 68 + 4 * i, w)
    struct.pack_into("<iiI", mem, 1812, p["file_in_use"][0], p["file_in_use"][1], p["overlap_time"])
    struct.pack_into("<I", mem, 1808, crc32(bytes(mem)))
    return swap(mem, PRED_FIELDS)

# ---------------------------------------------------------------- entries


def entry_record(e):
    mem = bytearray(ENTRY)
    struct.pack_into("<H", mem, 0, e.get("magic", 0))
    struct.pack_into("<IIIIIIIII", mem, 4, e["data_offset"], e["length"], e["seq"], e["disk_id"], e["file_id"],
                     e["entry_id"], e["position"], e["start"], e["end"])
    struct.pack_into("<Q", mem, 48, e["mask"] & 0xFFFFFFFFFFFFFFFF)
    struct.pack_into("<II", mem, 64, (e["mask"] >> 64) & 0xFFFFFFFF, (e["mask"] >> 96) & 0xFFFFFFFF)
    struct.pack_into("<I", mem, 40, crc32(bytes(mem)))
    return entry_to_card(mem)


def entry_to_card(mem):
    out = bytearray(mem)
    out[0:2] = out[0:2][::-1]
    for off in range(4, 48, 4):
        out[off:off + 4] = out[off:off + 4][::-1]
    out[48:56] = out[48:56][::-1]
    for off in range(56, 80, 4):
        out[off:off + 4] = out[off:off + 4][::-1]
    return bytes(out)


entry_to_mem = entry_to_card


def blank_entry():
    mem = bytearray(ENTRY)
    struct.pack_into("<H", mem, 0, MAGIC_BLANK)
    struct.pack_into("<I", mem, 40, crc32(bytes(mem)))
    return entry_to_card(mem)


def pred_entry_record(e):
    mem = bytearray(PRED_ENTRY)
    struct.pack_into("<H", mem, 0, e.get("magic", 0))
    struct.pack_into("<IIIIIIII", mem, 4, e["data_offset"], e["length"], e["seq"], e["disk_id"], e["file_id"],
                     e["entry_id"], e["start"], e["end"])
    struct.pack_into("<Q", mem, 40, e["event_type"])
    struct.pack_into("<I", mem, 36, crc32(bytes(mem)))
    out = bytearray(mem)
    out[0:2] = out[0:2][::-1]
    for off in range(4, 40, 4):
        out[off:off + 4] = out[off:off + 4][::-1]
    out[40:48] = out[40:48][::-1]
    for off in (48, 52):
        out[off:off + 4] = out[off:off + 4][::-1]
    return bytes(out)


def file_info_record(f):
    mem = bytearray(24)
    struct.pack_into("<HHIIIII", mem, 0, f.get("magic", 0), 0, f["count"], f["used"], f["start"], f["end"], 0)
    struct.pack_into("<I", mem, 20, crc32(bytes(mem)))
    out = bytearray(mem)
    out[0:2] = out[0:2][::-1]
    for off in range(4, 24, 4):
        out[off:off + 4] = out[off:off + 4][::-1]
    return bytes(out)

# ---------------------------------------------------------------- calendar


def day_bit(t, tz):
    d = datetime.datetime.fromtimestamp(t + tz, datetime.timezone.utc)
    if d.year < 2000 or d.year > 2037:
        return -1
    return d.timetuple().tm_yday - 1 + 366 * (d.year - 2000)


def calendar_of(times, tz):
    words = [0] * CAL_WORDS
    for t in times:
        b = day_bit(t, tz)
        if b >= 0:
            words[b // 32] |= 1 << (b % 32)
    return words


def calendar_days(words):
    days = []
    for b in range(CAL_WORDS * 32):
        if words[b // 32] >> (b % 32) & 1:
            y = 2000 + b // 366
            doy = b % 366
            d = datetime.date(y, 1, 1) + datetime.timedelta(days=doy)
            days.append(d.strftime("%Y-%m-%d"))
    return days

# ---------------------------------------------------------------- names


def tname(t, tz):
    return datetime.datetime.fromtimestamp(t + tz, datetime.timezone.utc).strftime("%Y%m%d_%H%M%S")


def data_file_name(prefix, fid, start=None, end=None, tz=0):
    short = "%s%05d.mp4" % (prefix, fid)
    if start is None:
        return "xxxxxxxx_000000_" + short
    return "%s_%s_%s" % (tname(start, tz), tname(end, tz), short)

# ---------------------------------------------------------------- media


def make_recording(path, secs, size, fps=25):
    """H.264 with its parameter sets in every key frame (as the camera's
    recorder keeps them in the samples), muxed into MP4."""
    raw = path + ".h264"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=%s:rate=%d" % (size, fps), "-t", str(secs), "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", str(fps), "-pix_fmt", "yuv420p", "-b:v", "300k",
                    "-x264-params", "repeat-headers=1", "-f", "h264", raw], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-framerate", str(fps), "-i", raw, "-c", "copy",
                    "-video_track_timescale", "90000", "-movflags", "+faststart", "-f", "mp4", path], check=True)
    os.unlink(raw)


def pad_to(data, size):
    if len(data) > size:
        raise SystemExit("recording of %d bytes does not fit a data file of %d" % (len(data), size))
    rest = size - len(data)
    if rest >= 8:
        return data + struct.pack(">I", rest) + b"free" + bytes(rest - 8)
    return data + bytes(rest)

# ---------------------------------------------------------------- generator


def plan_events(a):
    """Events per used file, the files in age order, and their ring slots."""
    n, m = a.files, a.slots
    used = min(a.used_files, n)
    if a.wrap:
        # newest is file 0; the oldest files are the last `used - 1` files
        order = [(n - used + 1 + i) % n for i in range(used - 1)] + [0]
    else:
        order = list(range(used))
    per = [a.events // used + (1 if i < a.events % used else 0) for i in range(used)]
    ring = n * m
    # the first range starts at slot base; a wrapped ring starts it late so
    # that the ranges cross the end of the entry area
    base = (ring - (a.events // 2)) % ring if a.wrap else 0
    events = []
    t = a.start
    pos = base
    seq = 1
    files = {}
    for k, fid in enumerate(order):
        if per[k] > m:
            raise SystemExit("file %d: %d events do not fit %d slots" % (fid, per[k], m))
        fstart = t
        for j in range(per[k]):
            length = a.file_size // max(1, per[k] + 1)
            e = dict(data_offset=j * length, length=length, seq=seq, disk_id=1, file_id=fid, entry_id=j,
                     position=pos, start=t, end=t + a.event_secs, mask=1 << (1 + (j % 3)), event_type=1 + (j % 3))
            events.append(e)
            seq += 1
            pos = (pos + 1) % ring
            t += a.event_secs
        files[fid] = dict(start=fstart, end=t, count=per[k], used=per[k] * (a.file_size // max(1, per[k] + 1)),
                          order=k)
        t += 60   # a minute between files
    return order, events, files


GALLERY_RING = 200
GALLERY_TYPE = 39


def plan_gallery(a, ring):
    """Face-gallery entries from --gallery BLOCK:FACE:THUMB:START:END, in
    the order given: each takes the next slot of its block's ring."""
    used = {}
    out = []
    for seq, spec in enumerate(a.gallery or []):
        blk, face, thumb, start, end = (int(x) for x in spec.split(":"))
        if not 0 <= blk < a.gallery_blocks:
            raise SystemExit("gallery block %d out of range" % blk)
        k = used.get(blk, 0)
        used[blk] = k + 1
        pos = ring + blk * GALLERY_RING + k % GALLERY_RING
        out.append(dict(magic=0, data_offset=0, length=0, seq=seq + 1, disk_id=1, file_id=0, entry_id=k,
                        position=pos, start=start, end=end,
                        mask=(1 << GALLERY_TYPE) | (face << 64) | (thumb << 96)))
    return out


def gen(a):
    os.makedirs(a.dir, exist_ok=True)
    for name in os.listdir(a.dir):
        p = os.path.join(a.dir, name)
        if os.path.isfile(p):
            os.unlink(p)
    mac = bytes.fromhex(a.mac)
    copyright = a.copyright.encode()
    n, m = a.files, a.slots
    ring = n * m
    order, events, files = ([], [], {}) if a.blank else plan_events(a)
    pred = a.predecessor
    hdr = header_fields(copyright, a.major, a.minor, mac, PRED_PART_LEN if pred else PART_LEN)
    total = n * a.file_size
    newest = order[-1] if order else -1
    if a.blank:
        avail = total
    elif a.wrap:
        avail = 0
    else:
        last = files[newest]
        avail = a.file_size * (n - 1 - newest) + (a.file_size - last["used"])
    p = dict(enabled=1, overlap_status=1 if a.wrap else 0, cur_file_id=(newest + 1) if order else 0,
             total=total, avail=avail, capacity=total, index_file_size=0, data_file_size=a.file_size,
             data_file_num=n, block_info_num=2 if a.gallery_blocks else 1,
             index_block_num=1 + a.gallery_blocks, data_entry_offset=ENTRY_OFF,
             max_entries_per_file=m, total_event_entries=ring, file_in_use=[newest, -1],
             overlap_time=events[0]["start"] if events else 0)
    cal = calendar_of([e["start"] for e in events], a.tz_offset)

    if pred:
        # predecessor: file records at 2048, entries per file after them
        finfo_off = ENTRY_OFF
        entry_off = finfo_off + 24 * n
        entry_off = (entry_off + 511) // 512 * 512
        p.update(file_info_offset=finfo_off, data_entry_offset=entry_off)
        if a.wrap:
            p["cur_file_id"] = order[0]   # the oldest file, where recording wraps to next
        img = bytearray(entry_off + n * m * PRED_ENTRY)
        img[0:PRED_PART_LEN] = pred_partition_record(p, cal)
        for fid in range(n):
            f = files.get(fid)
            rec = dict(magic=MAGIC_BLANK, count=0, used=0, start=0, end=0) if f is None else f
            img[finfo_off + 24 * fid:finfo_off + 24 * fid + 24] = file_info_record(rec)
        for e in events:
            off = entry_off + (e["file_id"] * m + e["entry_id"]) * PRED_ENTRY
            img[off:off + PRED_ENTRY] = pred_entry_record(e)
        main = backup = bytes(img)
    else:
        # face-gallery blocks (kind 5): GALLERY_RING slots each, after the ring
        gslots = a.gallery_blocks * GALLERY_RING
        img = bytearray(ENTRY_OFF + (ring + gslots) * ENTRY)
        img[0:PART_LEN] = partition_record(p, cal)
        blank = blank_entry()
        for s in range(ring + gslots):
            img[ENTRY_OFF + s * ENTRY:ENTRY_OFF + (s + 1) * ENTRY] = blank
        for e in events:
            off = ENTRY_OFF + e["position"] * ENTRY
            img[off:off + ENTRY] = entry_record(e)
        gallery = plan_gallery(a, ring)
        for e in gallery:
            off = ENTRY_OFF + e["position"] * ENTRY
            img[off:off + ENTRY] = entry_record(e)
        main = bytearray(img)
        backup = bytearray(img)
        if a.interrupted_header:
            main[BACKUP_HDR_OFF:BACKUP_HDR_OFF + 128] = backup_header(hdr)
        for target, what in ((main, "main"), (backup, "backup")):
            for spec in a.damage_entry or []:
                which, slot = spec.split(":")
                if which == what:
                    off = ENTRY_OFF + int(slot) * ENTRY + 40
                    target[off] ^= 0x5A
            if a.damage_partition == what:
                target[1836] ^= 0x5A
        main, backup = bytes(main), bytes(backup)

    old = dict(hdr)
    if a.interrupted_header:
        old["minor"] = 0
    with open(os.path.join(a.dir, "sys00.bin"), "wb") as f:
        f.write(header_bytes(old))
    if a.drop != "main":
        with open(os.path.join(a.dir, "sys01.bin"), "wb") as f:
            f.write(main)
    if a.drop != "backup":
        with open(os.path.join(a.dir, "sys01b.bin"), "wb") as f:
            f.write(backup)

    # data files
    tmp = tempfile.mkdtemp(prefix="oldcard.")
    try:
        for fid in range(n):
            f = files.get(fid)
            if f is None:
                name = data_file_name(a.prefix, fid)
                with open(os.path.join(a.dir, name), "wb") as out:
                    out.truncate(a.file_size)
                continue
            name = data_file_name(a.prefix, fid, f["start"], f["end"], a.tz_offset)
            if a.media:
                mp4 = os.path.join(tmp, "r%d.mp4" % fid)
                make_recording(mp4, f["end"] - f["start"], a.size)
                with open(mp4, "rb") as src:
                    data = pad_to(src.read(), a.file_size)
                with open(os.path.join(a.dir, name), "wb") as out:
                    out.write(data)
            else:
                with open(os.path.join(a.dir, name), "wb") as out:
                    out.truncate(a.file_size)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    json.dump(dict(events=events, order=order, slots=m, ring=ring, avail=avail,
                   gallery=[] if pred else gallery,
                   oldest_start=events[0]["start"] if events else 0,
                   days=calendar_days(cal)), sys.stdout)
    print()

# ---------------------------------------------------------------- checker


class Bad(Exception):
    pass


def read_header(path):
    with open(path, "rb") as f:
        b = f.read()
    if len(b) < HDR_LEN:
        raise Bad("%s: %d bytes" % (path, len(b)))
    h = struct.unpack_from(">IIII", b, 64)
    w = struct.unpack_from(">IIIIIIIII", b, 88)
    return dict(copyright=b[0:48].rstrip(b"\0").decode("latin-1"), major=h[0], minor=h[1], patch=h[2], date=h[3],
                mac=b[80:86].hex(), backend=w[2], sys00_len=w[4], partition_len=w[5], file_entry_size=w[6],
                entry_size=w[7])


def check_index(path, findings):
    with open(path, "rb") as f:
        img = f.read()
    out = dict(path=os.path.basename(path), size=len(img))
    if len(img) >= PART_LEN:
        mem = swap(img[:PART_LEN], PART_FIELDS)
        stored = struct.unpack_from("<I", mem, 1836)[0]
        z = bytearray(mem)
        struct.pack_into("<I", z, 1836, 0)
        new_ok = crc32(bytes(z)) == stored
    else:
        new_ok = False
    pmem = swap(img[:PRED_PART_LEN], PRED_FIELDS) if len(img) >= PRED_PART_LEN else None
    pred_ok = False
    if pmem is not None:
        stored = struct.unpack_from("<I", pmem, 1808)[0]
        z = bytearray(pmem)
        struct.pack_into("<I", z, 1808, 0)
        pred_ok = crc32(bytes(z)) == stored and not new_ok
    if new_ok:
        out["partition_len"] = PART_LEN
        v = struct.unpack_from("<Iii", mem, 0)
        q = struct.unpack_from("<IIIIIIIIIIII", mem, 40)
        out.update(enabled=v[0], overlap_status=v[1], cur_file_id=v[2],
                   avail=struct.unpack_from("<Q", mem, 24)[0], entry_size=q[1], data_file_size=q[2],
                   data_file_num=q[3], block_info_num=q[5], index_block_num=q[6], data_entry_offset=q[9],
                   max_entries_per_file=q[10], total_event_entries=q[11],
                   file_in_use=list(struct.unpack_from("<ii", mem, 1840)),
                   overlap_time=struct.unpack_from("<I", mem, 1848)[0],
                   days=calendar_days(struct.unpack_from("<%dI" % CAL_WORDS, mem, 96)))
        off, total = q[9], q[11]
        if off < PART_LEN or off + total * ENTRY > len(img):
            findings.append("%s: entry area %d + %d x 80 outside %d bytes" % (path, off, total, len(img)))
            total = max(0, (len(img) - off) // ENTRY)

        def slot_entry(s, what):
            """Slot s in memory order; None when erased or when its CRC is off (a finding)."""
            card = img[off + s * ENTRY:off + (s + 1) * ENTRY]
            if card[0:2] == b"\x77\x77":
                return None
            em = bytearray(entry_to_mem(card))
            crc = struct.unpack_from("<I", em, 40)[0]
            struct.pack_into("<I", em, 40, 0)
            if crc32(bytes(em)) != crc:
                findings.append("%s: %s %d entry CRC" % (path, what, s))
                return None
            return em

        slots = []
        for s in range(total):
            em = slot_entry(s, "slot")
            if em is None:
                continue
            w = struct.unpack_from("<IIIIIIIII", em, 4)
            slots.append(dict(slot=s, data_offset=w[0], length=w[1], seq=w[2], disk_id=w[3], file_id=w[4],
                              entry_id=w[5], position=w[6], start=w[7], end=w[8],
                              mask=struct.unpack_from("<Q", em, 48)[0],
                              deleted=struct.unpack_from("<I", em, 56)[0],
                              pic_kind=struct.unpack_from("<I", em, 60)[0]))
        out["slots"] = slots
        # face-gallery blocks after the ring (kind 5 enabled: two block infos)
        gallery = []
        nblk = q[6] - 1 if q[5] == 2 and q[6] > 1 else 0
        for s in range(total, total + nblk * GALLERY_RING):
            if off + (s + 1) * ENTRY > len(img):
                findings.append("%s: gallery slot %d outside %d bytes" % (path, s, len(img)))
                break
            em = slot_entry(s, "gallery slot")
            if em is None:
                continue
            w = struct.unpack_from("<IIIIIIIII", em, 4)
            if w[6] != s:
                findings.append("%s: gallery slot %d holds position %d" % (path, s, w[6]))
            gallery.append(dict(slot=s, block=(s - total) // GALLERY_RING, position=w[6], start=w[7], end=w[8],
                                face=struct.unpack_from("<I", em, 64)[0], thumb=struct.unpack_from("<I", em, 68)[0]))
        out["gallery"] = gallery
        if len(img) >= BACKUP_HDR_OFF + 128 and off >= BACKUP_HDR_OFF + 128:
            bh = img[BACKUP_HDR_OFF:BACKUP_HDR_OFF + 128]
            if any(bh):
                mem_h = header_swap(bh[:HDR_LEN])
                ok = crc32(mem_h) == struct.unpack_from(">I", bh, HDR_LEN)[0]
                out["backup_header"] = "valid" if ok else "bad"
                if not ok:
                    findings.append("%s: backup header CRC" % path)
            else:
                out["backup_header"] = "clear"
    elif pred_ok:
        out["partition_len"] = PRED_PART_LEN
        q = struct.unpack_from("<IIIIIII", pmem, 40)
        n, finfo, eoff, m = q[3], q[4], q[5], q[6]
        out.update(data_file_num=n, file_info_offset=finfo, data_entry_offset=eoff, max_entries_per_file=m,
                   entry_size=PRED_ENTRY)
        slots = []
        for fid in range(n):
            fr = bytearray(img[finfo + 24 * fid:finfo + 24 * fid + 24])
            fr[0:2] = fr[0:2][::-1]
            for o in range(4, 24, 4):
                fr[o:o + 4] = fr[o:o + 4][::-1]
            crc = struct.unpack_from("<I", fr, 20)[0]
            struct.pack_into("<I", fr, 20, 0)
            if crc32(bytes(fr)) != crc:
                findings.append("%s: file record %d CRC" % (path, fid))
            for j in range(m):
                off = eoff + (fid * m + j) * PRED_ENTRY
                card = img[off:off + PRED_ENTRY]
                if len(card) < PRED_ENTRY or card[0:2] == b"\x77\x77" or not any(card):
                    continue
                em = bytearray(card)
                em[0:2] = em[0:2][::-1]
                for o in range(4, 40, 4):
                    em[o:o + 4] = em[o:o + 4][::-1]
                em[40:48] = em[40:48][::-1]
                for o in (48, 52):
                    em[o:o + 4] = em[o:o + 4][::-1]
                crc = struct.unpack_from("<I", em, 36)[0]
                struct.pack_into("<I", em, 36, 0)
                if crc32(bytes(em)) != crc:
                    findings.append("%s: file %d entry %d CRC" % (path, fid, j))
                    continue
                slots.append(dict(file_id=fid, entry_id=j, start=struct.unpack_from("<I", em, 28)[0]))
        out["slots"] = slots
    else:
        findings.append("%s: partition CRC" % path)
    return out, img


def check_pictures(d, res, findings):
    """The picture index (sys02.bin and its backup), when the card has one:
    both copies agree, every entry lies inside its picture file, pictures of
    one file do not overlap, and the picture kind is H.264 (0) or H.265 (2)."""
    main, backup = os.path.join(d, "sys02.bin"), os.path.join(d, "sys02b.bin")
    if not os.path.exists(main):
        return
    res["sys02.bin"], img = check_index(main, findings)
    if os.path.exists(backup):
        res["sys02b.bin"], bimg = check_index(backup, findings)
        if img != bimg:
            findings.append("sys02.bin and sys02b.bin differ")
    files = {}
    for name in os.listdir(d):
        if name.endswith(".pic") and name[-9:-4].isdigit():
            files[int(name[-9:-4])] = os.path.getsize(os.path.join(d, name))
    spans = {}
    for e in res["sys02.bin"].get("slots", []):
        size = files.get(e["file_id"])
        if size is None:
            findings.append("picture slot %d: no picture file %d" % (e["slot"], e["file_id"]))
            continue
        if e["length"] == 0 or e["data_offset"] + e["length"] > size:
            findings.append("picture slot %d: %d + %d outside file %d (%d bytes)" %
                            (e["slot"], e["data_offset"], e["length"], e["file_id"], size))
        if e["pic_kind"] not in (0, 2):
            findings.append("picture slot %d: kind %d" % (e["slot"], e["pic_kind"]))
        if e["start"] != e["end"]:
            findings.append("picture slot %d: start %d end %d" % (e["slot"], e["start"], e["end"]))
        spans.setdefault(e["file_id"], []).append((e["data_offset"], e["data_offset"] + e["length"], e["slot"]))
    for fid, v in spans.items():
        v.sort()
        for (s0, e0, a0), (s1, e1, a1) in zip(v, v[1:]):
            if s1 < e0:
                findings.append("picture file %d: slots %d and %d overlap" % (fid, a0, a1))


def check(a):
    findings = []
    res = {}
    hp = os.path.join(a.dir, "sys00.bin")
    if os.path.exists(hp):
        res["header"] = read_header(hp)
    else:
        findings.append("sys00.bin missing")
    imgs = {}
    for name in ("sys01.bin", "sys01b.bin"):
        p = os.path.join(a.dir, name)
        if os.path.exists(p):
            res[name], imgs[name] = check_index(p, findings)
        else:
            findings.append("%s missing" % name)
    if a.same and len(imgs) == 2:
        # the backup header lives only in the main file
        m, b = bytearray(imgs["sys01.bin"]), bytearray(imgs["sys01b.bin"])
        if len(m) >= BACKUP_HDR_OFF + 128 and len(b) >= BACKUP_HDR_OFF + 128:
            m[BACKUP_HDR_OFF:BACKUP_HDR_OFF + 128] = bytes(128)
            b[BACKUP_HDR_OFF:BACKUP_HDR_OFF + 128] = bytes(128)
        if m != b:
            findings.append("sys01.bin and sys01b.bin differ")
    check_pictures(a.dir, res, findings)
    if a.expect_partition_len:
        for name in ("sys01.bin", "sys01b.bin"):
            if res.get(name, {}).get("partition_len") != a.expect_partition_len:
                findings.append("%s: partition length %s" % (name, res.get(name, {}).get("partition_len")))
        if res.get("header", {}).get("partition_len") != a.expect_partition_len:
            findings.append("sys00.bin: partition length %s" % res.get("header", {}).get("partition_len"))
    res["findings"] = findings
    if a.json:
        with open(a.json, "w") as f:
            json.dump(res, f)
    for line in findings:
        print(line)
    if findings:
        return 1
    print("OK %s" % " ".join("%s:%d" % (k, len(v.get("slots", []))) for k, v in res.items()
                             if isinstance(v, dict) and "slots" in v))
    return 0


def image(a):
    if os.path.exists(a.image):
        os.unlink(a.image)
    with open(a.image, "wb") as f:
        f.truncate(a.size)
    subprocess.run(["mkfs.fat", "-F", "32", "-s", "1", a.image], check=True, stdout=subprocess.DEVNULL)
    files = sorted(os.listdir(a.dir))
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    for name in files:
        subprocess.run(["mcopy", "-i", a.image, os.path.join(a.dir, name), "::" + name], check=True, env=env)
    return 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("gen")
    g.add_argument("dir")
    g.add_argument("--files", type=int, default=4)
    g.add_argument("--file-size", type=int, default=4 << 20)
    g.add_argument("--min-event-size", type=int, default=256 << 10)
    g.add_argument("--events", type=int, default=30)
    g.add_argument("--used-files", type=int, default=3)
    g.add_argument("--start", type=int, default=1797753600)
    g.add_argument("--event-secs", type=int, default=2)
    g.add_argument("--wrap", action="store_true")
    g.add_argument("--blank", action="store_true")
    g.add_argument("--mac", default="024F52564101")
    g.add_argument("--major", type=int, default=1)
    g.add_argument("--minor", type=int, default=1)
    g.add_argument("--copyright", default="Copyright ORVA")
    g.add_argument("--prefix", default="orva")
    g.add_argument("--predecessor", action="store_true")
    g.add_argument("--interrupted-header", action="store_true")
    g.add_argument("--drop", choices=["main", "backup"])
    g.add_argument("--damage-entry", action="append")
    g.add_argument("--damage-partition", choices=["main", "backup"])
    g.add_argument("--media", action="store_true")
    g.add_argument("--size", default="640x360")
    g.add_argument("--tz-offset", type=int, default=0)
    g.add_argument("--gallery-blocks", type=int, default=0)
    g.add_argument("--gallery", action="append")
    c = sub.add_parser("check")
    c.add_argument("dir")
    c.add_argument("--json")
    c.add_argument("--same", action="store_true")
    c.add_argument("--expect-partition-len", type=int)
    i = sub.add_parser("image")
    i.add_argument("dir")
    i.add_argument("image")
    i.add_argument("size", type=int)
    a = ap.parse_args()
    if a.cmd == "gen":
        a.slots = (a.file_size + a.min_event_size - 1) // a.min_event_size
        gen(a)
        return 0
    if a.cmd == "check":
        return check(a)
    return image(a)


if __name__ == "__main__":
    sys.exit(main())
