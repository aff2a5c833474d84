#!/usr/bin/python3
# Runs the camera ISP harness on a fresh camera root and checks the main
# stream it wrote, decoded by ffmpeg and compared with numpy: brightness,
# saturation and contrast steps, mirror and flip, infrared night (grey and
# lit by the IR LEDs, the IR-cut and LED lines, the night tuning file), the
# IR LED lock sent with orva-msg, infrared off, the white lamp at infrared
# night, and manual exposure bounding the simulated exposure; the call log
# shows what reached the ISP.
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HARNESS, MKROOT, ROOTFS, ORVA_MSG = sys.argv[1:5]
W, H = 640, 360
failures = []

SCRIPT = """
wait 1.5
slot 1 0 0
wait 1.2
mark luma0
wait 1
slot 1 0 50
wait 1.2
mark luma50
wait 1
slot 1 0 100
wait 1.2
mark luma100
wait 1
slot 1 0 50
slot 3 0 0
wait 1.2
mark sat0
wait 3
slot 3 0 50
slot 2 0 0
wait 1.2
mark con0
wait 1
slot 2 0 100
wait 1.2
mark con100
wait 1
slot 2 0 50
wait 1.2
mark mir_before
wait 1
slot 0 1
wait 1.2
mark mir_on
wait 1
slot 0 2
wait 1.2
mark flip_on
wait 1
slot 0 0
lux 0.05
wait 3
mark dark
wait 1
gpio pre_ir 70 71 73 72
slot 12 0
gpio ir_on 70 71 73 72
wait 1.2
mark ir
wait 1
await lock
slot 13 0
gpio ir_off 70 71 73 72
slot 12 0
gpio ir_locked 70 71 73 72
await unlock
slot 13 0
slot 12 0
gpio ir_again 70 71 73 72
slot 17 0
gpio wl 70 71 73 72
wait 1.2
mark wl
wait 1
slot 18 0
lux 400
exposure 0 0 100 1/50
wait 0.3
expo exp400 2
lux 0.5
expo exp05 3
"""


def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what)
    if not cond:
        failures.append(what)


def read_events(path):
    ev = {}
    with open(path) as f:
        for row in csv.reader(f):
            ev.setdefault(row[0], []).append({"frame": int(row[1]), "us": int(row[2]), "detail": ",".join(row[3:])})
    return ev


