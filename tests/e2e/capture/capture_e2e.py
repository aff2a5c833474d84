#!/usr/bin/python3
# Runs the capture harness on a fresh camera root and checks what it wrote
# with ffprobe, ffmpeg and file: stream formats, sizes, rates and GOPs, the
# bit rate after a reconfiguration (measured over the next 10 s), the size of
# the next key frame after a resize, an IDR requested mid-GOP, the JPEG
# pictures, and the microphone tone through G.711.
import csv
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HARNESS = sys.argv[1]
# Phase B runs a little over 10 s so that five whole GOPs (10 s) follow the
# bit-rate change.
PHASE_A, PHASE_B, PHASE_C = 5, 11, 3
failures = []


def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what)
    if not cond:
        failures.append(what)


def ffprobe_json(args):
    r = subprocess.run(["ffprobe", "-v", "error", "-of", "json"] + args, capture_output=True, text=True)
    return json.loads(r.stdout or "{}")


def probe_frames(path, fmt):
    j = ffprobe_json(["-f", fmt, "-select_streams", "v:0", "-show_entries", "frame=key_frame,width,height", path])
    return j.get("frames", [])


def probe_stream(path, fmt=None):
    args = (["-f", fmt] if fmt else []) + ["-select_streams", "v:0", "-show_streams", path]
    s = ffprobe_json(args).get("streams", [])
    return s[0] if s else {}


