#!/usr/bin/python3
"""Times OpenCV's HOG people detector (getDefaultPeopleDetector,
detectMultiScale, one thread) on every frame of a 4:2:0 Y4M file. Prints
"hog WxH MS_PER_FRAME HITS/SEEN": CPU milliseconds per frame (mean after 5
frames) and the frames in which a box hit the scene's walking figure, of
the frames it is fully in view (the same figure path as person_bench).

usage: hog_bench.py IN.y4m"""
import sys
import time

import cv2
import numpy as np

# object figure 3000 loop 0 800 6800 9 9200 6800 18 800 6800
PATH = [(0, 800, 6800), (9, 9200, 6800), (18, 800, 6800)]
SIZE = 3000


def figure_at(frame, w, h):
    t = (frame / 15.0) % PATH[-1][0]
    for (t0, x0, y0), (t1, x1, y1) in zip(PATH, PATH[1:]):
        if t0 <= t <= t1:
            a = (t - t0) / (t1 - t0)
            x, y = x0 + a * (x1 - x0), y0 + a * (y1 - y0)
            break
    H = int(h * SIZE / 10000)
    cx = int(x * w / 10000)
    foot = int(y * h / 10000) + H // 2
    return cx - H // 4 >= 0 and cx + H // 4 < w, cx, foot - H, foot


def main():
    path = sys.argv[1]
    cv2.setNumThreads(1)
    hog = cv2.HOGDescriptor()
    hog.setSVMDetector(cv2.HOGDescriptor_getDefaultPeopleDetector())
    with open(path, "rb") as f:
        head = f.readline().split()
        w = int([t for t in head if t.startswith(b"W")][0][1:])
        h = int([t for t in head if t.startswith(b"H")][0][1:])
        frames = []
        while f.readline().startswith(b"FRAME"):
            buf = f.read(w * h * 3 // 2)
            if len(buf) < w * h * 3 // 2:
                break
            frames.append(np.frombuffer(buf, np.uint8).reshape(h * 3 // 2, w))
    total, n, hits, seen = 0.0, 0, 0, 0
    for i, yuv in enumerate(frames):
        t0 = time.thread_time()
        bgr = cv2.cvtColor(yuv, cv2.COLOR_YUV2BGR_I420)
        boxes, _ = hog.detectMultiScale(bgr)
        t1 = time.thread_time()
        if i >= 5:
            total += t1 - t0
            n += 1
        view, cx, top, foot = figure_at(i, w, h)
        if view:
            seen += 1
            fh = foot - top
            for (x, y, bw, bh) in boxes:
                if abs(x + bw / 2 - cx) < fh / 3 and y < top + fh / 2 and y + bh > top:
                    hits += 1
                    break
    print("hog %dx%d %.2f %d/%d" % (w, h, 1000 * total / max(n, 1), hits, seen))


if __name__ == "__main__":
    main()