def decode(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p",
                          "-"], capture_output=True, check=True).stdout
    n = len(raw) // (W * H * 3 // 2)
    a = np.frombuffer(raw[: n * W * H * 3 // 2], dtype=np.uint8).reshape(n, W * H * 3 // 2)
    y = a[:, : W * H].reshape(n, H, W).astype(np.float64)
    u = a[:, W * H: W * H * 5 // 4].reshape(n, H // 2, W // 2).astype(np.float64)
    v = a[:, W * H * 5 // 4:].reshape(n, H // 2, W // 2).astype(np.float64)
    return y, u, v


def phase(frames, ev, name, count=10):
    """The frames of the second after a mark (the median picture over them)."""
    f = ev[name][0]["frame"]
    return np.median(frames[f: f + count], axis=0)


def call_lines(path):
    out = []
    with open(path) as f:
        for line in f:
            parts = line.split(" ", 2)
            if len(parts) == 3:
                out.append((int(parts[1]), parts[2].strip()))
    return out


def corr(a, b):
    a = a - a.mean()
    b = b - b.mean()
    return float((a * b).sum() / np.sqrt((a * a).sum() * (b * b).sum()))


def main():
    root = tempfile.mkdtemp(prefix="orva-camera-e2e-")
    out = os.path.join(root, "out")
    harness = None
    try:
        subprocess.run(["bash", MKROOT, ROOTFS, root], check=True, capture_output=True)
        os.makedirs(out)
        script = os.path.join(out, "script.txt")
        with open(script, "w") as f:
            f.write(SCRIPT)
        env = dict(os.environ, ORVA_ROOT=root, ORVA_MI_CALL_LOG="/tmp/mi_calls.log")
        log = open(os.path.join(out, "harness.log"), "w")
        harness = subprocess.Popen([HARNESS, out, script], env=env, stdout=log, stderr=subprocess.STDOUT)
        # The IR LED lock and its release, sent from another process.
        for name, payload in (("lock", "01000000"), ("unlock", "00000000")):
            deadline = time.time() + 90
            while not os.path.exists(os.path.join(out, name + ".ready")) and harness.poll() is None:
                if time.time() > deadline:
                    break
                time.sleep(0.05)
            subprocess.run([ORVA_MSG, "send", "0x501a", payload], env=env, check=False, capture_output=True)
            open(os.path.join(out, name), "w").close()
        rc = harness.wait(timeout=120)
        harness = None
        log.close()
        check(rc == 0, "harness ran the script (exit %d)" % rc)
        ev = read_events(os.path.join(out, "events.csv"))
        y, u, v = decode(os.path.join(out, "stream0.h264"))
        print("decoded %d frames" % len(y))
        calls = call_lines(os.path.join(root, "tmp/mi_calls.log"))
        texts = [c[1] for c in calls]

        # Brightness: a static area (the building row's left part) rises in steps.
        area = (slice(int(H * 0.40), int(H * 0.58)), slice(int(W * 0.02), int(W * 0.12)))
        m = {k: phase(y, ev, k)[area].mean() for k in ("luma0", "luma50", "luma100")}
        print("mean luma at 0/50/100: %.1f %.1f %.1f" % (m["luma0"], m["luma50"], m["luma100"]))
        check(m["luma50"] - m["luma0"] > 20 and m["luma100"] - m["luma50"] > 20, "brightness rises in clear steps")
        for level in (0, 50, 100):
            check(any(t.startswith("MI_ISP_SetBrightness(chn=0 enable=1 op=1 level=%d)" % level) for t in texts),
                  "call log: MI_ISP_SetBrightness enable 1, operation 1, level %d" % level)

        # From the first key frame after the change: skipped blocks of the
        # predicted frames before it still carry the old colour.
        keys = [int(r[0]) for r in csv.reader(open(os.path.join(out, "stream0.csv"))) if r[3] == "1"]
        k = next(f for f in keys if f >= ev["sat0"][0]["frame"])
        dev = np.maximum(np.abs(u[k: k + 10] - 128), np.abs(v[k: k + 10] - 128))
        print("saturation 0 (frames %d..%d): largest chroma deviation %.1f, mean %.3f" % (k, k + 9, dev.max(), dev.mean()))
        check(dev.max() <= 2, "saturation 0 leaves U and V within 2 of 128")
        s0, s100 = phase(y, ev, "con0").std(), phase(y, ev, "con100").std()
        print("luma spread at contrast 0/100: %.1f %.1f" % (s0, s100))
        check(s100 > 1.5 * s0, "contrast 100 widens the luma spread against 0")

        # Mirror and flip: the picture reverses pixel by pixel, and the row
        # profile with it; the clock moves right. The moving objects are
        # elsewhere by then, so the street is compared: the median pixel (the
        # objects cover a few per cent) against the picture before.
        before, mir, flip = phase(y, ev, "mir_before"), phase(y, ev, "mir_on"), phase(y, ev, "flip_on")
        c_cols = corr(before.mean(axis=0), mir.mean(axis=0)[::-1])
        c_rows = corr(before.mean(axis=1), flip.mean(axis=1)[::-1])
        print("column profile vs mirrored: %.3f, row profile vs flipped: %.3f" % (c_cols, c_rows))
        mad = lambda a, b: float(np.median(np.abs(a - b)))
        d_mir, d_mir0 = mad(before, mir[:, ::-1]), mad(before, mir)
        d_flip, d_flip0 = mad(before, flip[::-1, :]), mad(before, flip)
        print("median luma difference to the picture before: mirrored %.1f (unreversed %.1f), flipped %.1f "
              "(unreversed %.1f)" % (d_mir, d_mir0, d_flip, d_flip0))
        check(d_mir <= 2 and d_mir0 >= 2 * d_mir + 3, "mirror reverses the picture's columns (median difference <= 2)")
        check(d_flip <= 2 and d_flip0 >= 2 * d_flip + 3, "flip reverses the picture's rows (median difference <= 2)")
        check(c_rows >= 0.9, "flip reverses the row profile (correlation >= 0.9)")
        strip = slice(H - 14, H - 2)
        bright = lambda pic, cols: int((pic[strip, cols] > 200).sum())
        left, right = slice(0, W // 3), slice(W - W // 3, W)
        print("clock pixels left/right before %d/%d, mirrored %d/%d" % (bright(before, left), bright(before, right),
                                                                         bright(mir, left), bright(mir, right)))
        check(bright(before, left) > 3 * max(1, bright(before, right)) and
              bright(mir, right) > 3 * max(1, bright(mir, left)), "the sensor's clock is at the right when mirrored")

        # Infrared night at 0.05 lux.
        dark, ir = phase(y, ev, "dark"), phase(y, ev, "ir")
        f = ev["ir"][0]["frame"]
        ir_chroma = max(np.abs(u[f: f + 10] - 128).mean(), np.abs(v[f: f + 10] - 128).mean())
        print("mean luma dark %.1f, infrared %.1f; infrared chroma deviation %.2f" % (dark.mean(), ir.mean(), ir_chroma))
        check(ir.mean() > dark.mean() + 30, "infrared night is brighter (the IR LEDs light the scene)")
        check(ir_chroma < 1.0, "infrared night is grey")
        t_ir = ev["slot12"][0]["us"]
        after = [c for c in calls if c[0] >= t_ir - 5000000]
        i_iq = next((i for i, c in enumerate(after) if c[1].startswith("MI_ISP_IQ_SetIQMode(chn=0 mode=1)")), None)
        i_bin = next((i for i, c in enumerate(after)
                      if c[1].startswith("MI_ISP_API_CmdLoadBinFile(chn=0 path=/tmp/base-files/cfg/isp_night.bin")), None)
        check(i_iq is not None and i_bin is not None and i_iq < i_bin, "call log: IQ mode 1, then isp_night.bin loaded")
        t_cut = next((c[0] for c in after if "gpio70/value text=1)" in c[1]), None)
        t_led = next((c[0] for c in after if "gpio71/value text=1)" in c[1]), None)
        t_led2 = next((c[0] for c in after if "gpio73/value text=1)" in c[1]), None)
        if t_cut and t_led and t_led2:
            print("IR-cut to night, LEDs %.0f ms and %.0f ms later" % ((t_led - t_cut) / 1000, (t_led2 - t_cut) / 1000))
        check(t_cut is not None and t_led is not None and 180000 <= t_led - t_cut <= 400000 and
              t_led2 is not None and t_led2 >= t_led, "the LED lines follow the IR-cut line about 200 ms later")
        check(ev["ir_on"][0]["detail"] == "70=1 71=1 73=1 72=1", "IR-cut and LED lines read 1 (white lamp off): "
              + ev["ir_on"][0]["detail"])
        check(ev["ir_off"][0]["detail"] == "70=0 71=0 73=0 72=1", "infrared off: all lines 0: " + ev["ir_off"][0]["detail"])
        check(ev["ir_locked"][0]["detail"] == "70=1 71=0 73=0 72=1",
              "after 0x501a 01000000 the filter moves and the LEDs stay 0: " + ev["ir_locked"][0]["detail"])
        # Infrared off: LEDs first, then the filter, then the day file.
        t_off = ev["slot13"][0]["us"]
        off = [c[1] for c in calls if t_off - 3000000 <= c[0]]
        i_led = next((i for i, t in enumerate(off) if "gpio71/value text=0)" in t), None)
        i_cut = next((i for i, t in enumerate(off) if "gpio70/value text=0)" in t), None)
        i_day = next((i for i, t in enumerate(off) if "path=/tmp/base-files/cfg/isp_day.bin" in t), None)
        check(None not in (i_led, i_cut, i_day) and i_led < i_cut < i_day,
              "infrared off: LEDs off, then the filter to day, then isp_day.bin")

        # White lamp at infrared night (light-only 0).
        check(ev["ir_again"][0]["detail"] == "70=1 71=1 73=1 72=1", "infrared night again after the unlock")
        check(ev["wl"][0]["detail"] == "70=0 71=0 73=0 72=0",
              "white lamp on: filter at day, LEDs off, white-lamp line 0: " + ev["wl"][0]["detail"])
        t_wl = ev["slot17"][0]["us"]
        check(any(c[0] >= t_wl - 2000000 and "path=/tmp/base-files/cfg/isp_night_wl.bin" in c[1] for c in calls),
              "white lamp on loads isp_night_wl.bin")
        f = ev["wl"][0]["frame"]
        wl = phase(y, ev, "wl")
        wl_chroma = np.abs(u[f: f + 10] - 128).mean() + np.abs(v[f: f + 10] - 128).mean()
        print("white lamp: mean luma %.1f, chroma deviation %.2f" % (wl.mean(), wl_chroma))
        check(wl.mean() > dark.mean() + 30 and wl_chroma > 3, "under the white lamp the picture is coloured and lit")

        # Manual exposure "1/50": the exposure never exceeds 20000 us.
        for name, lux in (("exp400", "400"), ("exp05", "0.5")):
            most, polls = (int(x) for x in ev[name][0]["detail"].split())
            print("largest exposure at %s lux: %d us over %d polls" % (lux, most, polls))
            check(polls > 10 and most <= 20000, "exposure at %s lux stays within 1/50 s" % lux)
        check(int(ev["exp05"][0]["detail"].split()[0]) >= 19000, "at 0.5 lux the exposure reaches its 1/50 s limit")
        check(any(t.startswith("MI_ISP_AE_SetExposureLimit(chn=0 shutter=30..20000") for t in texts),
              "call log: the exposure limit of 20000 us")
    finally:
        if harness is not None:
            harness.kill()
            harness.wait()
        if failures and os.environ.get("CAMERA_E2E_KEEP"):
            print("kept", root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


main()
