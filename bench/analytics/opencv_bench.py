#!/usr/bin/python3
"""Times OpenCV's background subtractors on the luma of a Y4M file, one
thread: MOG2 (shadows off) and bgsegm's MOG (the KaewTraKulPong-Bowden
mixture, 2 components like the camera's), at the file's size and at 1/2 and
1/4 (area averages). Prints one line per case: name, size, CPU microseconds
per frame (mean after 10 frames), share of foreground pixels. And
"pipeline", the peer of the camera's whole motion pipeline: resize + MOG2 +
connected components at the motion frame sizes (the share of frames with a
component in place of the share of foreground pixels).

usage: opencv_bench.py IN.y4m"""
import sys
import time

import cv2
import numpy as np


def frames(path):
    with open(path, "rb") as f:
        head = f.readline().split()
        w = int([t for t in head if t.startswith(b"W")][0][1:])
        h = int([t for t in head if t.startswith(b"H")][0][1:])
        out = []
        while f.readline().startswith(b"FRAME"):
            buf = f.read(w * h * 3 // 2)
            if len(buf) < w * h * 3 // 2:
                break
            out.append(np.frombuffer(buf[: w * h], np.uint8).reshape(h, w).copy())
        return w, h, out


def run(name, make, seq):
    sub = make()
    total, fg, n = 0.0, 0.0, 0
    for i, f in enumerate(seq):
        t0 = time.thread_time()
        m = sub.apply(f)
        t1 = time.thread_time()
        if i >= 10:
            total += t1 - t0
            fg += np.count_nonzero(m) / m.size
            n += 1
    h, w = seq[0].shape
    print("%s %dx%d %.1f %.4f" % (name, w, h, total / n * 1e6, fg / n))


def pipeline(full, w, h):
    """The peer of the camera's whole motion pipeline: the 640 x 360 luma
    resized to w x h (area averages), MOG2 on it, connected components of its
    mask, timed together per frame."""
    sub = cv2.createBackgroundSubtractorMOG2(history=100, detectShadows=False)
    total, moving, n = 0.0, 0, 0
    for i, f in enumerate(full):
        t0 = time.thread_time()
        small = f if (w, h) == (f.shape[1], f.shape[0]) else cv2.resize(f, (w, h), interpolation=cv2.INTER_AREA)
        m = sub.apply(small)
        count, _, stats, _ = cv2.connectedComponentsWithStats(m, connectivity=8)
        t1 = time.thread_time()
        if i >= 10:
            total += t1 - t0
            moving += count > 1
            n += 1
    print("pipeline %dx%d %.1f %.4f" % (w, h, total / n * 1e6, moving / n))


def main():
    cv2.setNumThreads(1)
    w, h, full = frames(sys.argv[1])
    for pw, ph in ((160, 90), (640, 360), (320, 180)):
        pipeline(full, pw, ph)
    sizes = [full] + [[cv2.resize(f, (w // k, h // k), interpolation=cv2.INTER_AREA) for f in full] for k in (2, 4)]
    for seq in sizes:
        run("mog2", lambda: cv2.createBackgroundSubtractorMOG2(history=100, detectShadows=False), seq)
    if hasattr(cv2, "bgsegm"):
        for seq in sizes:
            run("bgsegm_mog", lambda: cv2.bgsegm.createBackgroundSubtractorMOG(history=100, nmixtures=2,
                                                                             backgroundRatio=0.7), seq)
    else:
        print("bgsegm_mog unavailable (this OpenCV build has no contrib modules)")


main()
