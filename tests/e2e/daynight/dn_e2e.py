#!/usr/bin/python3
"""The day/night detector on the real camera, set up by
tests/e2e/image/image_test.sh (IMAGE_E2E_DRIVER names this file): the light
level is written in lux into "/tmp/mi_sim/lux" under the root, the bus is
watched with `orva-msg listen`, the lamp lines in the GPIO value files, the
picture decoded from rtsp://.../stream1 with ffmpeg. Cases:

  ir        reduced board, "auto_switch", infrared night vision, delay 5 s: a
            hand-sent night command by day is answered with a day command;
            day commands only at 400 lux; at 0.05 lux night about 5 s later
            (lines 1, "ir_status" on, type "night", a grey, brighter picture),
            still night 60 s later under the LEDs; day again at 400 lux
  console   reduced board: "get_dn_param" (its keys in order, "illumin" in
            proportion to the light), "set_dn_params", "set_ir_status" and the
            action "get_illumin" outside factory mode
  factory   reduced board in factory mode: "get_illumin" answers what the
            detector wrote to "/image/dn_switch_illumin"
  wl        shipped board, white-lamp night vision: the white lamp at night
            (line 0, "wl_status" on, a lit colour picture), night held while
            the ambient light stays low, day and the lamp off at 400 lux
  wl_ir     shipped board, infrared night vision: the white-lamp algorithm
            switches the infrared lamp
"""
import json
import os
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
SRC = os.environ["ORVA_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests/e2e/image"))
import image_e2e as ie  # noqa: E402
from image_e2e import lux  # noqa: E402

BUILD, ROOT = ie.BUILD, ie.ROOT
check, Fail = ie.check, ie.Fail
CMD = 0x7017
DAY, NIGHT = "0100000001000000", "0100000000000000"
KEYS = ["dn_version", "dn_current_status", "dn_lock", "day2night_threshold", "night2day_threshold", "exp_time",
        "iso", "exp_status", "avg_r", "avg_g", "avg_b", "delta_rgb_model", "lamp_open_label", "longterm_current_r",
        "longterm_current_g", "longterm_current_b", "longterm_visible_r", "longterm_visible_g",
        "longterm_visible_b", "base_location", "dn_result_status", "visible_rgb_r", "visible_rgb_g",
        "visible_rgb_b", "illumin", "nature_rate", "gain_red", "gain_blue"]


class Bus:
    """Messages of the given ids: (arrival time, id, payload hex)."""

    def __init__(self, *ids):
        self.proc = subprocess.Popen([os.path.join(BUILD, "tools/orva-msg"), "listen"] + [str(i) for i in ids],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.got = []
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.3)

    def _read(self):
        for line in self.proc.stdout:
            p = line.split()
            self.got.append((time.monotonic(), int(p[0]), p[2] if len(p) > 2 else ""))

    def since(self, t, mid=CMD):
        return [g for g in list(self.got) if g[0] >= t and g[1] == mid]

    def wait(self, t, payload, secs, mid=CMD):
        end = time.monotonic() + secs
        while time.monotonic() < end:
            for g in self.since(t, mid):
                if g[2] == payload:
                    return g[0]
            time.sleep(0.05)
        return None

    def close(self):
        self.proc.kill()
        self.proc.wait()


def cli(obj, cmd, param=None):
    args = [os.path.join(BUILD, "tools/orva-cli"), "call", obj, cmd] + ([param] if param is not None else [])
    r = subprocess.run(args, capture_output=True, text=True, timeout=15)
    return r.returncode, r.stdout, r.stderr


def dn_param():
    rc, out, err = cli("dn_switch", "get_dn_param")
    check(rc == 0, "get_dn_param answers (%s)" % err.strip())
    return json.loads(out, object_pairs_hook=lambda kv: kv)


def table(path):
    """irt_comm of a threshold table as "config.print" shows it."""
    rc, out, err = cli("ds", "config.print", path)
    check(rc == 0, "config.print %s (%s)" % (path, err.strip()))
    sec = json.loads(out)["dn_params"][path.rsplit("/", 1)[1]]
    return [int(x) for x in sec["irt_comm"]]


def mean_y(f):
    return float(f[1].mean())


def wait_lines(want, secs=5):
    end = time.monotonic() + secs
    while time.monotonic() < end:
        now = {g: ie.gpio(g) for g in want}
        if now == want:
            return time.monotonic()
        time.sleep(0.05)
    return None


