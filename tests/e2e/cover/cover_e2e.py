#!/usr/bin/python3
"""Privacy covers, the lens mask, the region lists, the LED rules, light
control and the white-lamp reverse on the real camera, started by
tests/e2e/image/image_test.sh (IMAGE_E2E_DRIVER) under orva-monitor in a network
namespace of its own. The main and minor streams are decoded from
rtsp://.../stream1 and /stream2 by ffmpeg (the Stream of image_e2e.py); the
bus is watched with `orva-msg listen`; the stand-in's call log and the GPIO
value files show what reached the chip. Cases:

  cover    a quarter cover on both streams; refused regions keep the stored
           ones; a mirrored picture moves the cover with the scene
  holes    three regions, the second deleted: the first and third stay black
  mask     the lens mask on: 0x7000 01000000, every stream black, the lamps
           off; off: 00000000, the picture and the covers back
  regions  the area-compensation list on a 10*10 grid
  led      message 62 becomes the drive request 37; the LED switch check
  light    a light alarm blinks the white lamp; the factory actions refused
  nightmd  "md_night_vision" at night: a motion alarm lights the white lamp
  reverse  the white-lamp reverse and its countdown
"""
import os
import subprocess
import sys
import threading
import time

import numpy as np

sys.dont_write_bytecode = True
SRC = os.environ["ORVA_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests/e2e/image"))
import image_e2e as ie  # noqa: E402
from image_e2e import Fail, check, connect, get, set_, gpio, calls, lux, msg_send, wait_status  # noqa: E402

BUILD = ie.BUILD
MAIN = ie.URL
MINOR = ie.URL.replace("/stream1", "/stream2")
W, H = ie.W, ie.H


class Lines(ie.Listener):
    """`orva-msg listen IDS` with every whole line it printed (`lines`)."""

    def __init__(self, *ids):
        super().__init__(*ids)
        self.lines = self.full

    def _read(self):
        for line in self.proc.stdout:
            self.full.append((time.monotonic(), line.strip()))

    def wait(self, pred, secs=5):
        end = time.monotonic() + secs
        while time.monotonic() < end:
            for t, l in list(self.full):
                if pred(l):
                    return l
            time.sleep(0.05)
        return None


def request(c, body):
    try:
        c.request(body)
    except ie.client.ApiError as e:
        return e.error_code
    return 0


def do(c, module, action, param):
    return request(c, {"method": "do", module: {action: param}})


