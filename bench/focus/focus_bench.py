#!/usr/bin/python3
"""The focus measurement against OpenCV, in one run: prepares 1920x1080
pictures of a focus chart at four defocus steps (two passes of a box blur of
radius 0, 2, 5, 12, as the simulated lens blurs), runs focus_bench over them
(the AF statistics of the nine windows, and the focus test module's pass),
then times OpenCV's variance of the Laplacian over the same nine windows of
the same pictures, and prints both with each step's mean values.

  bench/focus/focus_bench.py BUILD_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

W, H = 1920, 1080
STEPS = [0, 2, 5, 12]
PER_STEP = 5
WINDOWS = [(153, 153, 255, 255), (768, 153, 870, 255), (307, 307, 409, 409), (614, 307, 716, 409),
           (460, 460, 563, 563), (307, 614, 409, 716), (614, 614, 716, 716), (153, 768, 255, 870),
           (768, 768, 870, 870)]


def chart(n):
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "life=s=480x270:mold=10:r=20:ratio=0.5:death_color=#303030:life_color=#d0d0d0,"
                        "scale=%d:%d:flags=neighbor" % (W, H), "-frames:v", str(n), "-pix_fmt", "gray", "-f",
                        "rawvideo", "-"], capture_output=True, check=True)
    return [np.frombuffer(p.stdout, np.uint8, W * H, i * W * H).reshape(H, W) for i in range(n)]


def blur(img, r):
    if r == 0:
        return img.copy()
    k = 2 * r + 1
    return cv2.blur(cv2.blur(img, (k, k), borderType=cv2.BORDER_REPLICATE), (k, k), borderType=cv2.BORDER_REPLICATE)


def laplacian_pass(img):
    return [cv2.Laplacian(img[y1 * H // 1024:(y2 + 1) * H // 1024, x1 * W // 1024:(x2 + 1) * W // 1024],
                          cv2.CV_64F).var() for (x1, y1, x2, y2) in WINDOWS]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    base = chart(PER_STEP)
    pictures = [blur(b, r) for r in STEPS for b in base]
    with tempfile.TemporaryDirectory() as tmp:
        frames = os.path.join(tmp, "frames.nv12")
        with open(frames, "wb") as f:
            for p in pictures:
                f.write(p.tobytes())
                f.write(bytes([128]) * (W * H // 2))
        values = os.path.join(tmp, "values.txt")
        env = dict(os.environ, FOCUS_BENCH_FRAMES=frames, FOCUS_BENCH_VALUES=values)
        out = subprocess.run([os.path.join(build, "bench/focus/focus_bench"), "--benchmark_format=json"], env=env,
                             capture_output=True, text=True, check=True).stdout
        ours = {b["name"].split("/")[0]: b["real_time"] for b in json.loads(out)["benchmarks"]}
        fv = [list(map(int, l.split())) for l in open(values)]
    # OpenCV over the same windows of the same pictures.
    lap = [laplacian_pass(p) for p in pictures]
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 2.0:
        laplacian_pass(pictures[n % len(pictures)])
        n += 1
    cv_ms = (time.perf_counter() - start) * 1000 / n
    print("1920x1080, nine windows of 102 x 102 AF units (188 x 108 pixels)")
    print("  AF statistics of nine windows (3A host filters)  %7.3f ms" % ours["BM_AfStatsNineWindows"])
    print("  focus test module pass (statistics, store, AE)   %7.3f ms" % ours["BM_ModulePass"])
    print("  OpenCV variance of the Laplacian, nine windows   %7.3f ms  (cv2 %s, %d threads)" %
          (cv_ms, cv2.__version__, cv2.getNumThreads()))
    print("mean over the nine windows and %d pictures per step:" % PER_STEP)
    agree = True
    for i, r in enumerate(STEPS):
        f = np.mean(fv[i * PER_STEP:(i + 1) * PER_STEP])
        l = np.mean(lap[i * PER_STEP:(i + 1) * PER_STEP])
        print("  blur radius %2d: focus value %10.0f   Laplacian variance %9.1f" % (r, f, l))
    for k in range(9):
        a = [np.mean([fv[i * PER_STEP + j][k] for j in range(PER_STEP)]) for i in range(len(STEPS))]
        b = [np.mean([lap[i * PER_STEP + j][k] for j in range(PER_STEP)]) for i in range(len(STEPS))]
        agree &= np.argsort(a).tolist() == np.argsort(b).tolist()
    print("step order of every window agrees with OpenCV:", "yes" if agree else "NO")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
