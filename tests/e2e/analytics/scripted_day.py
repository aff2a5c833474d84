#!/usr/bin/python3
"""The scripted day of scripted_day.sh: plays the phases through the scene
script and the light file of the camera root, then counts the detector
messages stamped into the log per phase and checks them:

  - no detector message in the still, light and light-step phases;
  - every walk (a figure that walks in across the line, stands in the
    intrusion region and is removed) raises line crossing, intrusion and
    person;
  - every cover (grey, grey, dark cap, blur) raises the tamper alarm.

usage: scripted_day.py ROOT OUT_LOG
"""
import os
import sys
import time

ROOT, LOG = sys.argv[1], sys.argv[2]
IDS = [("motion", 0x8000), ("intrusion", 0x8002), ("line", 0x8003), ("person", 0x8024), ("tamper", 0x8004)]
LUX = 400.0


def put(name, text):
    path = os.path.join(ROOT, "tmp/mi_sim", name)
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def scene(*lines):
    put("scene", "\n".join(lines) + "\n")


def lux(v):
    put("lux", "%g\n" % v)


class Day:
    def __init__(self):
        self.phases = []   # (name, kind, t0, t1)

    def phase(self, name, kind, steps):
        """Runs `steps` (a list of (seconds after the phase start, action)),
        then holds until its last time."""
        t0 = time.time()
        for at, act in steps:
            delay = t0 + at - time.time()
            if delay > 0:
                time.sleep(delay)
            if act:
                act()
        self.phases.append((name, kind, t0, time.time()))


def walk(x_end, secs):
    # In from the left, across the line at x 5000, into the region; stands
    # there, then the script drops it (removed, leaving its trace in the
    # background model).
    return [(0, lambda: scene("object figure 3000 hold 0 1500 6800 %g %d 6800" % (secs, x_end))),
            (secs + 5, lambda: scene("# still")), (secs + 15, None)]


def cover(kind, on_secs=10, off_secs=12):
    return [(0, lambda: scene("cover " + kind)), (on_secs, lambda: scene("# still")), (on_secs + off_secs, None)]


def steps(levels, every):
    out = [(k * every, (lambda v=v: lux(v))) for k, v in enumerate(levels)]
    return out + [(len(levels) * every + 4, None)]


def main():
    d = Day()
    lux(LUX)
    # The detectors' start-up (the tamper node's first evaluations, the
    # background models) is not part of the day.
    d.phase("start-up", "skip", [(10, None)])
    d.phase("still", "quiet", [(15, None)])
    slow = [LUX * 0.94 ** k for k in range(1, 9)] + [LUX * 0.94 ** k for k in range(7, -1, -1)]
    d.phase("slow light", "quiet", steps(slow, 1.0))
    sharp = [100, 400, 1600, 400, 50, 400]
    d.phase("sharp light steps", "quiet", steps(sharp, 6.0))
    # The cap darkens the view enough for the day/night switch, whose
    # longer window (24 s, more than 60 of the 64 decisions) the tamper
    # node then judges over; the switch back follows the cap's removal.
    for kind, on, off in (("grey", 10, 12), ("grey", 10, 12), ("dark", 22, 16), ("blur", 12, 12)):
        d.phase("cover " + kind, "cover", cover(kind, on, off))
    for k, (x, secs) in enumerate(((8500, 3.0), (9000, 4.0), (8500, 3.5), (9000, 5.0))):
        d.phase("walk %d" % (k + 1), "walk", walk(x, secs))
    d.phase("light steps after", "quiet", steps(sharp, 6.0))
    time.sleep(0.5)

    rows = []
    for line in open(LOG):
        f = line.split()
        if len(f) >= 3:
            rows.append((float(f[0]), int(f[1])))
    print("%-20s %-6s %7s" % ("phase", "kind", "secs") + "".join(" %9s" % n for n, _ in IDS))
    bad = []
    for name, kind, t0, t1 in d.phases:
        n = {mid: sum(1 for t, m in rows if m == mid and t0 <= t < t1) for _, mid in IDS}
        print("%-20s %-6s %7.1f" % (name, kind, t1 - t0) + "".join(" %9d" % n[mid] for _, mid in IDS))
        if kind == "quiet" and any(n.values()):
            bad.append("%s: detector messages %s" % (name, {k: n[m] for k, m in IDS if n[m]}))
        if kind == "walk":
            for what, mid in (("line", 0x8003), ("intrusion", 0x8002), ("person", 0x8024)):
                if not n[mid]:
                    bad.append("%s: no %s" % (name, what))
        if kind == "cover" and not n[0x8004]:
            bad.append("%s: no tamper" % name)
    for b in bad:
        print("FAIL:", b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