def quarter(f, qx, qy):
    """Y, U, V of one quarter of a picture (qx, qy: 0 left/top, 1 right/bottom)."""
    y = f[1][qy * H // 2:(qy + 1) * H // 2, qx * W // 2:(qx + 1) * W // 2]
    u = f[2].reshape(H // 2, W // 2)[qy * H // 4:(qy + 1) * H // 4, qx * W // 4:(qx + 1) * W // 4]
    v = f[3].reshape(H // 2, W // 2)[qy * H // 4:(qy + 1) * H // 4, qx * W // 4:(qx + 1) * W // 4]
    return y, u, v


def band(f, y0, y1):
    """Y, U, V of the rows from y0 to y1 (fractions of the height), the whole width."""
    a, b = int(H * y0) & ~1, int(H * y1) & ~1
    return f[1][a:b], f[2].reshape(H // 2, W // 2)[a // 2:b // 2], f[3].reshape(H // 2, W // 2)[a // 2:b // 2]


def inner(a, m=2):
    return a[m:-m, m:-m] if a.shape[0] > 2 * m and a.shape[1] > 2 * m else a


def black(parts):
    y, u, v = (inner(p) for p in parts)
    return float(y.max()) <= 24 and float(np.abs(u - 128).max()) <= 4 and float(np.abs(v - 128).max()) <= 4


def describe(parts):
    y, u, v = (inner(p) for p in parts)
    return "luma max %.0f, chroma off %.0f/%.0f" % (y.max(), np.abs(u - 128).max(), np.abs(v - 128).max())


def wait_picture(s, pred, t0=None, secs=6):
    f = s.first_where(time.monotonic() if t0 is None else t0, pred, timeout=secs)
    return f


def osd_off(c):
    """The on-screen date is drawn above the covers: these cases go without it."""
    check(request(c, {"method": "set", "OSD": {"date": {"enabled": "off"}}}) == 0, "OSD date off")


def settle(s):
    time.sleep(1.5)
    return s.latest_after(time.monotonic())


def regions(c):
    try:
        a = c.request({"method": "get", "cover": {"table": ["region_info"]}})
    except ie.client.ApiError:
        return []
    rows = a.get("cover", {}).get("region_info", [])
    out = []
    for r in rows:
        for name, v in r.items():
            out.append((name, int(v["x_coor"]), int(v["y_coor"]), int(v["width"]), int(v["height"])))
    return sorted(out)


# ------------------------------------------------------------------ covers

def case_cover():
    c = connect()
    osd_off(c)
    streams = [ie.Stream(MAIN), ie.Stream(MINOR)]
    try:
        before = [settle(s) for s in streams]
        check(all(not black(quarter(b, 0, 0)) for b in before), "no cover at first")
        changed = Lines("0x7013")
        set_cover = {"method": "set", "cover": {"cover": {"enabled": "on"}}}
        check(request(c, set_cover) == 0, "cover switched on")
        t0 = time.monotonic()
        n0 = len(calls("MI_RGN_AttachToChn"))
        check(do(c, "cover", "add_cover_regions",
                 {"region_info": [{"x_coor": 0, "y_coor": 0, "width": 5000, "height": 5000}]}) == 0,
              "add_cover_regions accepted")
        check(changed.wait(lambda l: l == "28691 0") is not None, "0x7013 announces the new covers")
        changed.close()
        end = time.monotonic() + 3
        while time.monotonic() < end and len(calls("MI_RGN_AttachToChn")) < n0 + 4:
            time.sleep(0.05)
        ports = sorted(l.split("port=")[1].split()[0] for l in calls("MI_RGN_AttachToChn")[n0:]
                       if "w=4096 h=4096" in l)
        check(ports == ["(0,0,0,0)", "(0,0,0,1)", "(0,0,0,2)", "(1,0,4,0)"],
              "the cover is attached for the snapshot, main and minor VPE ports and the analytics scaler: %s" % ports)
        for name, s, b in zip(("main", "minor"), streams, before):
            f = wait_picture(s, lambda f: black(quarter(f, 0, 0)), t0)
            check(f is not None, "%s stream: the top-left quarter turns black" % name)
            print("%s: %s" % (name, describe(quarter(f, 0, 0))))
            for qx, qy in ((1, 0), (0, 1), (1, 1)):
                d = float(np.mean(np.abs(inner(quarter(f, qx, qy)[0]) - inner(quarter(b, qx, qy)[0]))))
                check(d < 6, "%s stream: quarter (%d,%d) unchanged (mean luma difference %.1f)" % (name, qx, qy, d))
        stored = regions(c)
        check(stored == [("region_info_1", 0, 0, 5000, 5000)], "stored: %s" % stored)
        code = do(c, "cover", "add_cover_regions", {"region_info": [{"x_coor": 0, "y_coor": 0, "width": 5000,
                                                                     "height": 20}]})
        check(code == -60903, "height 20 refused with -60903 (%d)" % code)
        code = do(c, "cover", "add_cover_regions", {"region_info": [{"x_coor": 0, "y_coor": 9000, "width": 5000,
                                                                     "height": 2000}]})
        check(code == -60302, "y 9000 with height 2000 refused with -60302 (%d)" % code)
        check(regions(c) == stored, "the stored region stays: %s" % regions(c))

        # Mirrored: the cover follows the scene to the top-right quarter.
        t1 = time.monotonic()
        set_(c, {"switch": {"flip_type": "left_and_right"}})
        main = streams[0]
        br_before = inner(quarter(before[0], 1, 1)[0])[:, ::-1].ravel()

        def flipped(f):
            # The cover moves on the switch's notice and the picture turns a
            # moment later (the image module's reconfiguration): wait for both.
            bl = inner(quarter(f, 0, 1)[0]).ravel()
            return (black(quarter(f, 1, 0)) and not black(quarter(f, 0, 0)) and
                    float(np.corrcoef(bl, br_before)[0, 1]) > 0.8)
        f = wait_picture(main, flipped, t1)
        check(f is not None, "after the flip the picture is mirrored, the top-right quarter is black and the "
              "top-left one is not")
        # What now shows top-left is the mirrored top-right of the scene.
        tl = inner(quarter(f, 0, 0)[0])
        tr_before = inner(quarter(before[0], 1, 0)[0])[:, ::-1]
        r = float(np.corrcoef(tl.ravel(), tr_before.ravel())[0, 1])
        check(r > 0.8, "the uncovered quarter is the mirrored scene (correlation %.2f)" % r)
        stored = regions(c)
        check(stored == [("region_info_1", 5000, 0, 5000, 5000)], "the stored region is mirrored: %s" % stored)
    finally:
        for s in streams:
            s.close()


def case_holes():
    c = connect()
    osd_off(c)
    s = ie.Stream(MAIN)
    try:
        settle(s)
        request(c, {"method": "set", "cover": {"cover": {"enabled": "on"}}})
        three = [{"x_coor": x, "y_coor": 0, "width": 2000, "height": 5000} for x in (0, 4000, 8000)]
        check(do(c, "cover", "add_cover_regions", {"region_info": three}) == 0, "three regions added")
        t0 = time.monotonic()
        code = request(c, {"method": "delete", "cover": {"name": ["region_info_2"]}})
        check(code == 0, "region_info_2 deleted (%d)" % code)
        check([r[0] for r in regions(c)] == ["region_info_1", "region_info_3"], "regions 1 and 3 remain")

        def band(f, x0, x1):
            y = f[1][:H // 2, int(W * x0):int(W * x1)]
            u = f[2].reshape(H // 2, W // 2)[:H // 4, int(W * x0 / 2):int(W * x1 / 2)]
            v = f[3].reshape(H // 2, W // 2)[:H // 4, int(W * x0 / 2):int(W * x1 / 2)]
            return y, u, v

        def shown(f):
            return black(band(f, 0.0, 0.2)) and black(band(f, 0.8, 1.0)) and not black(band(f, 0.4, 0.6))
        time.sleep(1.0)
        f = wait_picture(s, shown, t0)
        check(f is not None, "regions 1 and 3 are black, the deleted one shows the scene")
    finally:
        s.close()


def case_mask():
    c = connect()
    osd_off(c)
    streams = [ie.Stream(MAIN), ie.Stream(MINOR)]
    lst = Lines("0x7000")
    try:
        for s in streams:
            settle(s)
        request(c, {"method": "set", "cover": {"cover": {"enabled": "on"}}})
        do(c, "cover", "add_cover_regions", {"region_info": [{"x_coor": 5000, "y_coor": 5000, "width": 5000,
                                                               "height": 5000}]})
        time.sleep(1.0)
        t0 = time.monotonic()
        request(c, {"method": "set", "lens_mask": {"lens_mask_info": {"enabled": "on"}}})
        check(lst.wait(lambda l: l == "28672 4 01000000") is not None, "0x7000 carries 01000000")
        # All black but the band across the middle where "Privacy Mode is on" shows.
        whole = lambda f: all(black(band(f, y0, y1)) for y0, y1 in ((0, 0.4), (0.6, 1.0)))  # noqa: E731
        for name, s in zip(("main", "minor"), streams):
            check(wait_picture(s, whole, t0) is not None, "%s stream all black" % name)
        ls = wait_status(c, lambda ls: ls["wl_status"] == "off" and ls["ir_status"] == "off")
        check(ls["wl_status"] == "off" and ls["ir_status"] == "off", "the lamps are off: %s" % ls)
        t1 = time.monotonic()
        request(c, {"method": "set", "lens_mask": {"lens_mask_info": {"enabled": "off"}}})
        check(lst.wait(lambda l: l == "28672 4 00000000") is not None, "0x7000 carries 00000000")
        back = lambda f: black(quarter(f, 1, 1)) and not black(quarter(f, 0, 0))  # noqa: E731
        for name, s in zip(("main", "minor"), streams):
            check(wait_picture(s, back, t1) is not None, "%s stream: picture back, the cover still on" % name)
    finally:
        lst.close()
        for s in streams:
            s.close()


# ------------------------------------------------------------------ region lists

AC = "common_area_compensation_region_info"


def ac_regions(c):
    try:
        a = c.request({"method": "get", "image": {"table": [AC]}})
    except ie.client.ApiError:
        return []
    out = []
    for r in a.get("image", {}).get(AC, []):
        for name, v in r.items():
            out.append((name, int(v["x_coor"]), int(v["y_coor"]), int(v["width"]), int(v["height"])))
    return out


def winwgt_cells(n0):
    lines = calls("MI_ISP_AE_SetWinWgt")[n0:]
    return [int(l.split("cells=")[1].split()[0]) for l in lines if "cells=" in l]


def case_regions():
    c = connect()
    one = {AC: [{"x_coor": 0, "y_coor": 0, "width": 5, "height": 5}]}
    check(do(c, "image", "add_ac_regions", one) == 0, "a 5 x 5 region on the 10*10 grid accepted")
    check(ac_regions(c) == [(AC + "_1", 0, 0, 5, 5)], "stored: %s" % ac_regions(c))
    n0 = len(calls("MI_ISP_AE_SetWinWgt"))
    set_(c, {"common": {"area_compensation": "custom"}})
    end = time.monotonic() + 5
    while time.monotonic() < end and 256 not in winwgt_cells(n0):
        time.sleep(0.1)
    check(256 in winwgt_cells(n0), "the AE window weights take the region's cells (16 x 16 of 32 x 32): %s"
          % winwgt_cells(n0))
    code = do(c, "image", "add_ac_regions", {AC: [{"x_coor": 0, "y_coor": 0, "width": 11, "height": 5}]})
    check(code == -40209, "width 11 refused with -40209 (%d)" % code)
    check(ac_regions(c) == [(AC + "_1", 0, 0, 5, 5)], "the old region stays")
    code = do(c, "image", "add_ac_regions", {"nothing_region_info": []})
    check(code == -40209, "parameters naming no list: -40209 (%d)" % code)
    two = {AC: [{"x_coor": 0, "y_coor": 0, "width": 2, "height": 2}, {"x_coor": 5, "y_coor": 5, "width": 2,
                                                                       "height": 2}]}
    code = do(c, "image", "add_ac_regions", two)
    check(code != 0, "a second region in the one-entry list fails the add (%d)" % code)
    check(ac_regions(c) == [(AC + "_1", 0, 0, 5, 5)], "and the first is restored: %s" % ac_regions(c))
    set_(c, {"switch": {"flip_type": "left_and_right"}})
    time.sleep(0.5)
    check(ac_regions(c) == [(AC + "_1", 5, 0, 5, 5)], "mirrored with the picture: %s" % ac_regions(c))
    set_(c, {"switch": {"flip_type": "off"}})
    time.sleep(0.5)
    check(ac_regions(c) == [(AC + "_1", 0, 0, 5, 5)], "and back: %s" % ac_regions(c))


# ------------------------------------------------------------------ LEDs

def case_led():
    c = connect()
    lst = Lines("37")
    try:
        msg_send("62", "04000000")
        want = "37 24 3c0000000200000000000000e80300000000000000000000"   # the red LED, GPIO 60
        check(lst.wait(lambda l: l == want) is not None, "state 4: %s" % want)
        code = request(c, {"method": "set", "led": {"config": {"enabled": "auto"}}})
        check(code == -60305, "\"auto\" is not in the capability: -60305 (%d)" % code)
        n = len(lst.lines)
        check(request(c, {"method": "set", "led": {"config": {"enabled": "off"}}}) == 0, "LED switch off")
        end = time.monotonic() + 3
        while time.monotonic() < end and len(lst.lines) <= n:
            time.sleep(0.05)
        check(any(l == want for _, l in lst.lines[n:]), "a change of the LED switch shows the remembered state again, "
              "with its own row under the switch off: %s" % lst.lines[n:])
        msg_send("62", "1e000000")
        time.sleep(0.5)
        row0 = "37 24 3d3c00000000000000000000000000000000000005000000"
        check(any(l == row0 for _, l in lst.lines), "state 30 with the switch off shows row 0 (red and green, "
              "red first): %s" % lst.lines[-1:])
    finally:
        lst.close()


# ------------------------------------------------------------------ light control

def allow_light_alarm(c):
    # Both forms of the alarm settings: the alarm modes, and the light switch.
    check(request(c, {"method": "set", "msg_alarm": {"chn1_msg_alarm_info": {"enabled": "on",
                                                                            "alarm_mode": ["light"],
                                                                            "light_alarm_enabled": "on"}}}) == 0,
          "light alarm switched on in the alarm settings")


def watch_line(n, secs):
    """(time, value) of each change of GPIO n's value file over secs."""
    seen, last, end = [], None, time.monotonic() + secs
    while time.monotonic() < end:
        v = gpio(n)
        if v != last:
            seen.append((time.monotonic(), v))
            last = v
        time.sleep(0.02)
    return seen


def case_light():
    c = connect()
    set_(c, {"switch": {"switch_mode": "auto_switch"}})
    allow_light_alarm(c)
    time.sleep(1.0)
    ls0 = get(c, "light_status")["light_status"]
    code = do(c, "light_control", "white_lamp_start", "null")
    check(code == -40105, "white_lamp_start outside factory mode: -40105 (%d)" % code)
    check(get(c, "light_status")["light_status"] == ls0, "and light_status unchanged")
    tel = Lines("0x5027")
    try:
        msg_send("0x7006", "0200000002000000")
        t0 = time.monotonic()
        blink_seen = []

        def sample():
            while time.monotonic() < t0 + 7:
                blink_seen.append((time.monotonic(), get(c, "light_status")["light_status"]["wl_status"]))
                time.sleep(0.25)
        th = threading.Thread(target=sample)
        th.start()
        changes = watch_line(72, 7)
        th.join()
        times = [t for t, v in changes[1:]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        print("line 72 changes: %d, gaps %s" % (len(changes), ["%.2f" % g for g in gaps]))
        check(len(gaps) >= 5 and all(0.4 <= g <= 0.75 for g in gaps[:-1]), "the white-lamp line toggles about every "
              "550 ms")
        blinking = [t - t0 for t, v in blink_seen if v == "blink"]
        check(blinking and 3.5 <= blinking[-1] - blinking[0] <= 6.5, "wl_status reads blink for about five seconds "
              "(%.1f s)" % (blinking[-1] - blinking[0] if blinking else 0))
        check(blink_seen[-1][1] == "off" and gpio(72) != "0", "then off")
        rec = "20519 32 160000000100000001000000" + "00" * 20
        check(any(l == rec for _, l in tel.lines), "0x5027 carries {22, 1, 1}: %s" % tel.lines)
        # During the rest nothing starts a new run; the alarm that came then
        # is taken once the rest is over (the 14th tick).
        msg_send("0x7006", "0200000002000000")
        changes = watch_line(72, max(0.0, t0 + 12.3 - time.monotonic()))
        check(len(changes) <= 1, "no new run until the rest is over (%s)" % changes)
        changes = watch_line(72, max(0.0, t0 + 16.5 - time.monotonic()))
        check(len(changes) >= 3, "then the alarm that came during the rest blinks the lamp (%d changes, first at "
              "%.1f s)" % (len(changes), changes[1][0] - t0 if len(changes) > 1 else -1))
    finally:
        tel.close()


def case_nightmd():
    c = connect()
    set_(c, {"switch": {"switch_mode": "auto_switch", "night_vision_mode": "md_night_vision"}})
    allow_light_alarm(c)
    # A dark scene, or the day/night detector answers the night command with day.
    lux(0.05)
    time.sleep(1.0)
    msg_send("0x7017", "0100000000000000")
    ls = wait_status(c, lambda ls: ls["ir_status"] == "on", 8)
    check(ls["ir_status"] == "on", "night: the infrared lamp on")
    msg_send("0x7006", "0100000001000000")
    ls = wait_status(c, lambda ls: ls["wl_status"] == "on" and ls["ir_status"] == "off", 6)
    check(ls["wl_status"] == "on" and ls["ir_status"] == "off" and gpio(72) == "0",
          "motion: the white lamp on, the infrared lamp off: %s" % ls)
    msg_send("0x7006", "0100000000000000")
    t0 = time.monotonic()
    ls = wait_status(c, lambda ls: ls["ir_status"] == "on", 75)
    dt = time.monotonic() - t0
    check(ls["ir_status"] == "on" and 55 <= dt <= 70, "the infrared lamp returns about 60 s after the end (%.1f s)" % dt)


# ------------------------------------------------------------------ reverse

def case_reverse():
    c = connect()
    set_(c, {"switch": {"wtl_force_time": "30"}})
    time.sleep(1.0)
    check(get(c, "light_status")["light_status"]["wl_status"] == "off", "by day the white lamp is off")
    a = c.request({"method": "do", "image": {"reverse_wtl_status": "null"}})
    print("reverse answer:", a)
    check(int(a["status"]) == 1 and int(a["rest_time"]) == 30, "reverse: status 1, rest_time 30")
    t0 = time.monotonic()
    ls = wait_status(c, lambda ls: ls["wl_status"] == "on", 5)
    check(ls["wl_status"] == "on" and gpio(72) == "0", "the lamp comes on: %s" % ls)
    time.sleep(max(0, t0 + 10 - time.monotonic()))
    a = c.request({"method": "do", "image": {"get_wtl_status": "null"}})
    check(int(a["status"]) == 1 and 19 <= int(a["rest_time"]) <= 21, "10 s later: %s" % a)
    ls = wait_status(c, lambda ls: ls["wl_status"] == "off", 25)
    dt = time.monotonic() - t0
    check(ls["wl_status"] == "off" and 28 <= dt <= 33, "at expiry the lamp goes off (%.1f s)" % dt)
    a = c.request({"method": "do", "image": {"get_wtl_status": "null"}})
    check(int(a["status"]) == 0 and int(a["rest_time"]) == 0, "no reverse runs: %s" % a)

    # A second reverse cancels the first: the lamp back off, rest_time 0.
    a = c.request({"method": "do", "image": {"reverse_wtl_status": "null"}})
    check(int(a["rest_time"]) == 30, "a new reverse: %s" % a)
    wait_status(c, lambda ls: ls["wl_status"] == "on", 5)
    a = c.request({"method": "do", "image": {"reverse_wtl_status": "null"}})
    check(int(a["rest_time"]) == 0 and int(a["status"]) == 0, "the second one cancels it: %s" % a)
    ls = wait_status(c, lambda ls: ls["wl_status"] == "off", 5)
    check(ls["wl_status"] == "off", "and the lamp is off again")

    # Lowering the force time shortens a running reverse, or ends it.
    c.request({"method": "do", "image": {"reverse_wtl_status": "null"}})
    wait_status(c, lambda ls: ls["wl_status"] == "on", 5)
    set_(c, {"switch": {"wtl_force_time": "20"}})
    time.sleep(0.5)
    a = c.request({"method": "do", "image": {"get_wtl_status": "null"}})
    check(18 <= int(a["rest_time"]) <= 20, "30 -> 20 leaves about 19 s: %s" % a)
    set_(c, {"switch": {"wtl_force_time": "1"}})
    ls = wait_status(c, lambda ls: ls["wl_status"] == "off", 3)
    a = c.request({"method": "do", "image": {"get_wtl_status": "null"}})
    check(ls["wl_status"] == "off" and int(a["rest_time"]) == 0, "20 -> 1 with 19 s left ends it at once: %s" % a)


CASES = {"cover": case_cover, "holes": case_holes, "mask": case_mask, "regions": case_regions, "led": case_led,
         "light": case_light, "nightmd": case_nightmd, "reverse": case_reverse}


if __name__ == "__main__":
    try:
        CASES[sys.argv[1]]()
    except Fail as e:
        print("FAIL:", e, flush=True)
        sys.exit(1)
