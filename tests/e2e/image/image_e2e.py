#!/usr/bin/python3
"""Image settings on the real camera, started by image_test.sh under
orva-monitor in a network namespace of its own. The main stream is decoded
continuously from rtsp://127.0.0.1:554/stream1 by ffmpeg (160x90 YUV 4:2:0
pictures on a pipe, each stamped when it arrives); the bus is watched with
`orva-msg listen`; the stand-in's call log and the GPIO value files under the
root show what reached the chip. Cases:

  picture   luma 90 brightens the picture within a second (one
            MI_ISP_SetBrightness, 0x812c and 0x800c sent); a lamp window alone
            sends 0x812c only; refusals keep the stored value; the smart
            white-lamp level pair
  mirror    "left_and_right" mirrors the picture of a still scene
  lamps     common mode: infrared lamp "on" and "off" (status, user bitmap,
            lines, grey picture); white-lamp night vision with the white lamp
            "on" (its line at 0, colour picture); the lens mask holds both
            lamps off until it goes off
  lamp_taps "off" then "on" (and "on" then "off") 0 to 0.5 s apart end in the
            last request: status and lines
  schedule  an infrared window 10 s ahead on the camera's clock; the
            day/night window of "schedule_switch" inside and outside
  auto      "auto_switch": 0x7017 night from another process; a 7-byte
            payload changes nothing and prints the warning
  reduced   the board with the infrared lamp only refuses "/image/autoday"
"""
import os
import subprocess
import sys
import threading
import time

import numpy as np

sys.dont_write_bytecode = True
SRC = os.environ["ORVA_SOURCE_DIR"]
BUILD = os.environ["ORVA_BUILD_DIR"]
ROOT = os.environ["ORVA_ROOT"]


def lux(v):
    """Sets the simulated scene's light level (lux); returns the time it was set."""
    os.makedirs(os.path.join(ROOT, "tmp/mi_sim"), exist_ok=True)
    with open(os.path.join(ROOT, "tmp/mi_sim/lux"), "w") as f:
        f.write("%s\n" % v)
    return time.monotonic()
WORK = os.environ["E2E_WORK"]
MONITOR_LOG = os.environ["E2E_MONITOR_LOG"]
sys.path.insert(0, os.path.join(SRC, "tests/e2e/webapi_client"))
import client  # noqa: E402

URL = "rtsp://viewer01:Viewer-Pass-2024!@10.99.0.1:554/stream1"
W, H = 160, 90
FRAME = W * H * 3 // 2
CALL_LOG = os.path.join(ROOT, "tmp/mi_calls.log")


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)
    print("ok:", what, flush=True)


