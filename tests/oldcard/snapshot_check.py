#!/usr/bin/python3
"""Checks the detection-snapshot index on a card's files against clips.

usage: snapshot_check.py DIR CLIPS.json [PICTURE.jpg START]

DIR holds the card's files with "snapshot/" copied whole; CLIPS.json is a
list of [start, end, type] (the camera's "search_detection_list"). For each
clip: "snapshot/D.index" (D = start / 86400) is 23040 bytes and holds the
record {start, end, type, packed start}, the packed time being UTC's (bits
0-8 year - 1900, 9-12 month 0..11, 13-17 day, 18-22 hour, 23-28 minute);
"overview<D>.index" counts it; the JPEG "snapshot/YYYYMMDD/HH/<start>_<end>_
<type %02d>.jpg" (UTC hour) exists and ffprobe reads it as MJPEG. A
PICTURE, when given, must equal the JPEG of the clip starting at START
byte for byte.
Prints the JPEG size; exits 1 on any finding.
"""
import datetime
import json
import os
import struct
import subprocess
import sys

d, clips = sys.argv[1], json.load(open(sys.argv[2]))
picture = sys.argv[3] if len(sys.argv) > 4 else None
pic_start = int(sys.argv[4]) if picture else None
bad = []
sizes = set()


def packed(t):
    u = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return (u.year - 1900) | (u.month - 1) << 9 | u.day << 13 | u.hour << 18 | u.minute << 23


if not clips:
    bad.append("no clip")
pic_jpeg = None
for start, end, typ in clips:
    day = start // 86400
    p = os.path.join(d, "snapshot", "%d.index" % day)
    if not os.path.exists(p):
        bad.append("%s missing" % p)
        continue
    img = open(p, "rb").read()
    if len(img) != 23040:
        bad.append("%s: %d bytes" % (p, len(img)))
    recs = [struct.unpack_from("<IIII", img, i * 16) for i in range(len(img) // 16)]
    want = (start, end, typ, packed(start))
    if want not in recs:
        near = [r for r in recs if r[0] == start]
        bad.append("record %s not in %s (same start: %s)" % (want, p, near))
    ov = os.path.join(d, "snapshot", "overview%d.index" % day)
    if not os.path.exists(ov) or struct.unpack_from("<I", open(ov, "rb").read(), 0)[0] < 1:
        bad.append("%s missing or empty" % ov)
    u = datetime.datetime.fromtimestamp(start, datetime.timezone.utc)
    jp = os.path.join(d, "snapshot", u.strftime("%Y%m%d"), u.strftime("%H"), "%d_%d_%02d.jpg" % (start, end, typ))
    if not os.path.exists(jp):
        bad.append("%s missing" % jp)
        continue
    if start == pic_start:
        pic_jpeg = jp
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                          "compact", jp], capture_output=True, text=True).stdout.strip()
    if "codec_name=mjpeg" not in out:
        bad.append("%s: ffprobe %s" % (jp, out))
    sizes.add(out.replace("stream|", ""))
if picture and (not pic_jpeg or open(picture, "rb").read() != open(pic_jpeg, "rb").read()):
    bad.append("the picture download differs from %s" % pic_jpeg)
for line in bad:
    print(line)
if bad:
    sys.exit(1)
print("%d clips indexed with their UTC packed times, JPEGs %s%s" % (len(clips), " ".join(sorted(sizes)),
                                                                    ", picture download byte-equal" if picture else ""))
