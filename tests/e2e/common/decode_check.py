#!/usr/bin/python3
"""Decode checks that read what the file says.

    decode_check.py [--video] [--capture] FILE...

For each file, sample by sample from ffprobe's packet list: every stream's
decode times (dts, else pts) rise strictly, and where the container stores a
duration for each sample (MP4's "stts") every duration is positive. Then
ffmpeg decodes the file on the file's own timestamps (-fps_mode passthrough
-enc_time_base -1): at its default frame-rate handling ffmpeg maps two close
frames to one output time and complains about its own guess, not the file.
Anything ffmpeg prints fails the check.

--video checks and decodes the video streams only. --capture is for a file
ffmpeg copied from a live RTP session: the times there are the client's, and
when its clock is re-based on the first sender reports ffmpeg mends the step
back by repeating a time (Matroska allows equal times), so decode times need
only never fall, and the null output moves a repeated time on by one tick
(it would refuse it). Prints one line per file;
exits 1 naming the first sample that broke a rule (stream, sample number
from 1, byte position, the times in the stream's time base), or ffmpeg's
messages.

As a module: check(path, video_only=False, capture=False) returns None when
the file passes, else the reason.
"""
import json
import subprocess
import sys

# Containers that carry every sample's duration in their index.
DURATION_FORMATS = ("mov", "mp4")


def _num(v):
    try:
        return int(v)
    except (TypeError, ValueError):
        return None


def packets(path, video_only=False):
    """(format name, {stream index: stream}, [packets]) from ffprobe."""
    cmd = ["ffprobe", "-v", "error", "-show_entries",
           "format=format_name:stream=index,codec_type,time_base:packet=stream_index,pts,dts,duration,pos,flags",
           "-of", "json"]
    if video_only:
        cmd += ["-select_streams", "v"]
    r = subprocess.run(cmd + [path], capture_output=True, text=True)
    if r.returncode != 0:
        raise ValueError("ffprobe: %s" % r.stderr.strip()[-400:])
    d = json.loads(r.stdout or "{}")
    streams = {s["index"]: s for s in d.get("streams", [])}
    return d.get("format", {}).get("format_name", ""), streams, d.get("packets", [])


def around(pkts, k, si):
    """The stream's packets next to packet k, for the failure's text."""
    mine = [i for i, p in enumerate(pkts) if p.get("stream_index") == si]
    j = mine.index(k)
    rows = ["%s%d: pts %s dts %s duration %s flags %s" % ("> " if i == k else "  ", n + 1, pkts[i].get("pts"),
                                                          pkts[i].get("dts"), pkts[i].get("duration"),
                                                          pkts[i].get("flags"))
            for n, i in enumerate(mine) if abs(n - j) <= 3]
    return "\n" + "\n".join(rows)


def timestamp_fault(fmt, streams, pkts, capture=False):
    """The first sample that breaks the rules, as text; None when none does."""
    with_durations = any(f in fmt.split(",") for f in DURATION_FORMATS)
    last = {}
    count = {}
    for k, p in enumerate(pkts):
        si = p.get("stream_index")
        if si not in streams:
            continue
        st = streams[si]
        n = count[si] = count.get(si, 0) + 1
        where = "%s stream %d sample %d (byte %s, time base %s)" % (st.get("codec_type", "?"), si, n,
                                                                     p.get("pos", "?"), st.get("time_base", "?"))
        t = _num(p.get("dts"))
        if t is None:
            t = _num(p.get("pts"))
        if t is None:
            return "%s: no decode time%s" % (where, around(pkts, k, si))
        if si in last and (t < last[si][1] or (t == last[si][1] and not capture)):
            return "%s: decode time %d not after sample %d's %d%s" % (where, t, last[si][0], last[si][1],
                                                                      around(pkts, k, si))
        last[si] = (n, t)
        if with_durations:
            du = _num(p.get("duration"))
            if du is None or du <= 0:
                return "%s: duration %s%s" % (where, p.get("duration"), around(pkts, k, si))
    if not count:
        return "no sample in the file"
    return None


# The null output's times rise by one tick where a capture repeated one.
CAPTURE_TIMES = "setts=ts=if(lte(PTS\\,PREV_OUTPTS)\\,PREV_OUTPTS+1\\,PTS)"


def decode_errors(path, video_only=False, capture=False):
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-i", path]
    if video_only:
        cmd += ["-map", "0:v"]
    cmd += ["-fps_mode", "passthrough", "-enc_time_base", "-1"]
    if capture:
        cmd += ["-bsf", CAPTURE_TIMES]
    cmd += ["-f", "null", "-"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0 or r.stderr.strip():
        return "ffmpeg (exit %d): %s" % (r.returncode, r.stderr.strip()[-1500:])
    return None


def examine(path, video_only=False, capture=False):
    """(None or the reason, what was read)."""
    try:
        fmt, streams, pkts = packets(path, video_only)
    except ValueError as e:
        return str(e), ""
    per = {}
    for p in pkts:
        per[p.get("stream_index")] = per.get(p.get("stream_index"), 0) + 1
    seen = "%s, %s" % (fmt, ", ".join("%s %d" % (streams[i].get("codec_type", "?"), n)
                                      for i, n in sorted(per.items()) if i in streams))
    return timestamp_fault(fmt, streams, pkts, capture) or decode_errors(path, video_only, capture), seen


def check(path, video_only=False, capture=False):
    return examine(path, video_only, capture)[0]


def main(argv):
    video_only, capture = "--video" in argv, "--capture" in argv
    files = [a for a in argv if a not in ("--video", "--capture")]
    if not files:
        print(__doc__)
        return 2
    bad = 0
    for f in files:
        why, seen = examine(f, video_only, capture)
        if why:
            print("decode_check: %s: %s" % (f, why))
            bad += 1
        else:
            print("decode_check: %s: %s: samples in order, decodes cleanly" % (f, seen))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