class Stream:
    """The decoded main stream: (arrival time, Y, U, V) of each picture."""

    def __init__(self, url=URL):
        self.frames = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-fflags", "nobuffer", "-flags",
             "low_delay", "-i", url, "-vf", "scale=%d:%d" % (W, H), "-pix_fmt",
             "yuv420p", "-f", "rawvideo", "-"], stdout=subprocess.PIPE,
            stderr=open(os.path.join(WORK, "ffmpeg.log"), "a"))
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            b = self.proc.stdout.read(FRAME)
            if not b or len(b) < FRAME:
                return
            a = np.frombuffer(b, np.uint8)
            y = a[:W * H].reshape(H, W).astype(np.float64)
            u = a[W * H:W * H * 5 // 4].astype(np.float64)
            v = a[W * H * 5 // 4:].astype(np.float64)
            with self.lock:
                self.frames.append((time.monotonic(), y, u, v))
                del self.frames[:-200]

    def latest_after(self, t, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                for f in self.frames:
                    if f[0] > t:
                        return f
            time.sleep(0.02)
        raise Fail("no picture after t=%.2f: %s" % (t, open(os.path.join(WORK, "ffmpeg.log")).read()[-600:]))

    def first_where(self, t, pred, timeout=5):
        end = time.monotonic() + timeout
        seen = 0
        while time.monotonic() < end:
            with self.lock:
                fs = [f for f in self.frames if f[0] > t][seen:]
            for f in fs:
                seen += 1
                if pred(f):
                    return f
            time.sleep(0.02)
        return None

    def close(self):
        self.proc.kill()
        self.proc.wait()


def chroma(f):
    return float(np.mean(np.abs(f[2] - 128)) + np.mean(np.abs(f[3] - 128)))


class Listener:
    def __init__(self, *ids):
        self.proc = subprocess.Popen([os.path.join(BUILD, "tools/orva-msg"), "listen"] + list(ids),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.full = []   # (arrival time, whole line)
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.3)

    def _read(self):
        for line in self.proc.stdout:
            self.full.append((time.monotonic(), line.strip()))
            self.lines.append(line.split()[0])

    def close(self):
        self.proc.kill()
        self.proc.wait()


def msg_send(mid, hexpayload):
    return subprocess.run([os.path.join(BUILD, "tools/orva-msg"), "send", mid, hexpayload], check=True)


def gpio(n):
    try:
        return open(os.path.join(ROOT, "sys/class/gpio/gpio%d/value" % n)).read().strip()
    except OSError:
        return "-"


def calls(name):
    try:
        return [l for l in open(CALL_LOG, errors="replace") if name in l]
    except OSError:
        return []


def connect():
    c = client.Client("127.0.0.1", 80, https=False)
    c.login()
    return c


def get(c, *names):
    return c.request({"method": "get", "image": {"name": list(names)}})["image"]


def set_(c, body):
    return c.request({"method": "set", "image": body})


def refused(c, body):
    try:
        set_(c, body)
    except client.ApiError as e:
        return e.error_code
    return 0


def wait_status(c, pred, secs=5):
    end = time.monotonic() + secs
    while time.monotonic() < end:
        ls = get(c, "light_status")["light_status"]
        if pred(ls):
            return ls
        time.sleep(0.1)
    return get(c, "light_status")["light_status"]


def settle(stream):
    # The first pictures after a switch may still carry the old tuning.
    time.sleep(1.5)
    return stream.latest_after(time.monotonic())


# ------------------------------------------------------------------ cases

def case_picture():
    c = connect()
    s = Stream()
    try:
        base = settle(s)
        lum0 = base[1].mean()
        lst = Listener("0x812c", "0x800c")
        n0 = len(calls("MI_ISP_SetBrightness"))
        t0 = time.monotonic()
        set_(c, {"common": {"luma": "90"}})
        f = s.first_where(t0, lambda f: f[1].mean() > lum0 + 15, timeout=3)
        check(f is not None, "luma 90 brightens the picture (mean %.1f before)" % lum0)
        print("brighter picture decoded %.2f s after the request, mean %.1f" % (f[0] - t0, f[1].mean()))
        check(f[0] - t0 < 1.5, "decoded within 1.5 s (%.2f s), the encoder and decoder delay included" % (f[0] - t0))
        time.sleep(0.5)
        check(len(calls("MI_ISP_SetBrightness")) - n0 == 1, "one MI_ISP_SetBrightness for it")
        check("0x812c" in [x.lower() for x in lst.lines] or "33068" in lst.lines, "0x812c sent: %s" % lst.lines)
        check("0x800c" in [x.lower() for x in lst.lines] or "32780" in lst.lines, "0x800c sent: %s" % lst.lines)
        lst.close()
        lst = Listener("0x812c", "0x800c")
        set_(c, {"common": {"inf_start_time": "3600"}})
        time.sleep(0.8)
        got = [x.lower() for x in lst.lines]
        check(len(got) == 1 and got[0] in ("0x812c", "33068"), "a window change alone sends 0x812c only: %s" % got)
        lst.close()

        for body, code, sec, opt, keep in (
                ({"common": {"luma": "101"}}, -60709, "common", "luma", "90"),
                ({"common": {"inf_delay": "4"}}, -60706, "common", "inf_delay", "10"),
                ({"switch": {"full_color_min_keep_time": "301"}}, -60754, "switch", "full_color_min_keep_time",
                 "30")):
            check(refused(c, body) == code, "%s refused with %d" % (body, code))
            check(get(c, sec)[sec][opt] == keep, "%s keeps %s" % (opt, keep))
        set_(c, {"common": {"smartwtl_digital_level": "61"}})
        check(get(c, "common")["common"]["smartwtl_level"] == "4", "digital level 61 stores smartwtl_level 4")

    finally:
        s.close()


def case_mirror():
    c = connect()
    s = Stream()
    try:
        settle(s)
        t1 = time.monotonic()
        with s.lock:
            before = s.frames[-1]
        p0 = before[1].mean(axis=0)
        set_(c, {"switch": {"flip_type": "left_and_right"}})

        def mirrored(f):
            p1 = f[1].mean(axis=0)
            return np.corrcoef(p1, p0[::-1])[0, 1] > np.corrcoef(p1, p0)[0, 1]
        after = s.first_where(t1, mirrored, timeout=3)
        check(after is not None, "a mirrored picture arrives")
        p1 = after[1].mean(axis=0)
        r = float(np.corrcoef(p1, p0[::-1])[0, 1])
        straight = float(np.corrcoef(p1, p0)[0, 1])
        print("column profiles %.2f s apart: mirrored %.3f, straight %.3f" % (after[0] - before[0], r, straight))
        check(r >= 0.9, "the picture is the mirror of the one before")
    finally:
        s.close()


def case_lamps():
    c = connect()
    s = Stream()
    try:
        day = settle(s)
        print("day picture: chroma %.1f" % chroma(day))
        set_(c, {"switch": {"switch_mode": "common", "night_vision_mode": "inf_night_vision"}})
        set_(c, {"common": {"inf_type": "on"}})
        ls = wait_status(c, lambda ls: ls["ir_status"] == "on")
        check(ls["ir_status"] == "on" and ls["ir_user_bitmap"] == "1", "infrared lamp on, held by its mode: %s" % ls)
        check(gpio(70) == "1" and gpio(71) == "1", "IR-cut and LED lines read 1 (%s %s)" % (gpio(70), gpio(71)))
        night = settle(s)
        print("infrared picture: chroma %.1f" % chroma(night))
        check(chroma(night) < 3.0 and chroma(day) > 6.0, "the picture turns grey")
        set_(c, {"common": {"inf_type": "off"}})
        ls = wait_status(c, lambda ls: ls["ir_status"] == "off")
        check(ls["ir_status"] == "off" and gpio(70) == "0" and gpio(71) == "0", "off reverses it: %s" % ls)
        back = settle(s)
        check(chroma(back) > 6.0, "colour again (chroma %.1f)" % chroma(back))

        set_(c, {"switch": {"night_vision_mode": "wtl_night_vision"}})
        set_(c, {"common": {"wtl_type": "on"}})
        ls = wait_status(c, lambda ls: ls["wl_status"] == "on")
        check(ls["wl_status"] == "on" and gpio(72) == "0", "white lamp on, its line at 0: %s %s" % (ls, gpio(72)))
        lit = settle(s)
        check(chroma(lit) > 6.0, "the picture is in colour (chroma %.1f)" % chroma(lit))

        # The lens mask holds both lamps off.
        c.request({"method": "set", "lens_mask": {"lens_mask_info": {"enabled": "on"}}})
        ls = wait_status(c, lambda ls: ls["wl_status"] == "off" and ls["ir_status"] == "off")
        check(ls["wl_status"] == "off" and ls["ir_status"] == "off", "lens mask: both lamps off")
        check(int(ls["ir_user_bitmap"]) & 2 and int(ls["wl_user_bitmap"]) & 2, "bit 1 in both user bitmaps: %s" % ls)
        set_(c, {"common": {"inf_type": "on"}})
        time.sleep(1.0)
        ls = get(c, "light_status")["light_status"]
        check(ls["ir_status"] == "off" and ls["wl_status"] == "off", "later reconfigurations leave the lamps")
        c.request({"method": "set", "lens_mask": {"lens_mask_info": {"enabled": "off"}}})
        ls = wait_status(c, lambda ls: ls["wl_status"] == "on")
        check(ls["wl_status"] == "on" and not int(ls["wl_user_bitmap"]) & 2, "mask off: the mode again: %s" % ls)
    finally:
        s.close()


def case_lamp_taps():
    """A second tap on the infrared switch while the first is being carried
    out: the last request wins, whatever the gap."""
    c = connect()
    set_(c, {"switch": {"switch_mode": "common", "night_vision_mode": "inf_night_vision"}})

    def settled(want):
        # The lamp's status and both lines agree, and still do after the
        # longest switch (IR off takes about 0.4 s) could have landed.
        line = "1" if want == "on" else "0"
        ok = lambda ls: ls["ir_status"] == want and gpio(70) == line and gpio(71) == line  # noqa: E731
        ls = wait_status(c, ok, secs=6)
        if not ok(ls):
            return False, ls
        time.sleep(1.0)
        ls = get(c, "light_status")["light_status"]
        return ok(ls), ls

    for first, last in (("off", "on"), ("on", "off")):
        for gap in (0, 0.05, 0.1, 0.2, 0.5):
            set_(c, {"common": {"inf_type": last}})
            ok, ls = settled(last)
            check(ok, "starting %s: %s" % (last, ls))
            set_(c, {"common": {"inf_type": first}})
            time.sleep(gap)
            set_(c, {"common": {"inf_type": last}})
            ok, ls = settled(last)
            print("%s then %s %.2f s later: ir_status %s, IR-cut line %s, LED line %s"
                  % (first, last, gap, ls["ir_status"], gpio(70), gpio(71)))
            check(ok, "%s then %s after %.2f s ends %s" % (first, last, gap, last))
            check(get(c, "common")["common"]["inf_type"] == last, "inf_type reads %s" % last)


def cam_seconds():
    # A fresh root's clock is the host's, in UTC.
    t = time.gmtime()
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec


def case_schedule():
    c = connect()
    set_(c, {"switch": {"switch_mode": "common", "night_vision_mode": "inf_night_vision"}})
    now = cam_seconds()
    if now > 86400 - 40:
        time.sleep(45)
        now = cam_seconds()
    start, end = now + 10, now + 20
    t0 = time.monotonic()
    set_(c, {"common": {"inf_type": "schedule", "inf_start_time": str(start), "inf_end_time": str(end)}})
    ls = wait_status(c, lambda ls: ls["ir_status"] == "on", secs=18)
    t_on = time.monotonic() - t0
    print("lamp on %.1f s after the request (window opens at 10 s)" % t_on)
    check(ls["ir_status"] == "on" and 9 <= t_on <= 15, "on within 5 s of the window's start")
    ls = wait_status(c, lambda ls: ls["ir_status"] == "off", secs=18)
    t_off = time.monotonic() - t0
    print("lamp off %.1f s after the request (window closes at 20 s)" % t_off)
    check(ls["ir_status"] == "off" and 19 <= t_off <= 25, "off within 5 s of its end")

    now = cam_seconds()
    if now < 100 or now > 86400 - 100:
        time.sleep(120)
        now = cam_seconds()
    set_(c, {"switch": {"switch_mode": "schedule_switch", "schedule_start_time": str(now - 60),
                        "schedule_end_time": str(now + 600)}})
    time.sleep(1.0)
    check(get(c, "image_type_status")["image_type_status"]["name"] == "shed_day", "inside the window: shed_day")
    set_(c, {"switch": {"schedule_start_time": str(now + 300), "schedule_end_time": str(now + 600)}})
    time.sleep(1.0)
    check(get(c, "image_type_status")["image_type_status"]["name"] == "shed_night", "outside it: shed_night")


def case_auto():
    c = connect()
    set_(c, {"switch": {"switch_mode": "auto_switch"}})
    # The light agrees with the night command, or the day/night detector
    # would answer it with day.
    lux(0.05)
    time.sleep(0.5)
    msg_send("0x7017", "0100000000000000")
    ls = wait_status(c, lambda ls: ls["ir_status"] == "on")
    check(ls["ir_status"] == "on", "0x7017 night: infrared lamp on")
    check(get(c, "image_type_status")["image_type_status"]["name"] == "auto_night", "auto_night recorded")
    before = open(MONITOR_LOG, errors="replace").read().count("!mbuf || mlen != sizeof(IMAGE_MPP_CMD_MSG)")
    msg_send("0x7017", "01000000010000")
    time.sleep(1.0)
    log = open(MONITOR_LOG, errors="replace").read()
    check(log.count("!mbuf || mlen != sizeof(IMAGE_MPP_CMD_MSG)") == before + 1, "7 bytes: the warning printed")
    ls = get(c, "light_status")["light_status"]
    check(ls["ir_status"] == "on" and get(c, "image_type_status")["image_type_status"]["name"] == "auto_night",
          "and nothing changed")


def case_reduced():
    c = connect()
    check(refused(c, {"autoday": {"luma": "10"}}) == -40101, "\"/image/autoday\" refused with -40101")
    set_(c, {"day": {"luma": "60"}})
    check(get(c, "day")["day"]["luma"] == "60", "\"/image/day\" accepted")
    log = open(MONITOR_LOG, errors="replace").read()
    check("isp reconfig error." in log, "no backlight slot on this board: the reconfiguration logs its error")


CASES = {"picture": case_picture, "mirror": case_mirror, "lamps": case_lamps, "lamp_taps": case_lamp_taps, "schedule": case_schedule, "auto": case_auto,
         "reduced": case_reduced}

if __name__ == "__main__":
    try:
        CASES[sys.argv[1]]()
    except Fail as e:
        print("FAIL:", e, flush=True)
        sys.exit(1)
