#!/usr/bin/python3
"""recorder_check.py: checks what the recorder left on a card, from the
card checker's dump (card_checker.py --dump) and files copied off the card,
independently of the camera's code.

  recorder_check.py clip DUMP MP4 DIR JPEG T_START T_END DELAY
      exactly one detection entry, event mask 2, starting with the
      pre-record block (seconds before T_START) and ending about DELAY
      seconds after T_END; its picture in DIR/zt%05d.pic is byte-equal to
      JPEG; the data file covers the entry.
  recorder_check.py timed DUMP GAP
      the timed entries, in time order, leave no gap above GAP seconds.
  recorder_check.py gaps DUMP T0 T1
      the timed entries break between T0 and T1: nothing covers [T0+2, T1-2].
  recorder_check.py none DUMP
      no entry at all.
  recorder_check.py cut DUMP LISTED DIR
      after a power cut: every entry listed before it ("seq start end" lines)
      is in the index with the same seq and start and an end no earlier, and
      the data file of each (copied into DIR) passes the walker's and the
      decode check and decodes to at least its end less one GOP (2 s).
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import camera_zone  # noqa: E402
import decode_check  # noqa: E402
import mp4_walker  # noqa: E402


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def load(dump):
    with open(dump) as f:
        return json.load(f)["events"]


def mp4_duration(path):
    """Seconds of video: video packets read over the frame rate."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                        "stream=nb_read_packets,avg_frame_rate,r_frame_rate", "-of", "json", path],
                       capture_output=True, text=True)
    try:
        st = json.loads(r.stdout)["streams"][0]
        n = int(st["nb_read_packets"])
        for key in ("avg_frame_rate", "r_frame_rate"):
            num, den = (int(x) for x in st[key].split("/"))
            if num and den:
                return n * den / num
    except (ValueError, KeyError, IndexError):
        pass
    print("ffprobe:", r.stdout.replace("\n", " ")[:400], r.stderr[:300])
    return 0.0


def clip(dump, mp4, d, jpeg, t_start, t_end, delay):
    evs = load(dump)
    det = [e for e in evs if not e["timed"]]
    timed = [e for e in evs if e["timed"]]
    if len(det) != 1 or timed:
        fail("%d detection and %d timed entries: %s" % (len(det), len(timed), evs))
    e = det[0]
    print("entry seq %d start %d end %d mask %d pic %d/%d" % (e["seq"], e["start"], e["end"], e["mask"],
                                                            e["has_pic"], e["pic_length"]))
    if e["mask"] != 2:
        fail("event mask %d, want 2" % e["mask"])
    back = t_start - e["start"]
    if not 2 <= back <= 12:
        fail("entry starts %d s before the event (pre-record 5 s)" % back)
    after = e["end"] - t_end
    if not delay - 2 <= after <= delay + 8:
        fail("entry ends %d s after the event's end, want about %d" % (after, delay))
    if not e["has_pic"]:
        fail("the entry has no picture")
    with open(os.path.join(d, "zt%05d.pic" % e["pic_file_id"]), "rb") as f:
        f.seek(e["pic_offset"] + 64)
        pic = f.read(e["pic_length"])
    with open(jpeg, "rb") as f:
        got = f.read()
    if pic != got:
        fail("the downloaded JPEG (%d bytes) differs from the stored picture (%d bytes)" % (len(got), len(pic)))
    # The data file is named by the local time of its first block, the
    # entry's start (in the camera's zone).
    want = camera_zone.local(os.environ.get("ORVA_ROOT", ""), e["start"]).strftime("%Y%m%d_%H%M%S")
    name = os.path.basename(mp4)
    if not name.startswith(want + "_zt"):
        fail("data file %s, its first block starts at %s local time" % (name, want))
    dur = mp4_duration(mp4)
    if dur + 2.5 < e["end"] - e["start"]:
        fail("the data file lasts %.1f s, the entry %d s" % (dur, e["end"] - e["start"]))
    print("clip: %d s of pre-record, %d s after the end, picture %d bytes equal, file %s of %.1f s"
          % (back, after, len(pic), name, dur))


def timed_gaps(dump, gap):
    """In recording order (seq): each entry starts at most GAP s after the
    previous one ended (a clock set back starts the next one earlier)."""
    evs = sorted((e for e in load(dump) if e["timed"]), key=lambda e: e["seq"])
    if not evs:
        fail("no timed entry")
    for a, b in zip(evs, evs[1:]):
        if b["start"] - a["end"] > gap:
            fail("gap of %d s between %d and %d" % (b["start"] - a["end"], a["end"], b["start"]))
    print("timed: %d entries, seq %d..%d, no gap above %d s" % (len(evs), evs[0]["seq"], evs[-1]["seq"], gap))


def files_by_id(d):
    out = {}
    for n in os.listdir(d):
        if n.endswith(".mp4") and "_zt" in n:
            out[int(n.rsplit("_zt", 1)[1][:5])] = os.path.join(d, n)
    return out


def decoded_seconds(path):
    # The tables sample by sample as the cut left them, then ffmpeg.
    try:
        mp4_walker.walk(path, 250000, None, cut=True)
    except mp4_walker.Bad as e:
        fail("%s: %s" % (path, e))
    why = decode_check.check(path, video_only=True)
    if why:
        fail("%s does not pass the decode check: %s" % (path, why))
    return mp4_duration(path)


def cut(dump, listed, d):
    evs = {e["seq"]: e for e in load(dump)}
    files = files_by_id(d)
    first = {}
    for e in evs.values():
        first[e["file_id"]] = min(first.get(e["file_id"], e["start"]), e["start"])
    n = 0
    with open(listed) as f:
        for line in f:
            seq, start, end = (int(x) for x in line.split())
            e = evs.get(seq)
            if e is None:
                fail("entry seq %d (%d..%d) is gone" % (seq, start, end))
            if e["start"] != start or e["end"] < end:
                fail("entry seq %d: %d..%d before, %d..%d after" % (seq, start, end, e["start"], e["end"]))
            path = files.get(e["file_id"])
            if path is None:
                fail("no data file %d" % e["file_id"])
            dur = decoded_seconds(path)
            if dur + 2.5 < e["end"] - first[e["file_id"]]:
                fail("file %d decodes %.1f s, entry seq %d ends %d s in" % (e["file_id"], dur, seq,
                                                                           e["end"] - first[e["file_id"]]))
            n += 1
    print("cut: %d listed entries kept, their files decode to their ends" % n)


def gaps(dump, t0, t1):
    evs = [e for e in load(dump) if e["timed"]]
    for e in evs:
        if e["start"] < t1 - 3 and e["end"] > t0 + 3:
            fail("entry %d..%d covers the masked span %d..%d" % (e["start"], e["end"], t0, t1))
    before = [e for e in evs if e["end"] <= t0 + 3]
    after = [e for e in evs if e["start"] >= t1 - 3]
    if not before or not after:
        fail("entries before (%d) and after (%d) the masked span" % (len(before), len(after)))
    print("masked %d..%d: %d entries before, %d after, none across" % (t0, t1, len(before), len(after)))


def main():
    cmd = sys.argv[1]
    if cmd == "clip":
        clip(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), int(sys.argv[7]),
             int(sys.argv[8]))
    elif cmd == "timed":
        timed_gaps(sys.argv[2], int(sys.argv[3]))
    elif cmd == "gaps":
        gaps(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "cut":
        cut(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "none":
        evs = load(sys.argv[2])
        if evs:
            fail("%d entries: %s" % (len(evs), evs))
        print("no entry")
    else:
        fail("unknown command " + cmd)


if __name__ == "__main__":
    main()