def dark_to_night(c, s, bus, lines_night, status_key, grey):
    """0.05 lux: the night command, the lamp lines, the picture. Returns the
    time the command took."""
    before = s.latest_after(time.monotonic() - 0.2)
    t0 = lux(0.05)
    dark = ie.settle(s)
    t_cmd = bus.wait(t0, NIGHT, 30)
    check(t_cmd is not None, "a night command on 0x7017 at 0.05 lux")
    took = t_cmd - t0
    print("light change to night command: %.1f s" % took)
    t_lines = wait_lines(lines_night)
    check(t_lines is not None, "lamp lines at night: %s" % {g: ie.gpio(g) for g in lines_night})
    print("light change to lamp lines: %.1f s" % (t_lines - t0))
    ls = ie.wait_status(c, lambda ls: ls[status_key] == "on")
    check(ls[status_key] == "on", "\"%s\" on: %s" % (status_key, ls))
    lit = ie.settle(s)
    print("picture: day %.1f, dark %.1f, lamp-lit %.1f (luma); chroma %.1f -> %.1f" %
          (mean_y(before), mean_y(dark), mean_y(lit), ie.chroma(before), ie.chroma(lit)))
    check(mean_y(lit) > mean_y(dark) + 10, "brighter than just before")
    if grey:
        check(ie.chroma(lit) < 3.0, "grey (chroma %.1f)" % ie.chroma(lit))
    else:
        check(ie.chroma(lit) > 6.0, "still in colour (chroma %.1f)" % ie.chroma(lit))
    return took


def back_to_day(c, s, bus, lines_day, status_key):
    t0 = lux(400)
    t_cmd = bus.wait(t0, DAY, 40)
    check(t_cmd is not None, "a day command on 0x7017 at 400 lux")
    print("light change to day command: %.1f s" % (t_cmd - t0))
    t_lines = wait_lines(lines_day)
    check(t_lines is not None, "lamp lines by day: %s" % {g: ie.gpio(g) for g in lines_day})
    print("light change to lamp lines: %.1f s" % (t_lines - t0))
    ls = ie.wait_status(c, lambda ls: ls[status_key] == "off")
    check(ls[status_key] == "off", "\"%s\" off: %s" % (status_key, ls))
    day = ie.settle(s)
    check(ie.chroma(day) > 6.0, "colour again (chroma %.1f)" % ie.chroma(day))


def hold_night(bus, t, secs, lines):
    end = t + secs
    while time.monotonic() < end:
        if any(ie.gpio(g) != v for g, v in lines.items()):
            raise Fail("a lamp line changed while it was dark: %s" % {g: ie.gpio(g) for g in lines})
        time.sleep(0.5)
    check(not any(g[2] == DAY for g in bus.since(t)), "no day command for %d s" % secs)


# ------------------------------------------------------------------ cases

def case_ir():
    c = ie.connect()
    ie.set_(c, {"switch": {"switch_mode": "auto_switch", "night_vision_mode": "inf_night_vision"}})
    s = ie.Stream()
    bus = Bus(CMD)
    try:
        ie.settle(s)
        # A hand-sent night command by day: the detector answers with day.
        t = time.monotonic()
        ie.msg_send("0x7017", NIGHT)
        t_day = bus.wait(t + 0.01, DAY, 10)
        check(t_day is not None, "a hand-sent night command is followed by a day command (%.1f s)" %
              ((t_day or t) - t))
        ie.wait_status(c, lambda ls: ls["ir_status"] == "off")
        time.sleep(6)
        after = [g[2] for g in bus.since(t_day)]
        check(after and all(p == DAY for p in after), "at 400 lux every command says day: %s" % after)
        took = dark_to_night(c, s, bus, {70: "1", 71: "1"}, "ir_status", grey=True)
        check(3.5 <= took <= 9, "night about 5 s after the light fell (%.1f s)" % took)
        check(ie.get(c, "image_type_status")["image_type_status"]["name"] == "night", "\"night\" recorded")
        t_night = time.monotonic()
        hold_night(bus, t_night, 60, {70: "1", 71: "1"})
        back_to_day(c, s, bus, {70: "0", 71: "0"}, "ir_status")
    finally:
        bus.close()
        s.close()


