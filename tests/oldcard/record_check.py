#!/usr/bin/python3
"""Checks a recording made by the camera on an older-layout card.

usage: record_check.py DIR CHECK.json T0 T1 EV0 EV1 [TZ-OFFSET]

DIR holds the card's files (index copies and data files), CHECK.json is the
generator's checker dump of them. The continuous recording ran from T0 to T1
(UTC), an alarm clip's event from EV0 to EV1. Verified:
- type-1 entries (bit 1) cover the continuous recording without gaps, one
  type-2 entry (bit 2) covers the clip's event (one a local day when the
  clip crossed local midnight);
- every entry's offset and length lie inside its data file;
- each data file used carries in its name the start time of the first
  block written into it (local time, UTC + TZ-OFFSET seconds: at most
  10 s before its oldest entry) and ffprobe reads it as H.264 with pcm_alaw at
  8000 Hz.
Prints one line per finding and exits 1 on any, else a summary.
"""
import datetime
import json
import os
import subprocess
import sys

d, dump, t0, t1, ev0, ev1 = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
tz = int(sys.argv[7]) if len(sys.argv) > 7 else 0
res = json.load(open(dump))
main = res["sys01.bin"]
size = main["data_file_size"]
slots = main["slots"]
bad = []
cont = sorted((s for s in slots if s["mask"] & 2), key=lambda s: s["start"])
ev = [s for s in slots if s["mask"] & 4]
if not cont:
    bad.append("no type-1 entry")
else:
    if cont[0]["start"] > t0 + 15:
        bad.append("recording starts at %d, wanted near %d" % (cont[0]["start"], t0))
    if cont[-1]["end"] < t1 - 10:
        bad.append("recording ends at %d, wanted near %d" % (cont[-1]["end"], t1))
    for a, b in zip(cont, cont[1:]):
        if b["start"] > a["end"] + 1:
            bad.append("gap %d .. %d between type-1 entries" % (a["end"], b["start"]))
# One type-2 entry, or one per local day when the clip crossed local
# midnight (a new entry starts there).
ev.sort(key=lambda s: s["start"])
for a, b in zip(ev, ev[1:]):
    if (b["start"] + tz) % 86400 > 5 or b["start"] > a["end"] + 1:
        bad.append("type-2 entries %d .. %d and %d .. %d: split away from local midnight"
                   % (a["start"], a["end"], b["start"], b["end"]))
if not ev:
    bad.append("no type-2 entry")
elif not (ev[0]["start"] <= ev0 + 2 and ev[-1]["end"] >= ev1):
    bad.append("type-2 entries %d .. %d do not cover the event %d .. %d" % (ev[0]["start"], ev[-1]["end"], ev0, ev1))
for s in slots:
    if s["data_offset"] + s["length"] > size or s["length"] == 0:
        bad.append("slot %d: offset %d + length %d outside %d" % (s["slot"], s["data_offset"], s["length"], size))
files = {}
for s in slots:
    files.setdefault(s["file_id"], []).append(s)
names = os.listdir(d)
for fid, ss in sorted(files.items()):
    short = "orva%05d.mp4" % fid
    hit = [n for n in names if n.endswith(short)]
    if len(hit) != 1:
        bad.append("file %d: %s" % (fid, hit))
        continue
    # Named after the first block written into it: at or a little before
    # its oldest entry (a block before the first event's start).
    first = min(s["start"] for s in ss)
    when = datetime.datetime.strptime(hit[0][:15], "%Y%m%d_%H%M%S").replace(tzinfo=datetime.timezone.utc)
    if not 0 <= first + tz - when.timestamp() <= 10 or hit[0][15:] != "_" + short:
        bad.append("file %d named %s, its oldest entry starts at %d" % (fid, hit[0], first))
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate", "-of", "compact",
                        os.path.join(d, hit[0])], capture_output=True, text=True)
    out = p.stdout
    if "codec_name=h264" not in out or "codec_name=pcm_alaw|sample_rate=8000" not in out:
        bad.append("file %d: ffprobe %s %s" % (fid, out.strip(), p.stderr.strip()[:200]))
for line in bad:
    print(line)
if bad:
    for s in slots:
        print("  slot %(slot)d file %(file_id)d pos %(position)d %(start)d..%(end)d mask %(mask)#x "
              "offset %(data_offset)d length %(length)d" % s)
    sys.exit(1)
print("type-1 entries %d (%d .. %d, no gap), type-2 entries %d (%d .. %d), %d data files named by start, "
      "H.264 + pcm_alaw 8000" % (len(cont), cont[0]["start"], cont[-1]["end"], len(ev), ev[0]["start"], ev[-1]["end"],
                                 len(files)))