def decodes_cleanly(path, fmt):
    r = subprocess.run(["ffmpeg", "-v", "error", "-f", fmt, "-i", path, "-f", "null", "-"],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stderr == ""


def read_csv(path):
    with open(path) as f:
        return [tuple(int(x) for x in row) for row in csv.reader(f)]


def kbps(frames, a, b):
    """Bit rate of frames [a, b) over their own time span."""
    bits = sum(f[2] for f in frames[a:b]) * 8
    return bits / ((frames[b][1] - frames[a][1]) / 1e6) / 1000


def check_video(name, fmt, path, frames, w, h, fps, gop):
    st = probe_stream(path, fmt)
    check(st.get("codec_name") == fmt, "%s codec %s" % (name, st.get("codec_name")))
    check((st.get("width"), st.get("height")) == (w, h), "%s size %sx%s" % (name, st.get("width"), st.get("height")))
    check(st.get("r_frame_rate") == "%d/1" % fps, "%s frame rate %s" % (name, st.get("r_frame_rate")))
    check(decodes_cleanly(path, fmt), "%s: ffmpeg decodes it without a message" % name)
    probed = probe_frames(path, fmt)
    check(len(probed) == len(frames), "%s: ffprobe sees every frame (%d of %d)" % (name, len(probed), len(frames)))
    return probed


def main():
    root = tempfile.mkdtemp(prefix="orva-cap-e2e-")
    try:
        os.makedirs(root + "/tmp")
        out = root + "/out"
        os.makedirs(out)
        env = dict(os.environ, ORVA_ROOT=root, ORVA_MI_SENSOR_MODES="640x360@30")
        r = subprocess.run([HARNESS, out, str(PHASE_A), str(PHASE_B), str(PHASE_C)], env=env,
                           capture_output=True, text=True, timeout=100)
        print(r.stdout.strip())
        if r.returncode != 0:
            print(r.stderr[-4000:])
        check(r.returncode == 0, "harness ran")
        events = {}
        with open(out + "/events.csv") as f:
            for row in csv.reader(f):
                events[row[0]] = (int(row[1]), int(row[2]))

        # Main stream: 640x360 at 15 fps, GOP 30, 512 then 1024 kbit/s, then 480x272.
        main_frames = read_csv(out + "/stream0.csv")
        probed = check_video("stream 0", "h264", out + "/stream0.h264", main_frames, 640, 360, 15, 30)
        i_rate = events["bitrate"][1]
        i_size = events["resize"][1]
        i_idr = events["idr"][1]
        keys = [i for i, f in enumerate(main_frames) if f[3] == 1]
        first = [k for k in keys if k < i_rate]
        check(first == list(range(0, i_rate, 30))[:len(first)] and len(first) >= 2,
              "stream 0: a key frame every 30 frames (%s)" % first)
        check(all(p["key_frame"] == (1 if f[3] == 1 else 0) for p, f in zip(probed, main_frames)),
              "stream 0: ffprobe's key frames are the frames marked as key")
        # The second GOP, wholly before the change.
        check(i_rate > 60, "stream 0: two GOPs before the bit-rate change (%d frames)" % i_rate)
        a = kbps(main_frames, 30, 60)
        check(abs(a - 512) <= 512 * 0.15, "stream 0: %.0f kbit/s at 512" % a)
        k_rate = next(k for k in keys if k >= i_rate)
        check(k_rate - i_rate <= 1, "stream 0: the reconfigured encoder starts with a key frame")
        span = 10 * 15
        if k_rate + span < i_size:
            b = kbps(main_frames, k_rate, k_rate + span)
            check(abs(b - 1024) <= 1024 * 0.10, "stream 0: %.0f kbit/s over the next 10 s at 1024" % b)
        else:
            check(False, "stream 0: not 10 s between the two reconfigurations")
        k_size = next(k for k in keys if k >= i_size)
        before = {(p["width"], p["height"]) for p in probed[:k_size]}
        after = {(p["width"], p["height"]) for p in probed[k_size:]}
        check(before == {(640, 360)} and after == {(480, 272)},
              "stream 0: the key frame after the resize is the first at 480x272 (%s -> %s)" % (before, after))
        k_idr = next((k for k in keys if k >= i_idr), None)
        check(k_idr is not None and k_idr - i_idr <= 1 and (i_idr - k_size) % 30 != 0,
              "stream 0: the IDR asked mid-GOP came within two frames (asked before frame %d, key at %s)" %
              (i_idr, k_idr))
        check(all(f[4] == (2 if f[3] == 1 else 1) for f in main_frames),
              "stream 0: key frames in two packs, the others in one")

        # Minor stream: H.265 320x180 at 10 fps, GOP 20.
        minor_frames = read_csv(out + "/stream1.csv")
        probed = check_video("stream 1", "hevc", out + "/stream1.h265", minor_frames, 320, 180, 10, 20)
        mkeys = [i for i, f in enumerate(minor_frames) if f[3] == 1]
        check(mkeys == list(range(0, len(minor_frames), 20)), "stream 1: a key frame every 20 frames")

        # JPEG ring pictures at 480x270.
        for n in range(3):
            path = "%s/snap%d.jpg" % (out, n)
            st = probe_stream(path)
            check(st.get("codec_name") == "mjpeg" and (st.get("width"), st.get("height")) == (480, 270),
                  "picture %d: %s %sx%s" % (n, st.get("codec_name"), st.get("width"), st.get("height")))
            kind = subprocess.run(["file", "-b", path], capture_output=True, text=True).stdout
            check("JPEG image data" in kind, "picture %d: file says %s" % (n, kind.strip()))

        # Microphone: the 1 kHz tone through G.711 A-law at 8 kHz.
        pcm = subprocess.run(["ffmpeg", "-v", "error", "-f", "alaw", "-ar", "8000", "-ac", "1", "-i",
                              out + "/audio.alaw", "-f", "s16le", "-"], capture_output=True).stdout
        s = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
        seconds = len(s) / 8000
        check(abs(seconds - (PHASE_A + PHASE_B + PHASE_C)) < 2.5, "audio: %.1f s of G.711" % seconds)
        ups = [i for i in range(1, len(s)) if s[i - 1] < 0 <= s[i]]
        hz = (len(ups) - 1) * 8000 / (ups[-1] - ups[0]) if len(ups) > 2 else 0
        check(abs(hz - 1000) < 5, "audio: the tone decodes at %.1f Hz" % hz)
        check(abs(max(abs(x) for x in s) - 16384) < 600, "audio: peak %d" % max(abs(x) for x in s))
    finally:
        if not os.environ.get("CAPTURE_E2E_KEEP"):
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("kept", root)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