def case_console():
    c = ie.connect()
    # The lamp held off by its mode: the detector measures but sends nothing.
    ie.set_(c, {"switch": {"switch_mode": "common"}})
    ie.set_(c, {"common": {"inf_type": "off", "inf_sensitivity": "medium"}})
    time.sleep(1)
    p = dn_param()
    check([k for k, _ in p] == KEYS, "get_dn_param keys in order")
    vals = {}
    for v in (100, 10, 1):
        lux(v)
        time.sleep(4)
        vals[v] = dict(dn_param())["illumin"]
    print("illumin at 100, 10, 1 lux: %s" % vals)
    for v in (100, 10, 1):
        per = vals[v] / v
        check(13000 <= per <= 16000, "illumin %d at %d lux: %.0f per lux (documented 14 500)" % (vals[v], v, per))
    lux(400)
    rc, _, _ = cli("image", "set_dn_params", '{"night":{"irt_comm":[1,2,3,4,5]}}')
    check(rc == 0, "set_dn_params with five night thresholds")
    night = table("/dn_params/night")
    check(night == [1, 2, 3, 4, 5, 58000, 72500, 87000, 87000, 87000, 87000],
          "the first five night thresholds changed, the other six kept: %s" % night)
    check(table("/dn_params/day")[0] == 29000, "the day thresholds kept")
    time.sleep(1)
    check(dict(dn_param())["day2night_threshold"] == 5, "get_dn_param shows day2night_threshold 5")
    rc, _, err = cli("image", "set_dn_params", '{"day":{"irt_comm":[1,2,3,4,5,6,7,8,9,10,11,12]}}')
    check(rc != 0, "an irt_comm of 12 numbers is refused (%s)" % err.strip())
    check(table("/dn_params/day") == [29000, 58000, 87000, 116000, 174000, 232000, 290000, 348000, 348000, 348000,
                                      348000], "nothing stored")
    rc, _, _ = cli("image", "set_ir_status", '{"status":"auto"}')
    check(rc != 0, "set_ir_status auto answers -1")
    check(ie.gpio(71) == "0", "the infrared lamp is off by day")
    rc, _, err = cli("image", "set_ir_status", '{"status":"on"}')
    print("set_ir_status on: exit %d %s" % (rc, err.strip()))
    check(wait_lines({70: "1", 71: "1"}) is not None, "set_ir_status on lights the infrared lamp by day: %s" %
          {g: ie.gpio(g) for g in (70, 71)})
    try:
        c.request({"method": "do", "image": {"get_illumin": {}}})
        code = 0
    except ie.client.ApiError as e:
        code = e.error_code
    check(code == -40105, "action get_illumin outside factory mode: %d" % code)


def case_factory():
    c = ie.client.Client("127.0.0.1", 80, https=False, factory=True)
    c.login()
    ie.set_(c, {"switch": {"switch_mode": "auto_switch"}})
    lux(10)
    time.sleep(4)
    ans = c.request({"method": "do", "image": {"get_illumin": {}}})
    got = int(ans["illumin"])
    stored = int(ie.get(c, "dn_switch_illumin")["dn_switch_illumin"]["illumin"])
    print("factory illuminance: action %d, section %d" % (got, stored))
    check(got > 0 and abs(got - stored) <= stored * 0.05, "the action answers the value the detector wrote")
    check(dict(dn_param())["day2night_threshold"] > 0, "detector running")


def case_wl(mode):
    c = ie.connect()
    ie.set_(c, {"switch": {"switch_mode": "auto_switch", "night_vision_mode": mode}})
    for sec in ("autoday", "autonight"):
        ie.set_(c, {sec: {"inf_delay": "5", "wtl_delay": "5"}})
    wl = mode == "wtl_night_vision"
    lines_night = {72: "0"} if wl else {70: "1", 71: "1", 73: "1"}
    lines_day = {72: "1"} if wl else {70: "0", 71: "0", 73: "0"}
    key = "wl_status" if wl else "ir_status"
    s = ie.Stream()
    bus = Bus(CMD)
    try:
        ie.settle(s)
        time.sleep(2)
        took = dark_to_night(c, s, bus, lines_night, key, grey=not wl)
        check(3.5 <= took <= 12, "night some 5 s after the light fell (%.1f s)" % took)
        hold_night(bus, time.monotonic(), 30, lines_night)
        p = dict(dn_param())
        print("night: illumin %d (threshold %d), visible G %d, avg G %d" %
              (p["illumin"], p["night2day_threshold"], p["visible_rgb_g"], p["avg_g"]))
        back_to_day(c, s, bus, lines_day, key)
    finally:
        bus.close()
        s.close()


CASES = {"ir": case_ir, "console": case_console, "factory": case_factory,
         "wl": lambda: case_wl("wtl_night_vision"), "wl_ir": lambda: case_wl("inf_night_vision")}

if __name__ == "__main__":
    try:
        CASES[sys.argv[1]]()
    except Fail as e:
        print("FAIL:", e, flush=True)
        sys.exit(1)
