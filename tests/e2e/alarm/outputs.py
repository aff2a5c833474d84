#!/usr/bin/python3
"""Timestamps the lines of `orva-msg listen` (stamp mode) and checks a
recorded run of alarm outputs against what the alarm modules must send
(check mode).

  outputs.py stamp                 stdin lines "ID LEN HEX" -> "T ID LEN HEX"
  outputs.py check CASE LOG        exit 0 when the log holds what CASE wants
"""
import struct
import sys
import time

ACTIONS = {0x7009: "onvif", 0x7007: "sound", 0x7006: "light", 0x7012: "AO1", 0x7022: "capture"}


def stamp():
    for line in sys.stdin:
        sys.stdout.write("%.3f %s" % (time.time(), line))
        sys.stdout.flush()


def load(path):
    out = []
    for line in open(path):
        f = line.split()
        if len(f) < 3:
            continue
        t, mid, n = float(f[0]), int(f[1]), int(f[2])
        data = bytes.fromhex(f[3]) if len(f) > 3 else b""
        assert len(data) == n, line
        out.append((t, mid, data))
    return out


def words(data):
    return list(struct.unpack("<%dI" % (len(data) // 4), data))


def near(t, want, slack, what):
    if abs(t - want) > slack:
        raise AssertionError("%s at %+.1f s, expected %+.1f s (+-%.1f)" % (what, t, want, slack))


def series(log, mid, t0):
    """(time from t0, words) of every message `mid`."""
    return [(t - t0, words(d) if mid not in (0x5003, 0x5004) else d.decode()) for t, m, d in log if m == mid]


def check_states(log, mid, t0, want, what):
    got = series(log, mid, t0)
    states = [w if mid == 0x34 else w for _, w in got]
    if [s for s in states] != [w for _, w in want]:
        raise AssertionError("%s: %s, expected %s" % (what, got, want))
    for (t, _), (wt, _) in zip(got, want):
        if wt is not None:
            near(t, wt, 2.5, what)
    return got


def check_push(text, sub, pushable):
    import json
    o = json.loads(text)
    assert list(o) == ["msgType", "msgSubType", "time", "pushable"], text
    assert o["msgType"] == 1 and o["msgSubType"] == sub and o["pushable"] == pushable, text
    assert abs(o["time"] - time.time()) < 600, text


def motion(log):
    onvif = [(t, w) for t, m, d in log if m == 0x7009 for w in [words(d)]]
    assert onvif, "no ONVIF state at all"
    t0 = onvif[0][0]
    end = [t for t, w in onvif if w[1] == 0]
    assert len(end) == 1, "ends: %s" % end
    te = end[0] - t0
    assert 60 <= te <= 80, "the alarm lasted %.1f s" % te
    check_states(log, 0x7009, t0, [(0, [2, 1]), (30, [2, 1]), (60, [2, 1]), (te, [2, 0])], "0x7009")
    for mid, name in ACTIONS.items():
        if mid != 0x7009:
            check_states(log, mid, t0, [(0, [2, 1]), (30, [2, 3]), (60, [2, 3]), (te, [2, 0])], name)
    rec = check_states(log, 0x34, t0, [(0, [0, 2, 1] + [0] * 11), (30, [0, 2, 3] + [0] * 11),
                                       (60, [0, 2, 3] + [0] * 11), (te, [0, 2, 0] + [0] * 11)], "0x34")
    assert rec
    pushes = series(log, 0x5003, t0)
    assert [round(t / 10) for t, _ in pushes] == [0, 6], "pushes at %s" % [t for t, _ in pushes]
    for _, p in pushes:
        check_push(p, 2, 1)
    assert not series(log, 0x5004, t0), "clip pushes without the clip service"
    tel = series(log, 0x5027, t0)
    assert len(tel) == 1 and tel[0][1] == [37, 1, 1, 0, 0, 0, 0, 0], tel
    check_states(log, 0x703d, t0, [(0, [2, 1]), (te + 30, [2, 0])], "0x703d")
    print("motion: alarm of %.1f s, outputs at 0/30/60 s, pushes at %s" % (te, ["%.1f" % t for t, _ in pushes]))


def motion_clip(log):
    clip = [(t, d) for t, m, d in log if m == 0x5004]
    assert not [1 for t, m, d in log if m == 0x5003], "pushes on 0x5003"
    assert len(clip) >= 6, "only %d clip pushes" % len(clip)
    gaps = [b[0] - a[0] for a, b in zip(clip, clip[1:])]
    assert all(0.2 <= g <= 2.5 for g in gaps) and sum(gaps) / len(gaps) <= 1.3, gaps
    for _, d in clip:
        check_push(d.decode(), 2, 1)
    print("clip: %d pushes, %.2f..%.2f s apart" % (len(clip), min(gaps), max(gaps)))


def intrusion(log):
    onvif = [(t, words(d)) for t, m, d in log if m == 0x7009]
    assert onvif, "no ONVIF state"
    t0 = onvif[0][0]
    first_target = [t for t, w in onvif if w[1] == 4]
    n_ord = len([1 for t, w in onvif if w[1] != 4 and (not first_target or t < first_target[0])])
    ordinary = [(t - t0, w) for t, w in onvif][:n_ord]
    assert [w for _, w in ordinary] == [[5, 1], [5, 3], [5, 3], [5, 0]], ordinary
    for (t, _), want in zip(ordinary, (0, 30, 60)):
        near(t, want, 2.0, "0x7009")
    te = ordinary[3][0]
    near(te, 65, 2.5, "the end")
    for mid, name in ACTIONS.items():
        got = [w for t, w in series(log, mid, t0) if t <= te + 1]
        assert got == [[5, 1], [5, 3], [5, 3], [5, 0]], (name, got)
    rec = [w for t, w in series(log, 0x34, t0) if t <= te + 1]
    assert rec == [[0, 5, 0] + [0] * 11], ("0x34 with recording off", rec)
    pushes = [t for t, _ in series(log, 0x5003, t0) if t <= te + 1]
    assert [round(t / 10) for t in pushes] == [0, 6], pushes
    # The people region: every event 4, no push.
    target = [(t, w) for t, w in onvif if t > t0 + te + 1]
    tw = [w for _, w in target]
    assert tw[:3] == [[5, 4]] * 3, tw
    assert not [1 for t, m, d in log if m in (0x5003, 0x5004) and t > t0 + te + 1], "push of a target alarm"
    print("intrusion: 0x7009 at %s, end %.1f s, pushes at %s, target states %s" %
          (["%.1f" % t for t, _ in ordinary], te, ["%.1f" % t for t in pushes], tw))


def main():
    if sys.argv[1] == "stamp":
        stamp()
        return
    log = load(sys.argv[3])
    {"motion": motion, "motion_clip": motion_clip, "intrusion": intrusion}[sys.argv[2]](log)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAIL:", e)
        sys.exit(1)
