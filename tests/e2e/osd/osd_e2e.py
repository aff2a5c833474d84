#!/usr/bin/python3
"""The on-screen display on the real camera (set up by image_test.sh: a fresh
root under orva-monitor in a network namespace of its own). Single gray
frames of rtsp://127.0.0.1:554/stream1 and /stream2 are decoded with ffmpeg
at full size; what each overlay should look like is rendered here from the
shipped strip and logo files (their .bin format read directly) and compared
with the frame. Cases:

  label     "Front Door 7" at x 500, y 8000 on the main stream (correlation,
            tesseract) and on the minor stream from the 360P strip
  date      the 19 characters read back against the strip give the camera's
            local time, and change from one second to the next
  zone      "UTC+05:30" set through the local API: clock_status and the
            picture's date (tesseract reads the hour) are UTC + 5:30 within
            a second; a daylight rule whose change is a minute ahead moves
            both to UTC + 6:30 at the change; the host's zone untouched
  mask      the lens mask hides date and logo and shows "Privacy Mode is on"
  refusals  coordinate and text refusals; two labels differing late
  redraw    a minor resolution change, 0x703a 00/01 and "stop_osd"
  factory   started in factory mode: the date (on by default) is not drawn,
            not even after a stream restart message
"""
import datetime
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time

import cv2
import numpy as np

sys.dont_write_bytecode = True
SRC = os.environ["ORVA_SOURCE_DIR"]
BUILD = os.environ["ORVA_BUILD_DIR"]
ROOT = os.environ["ORVA_ROOT"]
WORK = os.environ["E2E_WORK"]
sys.path.insert(0, os.path.join(SRC, "tests/e2e/webapi_client"))
import client  # noqa: E402
sys.path.insert(0, os.path.join(SRC, "tests/e2e/common"))
import camera_zone  # noqa: E402

# The viewer account of image_test.sh (a viewer without it gets no stream).
MAIN = "rtsp://viewer01:Viewer-Pass-2024!@10.99.0.1:554/stream1"
MINOR = MAIN.replace("/stream1", "/stream2")
STRIP = "0123456789-: _abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)
    print("ok:", what, flush=True)


# ---- the camera's files, read here


def load_bin(name):
    data = open(os.path.join(ROOT, name.lstrip("/")), "rb").read()
    h, w = struct.unpack("<II", data[:8])
    stride = (w + 7) // 8
    rows = np.frombuffer(data[8:8 + stride * h], np.uint8).reshape(h, stride)
    return np.unpackbits(rows, axis=1)[:, :w].astype(bool)


def strip_for(height):
    name = {180: "360P", 360: "360P", 720: "720P", 1080: "1080P"}[height]
    return load_bin("/etc/OSD/time%s.bin" % name)


def outline(fg):
    """0 transparent, 1 body, 2 edge of a cell (neighbours outside are background)."""
    p = np.pad(fg, 1)
    near = p[:-2, 1:-1] | p[2:, 1:-1] | p[1:-1, :-2] | p[1:-1, 2:]
    out = np.zeros(fg.shape, np.uint8)
    out[near & ~fg] = 2
    out[fg] = 1
    return out


def descent(h):
    t = int(np.float32(h) * np.float32(50) / np.float32(58.0))
    return t // 10 + (1 if t % 10 >= 5 else 0)


def r4(v):
    return (v + 3) & ~3


def place(v):   # the region layer's rounding of a position
    return (v + 2) & ~3


def render_text(strip, text):
    gw = strip.shape[1] // 66
    gh = strip.shape[0]
    d = descent(gh)
    w, h = r4(len(text) * gw), r4(gh + d)
    out = np.zeros((h, w), np.uint8)
    for i, ch in enumerate(text):
        k = STRIP.index(ch) if ch in STRIP else 12
        cell = outline(strip[:, k * gw:(k + 1) * gw])
        dy = d if "a" <= ch <= "z" else 0
        part = out[dy:dy + gh, i * gw:(i + 1) * gw]
        part[:] = np.where(cell[:part.shape[0], :part.shape[1]] != 0, cell[:part.shape[0], :part.shape[1]], part)
    return out


def label_box(tmpl, fw, fh, xp, yp):
    h, w = tmpl.shape
    return place((fw - w) * xp // 100), place((fh - h) * yp // 100)


def corr(frame, tmpl, x, y):
    h, w = tmpl.shape
    f = frame[y:y + h, x:x + w].astype(np.float64)
    t = tmpl[:f.shape[0], :f.shape[1]]
    m = t != 0
    if m.sum() < 10:
        return 0.0
    a = np.where(t[m] == 1, 235.0, 16.0)
    b = f[m]
    if a.std() == 0 or b.std() == 0:
        return 0.0
    return float(np.corrcoef(a, b)[0, 1])


# ---- frames


def dump(frame, name):
    """Leaves a failing frame beside the build for a look."""
    d = os.path.join(BUILD, "e2e-osd-frames")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name + ".pgm"), "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (frame.shape[1], frame.shape[0]) + frame.tobytes())


def grab(url, timeout=15):
    """One decoded gray frame (numpy, rows x cols); tried again while the
    stream is being restarted."""
    end = time.monotonic() + timeout
    while True:
        try:
            return grab_once(url, timeout)
        except (ValueError, subprocess.TimeoutExpired):
            if time.monotonic() > end:
                raise Fail("no frame of %s" % url)
            time.sleep(0.3)


def grab_once(url, timeout):
    p = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                        "-show_entries", "stream=width,height", "-of", "csv=p=0", url],
                       capture_output=True, text=True, timeout=timeout)
    w, h = (int(v) for v in p.stdout.strip().split(",")[:2])
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True, timeout=timeout)
    return np.frombuffer(p.stdout[:w * h], np.uint8).reshape(h, w)


class Stream:
    """A decoder kept running, a few gray frames a second, each stamped."""

    def __init__(self, url, w, h, fps=5):
        self.url, self.w, self.h, self.fps = url, w, h, fps
        self.frames = []
        self.lock = threading.Lock()
        self.closed = False
        self.proc = None
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        # A session the camera closes (its streams restart) is opened again.
        n = self.w * self.h
        while not self.closed:
            self.proc = subprocess.Popen(
                ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-fflags", "nobuffer", "-flags",
                 "low_delay", "-probesize", "32768", "-i", self.url, "-pix_fmt", "gray", "-f", "rawvideo",
                 "-"], stdout=subprocess.PIPE, stderr=open(os.path.join(WORK, "ffmpeg.log"), "a"))
            while True:
                b = self.proc.stdout.read(n)
                if not b or len(b) < n:
                    break
                with self.lock:
                    self.frames.append((time.monotonic(), np.frombuffer(b, np.uint8).reshape(self.h, self.w)))
                    del self.frames[:-3]
            self.proc.wait()
            time.sleep(0.2)

    def first_where(self, t, pred, timeout=5.0):
        """The first frame after t that passes; the decoder runs at the
        stream's full rate, so only the newest frame is looked at each time."""
        end = time.monotonic() + timeout
        last = t
        while time.monotonic() < end:
            with self.lock:
                f = self.frames[-1] if self.frames else None
            if f is not None and f[0] > last:
                last = f[0]
                if pred(f[1]):
                    return f
            time.sleep(0.01)
        return None

    def latest(self, timeout=10.0):
        t = time.monotonic()
        f = self.first_where(t, lambda _: True, timeout)
        if f is None:
            raise Fail("no picture: %s" % open(os.path.join(WORK, "ffmpeg.log")).read()[-400:])
        return f[1]

    def close(self):
        self.closed = True
        if self.proc:
            self.proc.kill()
            self.proc.wait()


# ---- the camera's API


def connect():
    c = client.Client("127.0.0.1", 80, https=False)
    c.login()
    return c


def request(c, body):
    try:
        c.request(body)
    except client.ApiError as e:
        return e.error_code
    return 0


def set_osd(c, section, **values):
    return request(c, {"method": "set", "OSD": {section: {k: str(v) for k, v in values.items()}}})


def get_osd(c, section):
    return c.request({"method": "get", "OSD": {"name": [section]}})["OSD"][section]


def msg_send(mid, payload):
    subprocess.run([os.path.join(BUILD, "tools/orva-msg"), "send", mid, payload], check=True)


# ---- checks


def label_check(text, x_coor, y_coor, height, width):
    strip = strip_for(height)
    tmpl = render_text(strip, text)
    x, y = label_box(tmpl, width, height, x_coor // 100, y_coor // 100)
    return lambda f: corr(f, tmpl, x, y) >= 0.8, tmpl, x, y


def ocr(frame, tmpl, x, y):
    h, w = tmpl.shape
    m = 8
    crop = frame[max(0, y - m):y + h + m, max(0, x - m):x + w + m]
    img = np.where(crop >= 220, 0, 255).astype(np.uint8)
    with tempfile.NamedTemporaryFile(suffix=".pgm", dir=WORK, delete=False) as f:
        f.write(b"P5\n%d %d\n255\n" % (img.shape[1], img.shape[0]) + img.tobytes())
        name = f.name
    p = subprocess.run(["tesseract", name, "stdout", "--psm", "7"], capture_output=True, text=True)
    return p.stdout.strip()


def read_time(frame, strip, x, y):
    gw, gh = strip.shape[1] // 66, strip.shape[0]
    cands = "0123456789-:"
    cells = [outline(strip[:, STRIP.index(c) * gw:(STRIP.index(c) + 1) * gw]) for c in cands]
    out = ""
    for i in range(19):
        if i == 10:
            out += " "
            continue
        scores = [corr(frame, cell, x + i * gw, y) for cell in cells]
        out += cands[int(np.argmax(scores))]
    return out


def camera_now():
    # The camera's clock is the host's in a fresh root; its zone is "/tmp/TZ"'s.
    return camera_zone.local(ROOT, time.time())


def case_label():
    c = connect()
    s = Stream(MAIN, 1920, 1080)
    try:
        s.latest()   # decoding already
        t0 = time.monotonic()
        check(set_osd(c, "label_info_1", enabled="on", text="Front Door 7", x_coor=500, y_coor=8000) == 0,
              "label set")
        shown, tmpl, x, y = label_check("Front Door 7", 500, 8000, 1080, 1920)
        f = s.first_where(t0, shown, 4)
        if f is None:
            dump(s.latest(), "label")
            print("correlation %.3f" % corr(s.latest(), tmpl, x, y))
        check(f is not None, "main stream shows the label at (%d, %d)" % (x, y))
        check(f[0] - t0 <= 2.5, "within 2 s (%.2f s)" % (f[0] - t0))
        reads = []
        for _ in range(5):
            reads.append(ocr(s.latest(), tmpl, x, y))
            time.sleep(1)
        check(sum(r == "Front Door 7" for r in reads) >= 4, "tesseract reads the label: %s" % reads)
    finally:
        s.close()
    minor = grab(MINOR)
    shown, _, x, y = label_check("Front Door 7", 500, 8000, 360, 640)
    check(minor.shape == (360, 640) and shown(minor), "minor stream shows it from the 360P strip at (%d, %d)" % (x, y))


def case_date():
    c = connect()
    # A zone of its own, so that local time and UTC differ.
    request(c, {"method": "set", "system": {"basic": {"timezone": "UTC+05:30", "zone_id": "Asia/Kolkata"}}})
    check(set_osd(c, "date", enabled="on", x_coor=0, y_coor=0) == 0, "date on")
    strip = strip_for(1080)
    s = Stream(MAIN, 1920, 1080)
    try:
        time.sleep(1.5)
        f = s.latest()
        now = camera_now()
        text = read_time(f, strip, 0, 0)
        check(date_shown(f, strip), "the year's first digit matches the strip")
        try:
            shown = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
        except ValueError:
            raise Fail("date text read back: %r" % text)
        check(abs((shown - now).total_seconds()) <= 2, "date %s is the camera's local time %s" % (text, now))
        t1 = time.monotonic()
        later = s.first_where(t1, lambda g: read_time(g, strip, 0, 0) != text, 3)
        check(later is not None, "the reading changes within a second or two")
    finally:
        s.close()


def clock_status(c):
    cs = c.request({"method": "get", "system": {"name": ["clock_status"]}})["system"]["clock_status"]
    return int(cs["seconds_from_1970"]), cs["local_time"]


def utc_text(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def wait_local(c, east, secs):
    """Until clock_status's local_time is its UTC seconds plus `east`; the
    time it took, or None."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < secs:
        t, text = clock_status(c)
        if text in (utc_text(t + east), utc_text(t + east + 1)):
            return time.monotonic() - t0
        time.sleep(0.05)
    return None


def osd_hour(frame, strip):
    """The hour tesseract reads in the date at (0, 0), or None."""
    tmpl = render_text(strip, "0000-00-00 00:00:00")
    h, w = tmpl.shape
    # The time alone (its eight cells from the twelfth): after the date and a
    # blank, tesseract took a leading 0 of the hour for a 9.
    x0 = 11 * (strip.shape[1] // 66)
    # Dark text on white, away from the picture's edge, twice the size and
    # smoothed: tesseract misreads the strip's square pixel font as it is.
    img = np.pad(np.where(frame[:h + 4, x0:w + 16] >= 200, 0, 255).astype(np.uint8), 16, constant_values=255)
    img = cv2.resize(img, None, fx=2, fy=2, interpolation=cv2.INTER_CUBIC)
    img = cv2.threshold(cv2.GaussianBlur(img, (7, 7), 0), 0, 255, cv2.THRESH_BINARY + cv2.THRESH_OTSU)[1]
    with tempfile.NamedTemporaryFile(suffix=".pgm", dir=WORK, delete=False) as f:
        f.write(b"P5\n%d %d\n255\n" % (img.shape[1], img.shape[0]) + img.tobytes())
        name = f.name
    # One thread: on a loaded machine its thread pool only slows it down.
    text = subprocess.run(["tesseract", name, "stdout", "--psm", "7"], capture_output=True, text=True,
                          env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout.strip()
    print("tesseract: %r" % text)
    m = re.search(r"(\d\d)[:.](\d\d)[:.](\d\d)", text.replace(" ", ""))
    if not m:
        dump(frame, "zone-date")
    return int(m.group(1)) if m else None


def read_hour(stream, strip):
    """The hour tesseract reads in the latest picture; up to three pictures
    are tried while a reading gives no time at all."""
    for _ in range(3):
        h = osd_hour(stream.latest(), strip)
        if h is not None:
            return h
    return None


def host_zone():
    return (os.environ.get("TZ"), subprocess.run(["date", "+%Z %z"], capture_output=True, text=True).stdout,
            os.path.realpath("/etc/localtime"))


def case_zone():
    """The camera's zone set through the local API, then a daylight rule
    whose change is a minute ahead: clock_status and the date the picture
    shows follow both; the host's zone stays as it was."""
    host0 = host_zone()
    c = connect()
    check(set_osd(c, "date", enabled="on", x_coor=0, y_coor=0) == 0, "date on")
    strip = strip_for(1080)
    check(wait_local(c, 0, 2) is not None, "a fresh root's local time is UTC: %s" % (clock_status(c),))
    check(request(c, {"method": "set", "system": {"basic": {"timezone": "UTC+05:30", "zone_id": "Asia/Kolkata"}}})
          == 0, "zone UTC+05:30 set")
    took = wait_local(c, 19800, 3)
    check(took is not None and took <= 1.0, "clock_status local_time is UTC + 5:30 within a second (%s s): %s"
          % (took, clock_status(c)))
    print("/tmp/TZ: %r" % open(os.path.join(ROOT, "tmp/TZ")).read())
    s = Stream(MAIN, 1920, 1080)
    try:
        time.sleep(1.5)
        f = s.latest()
        now = time.time()
        want = datetime.datetime.fromtimestamp(now + 19800, datetime.timezone.utc).replace(tzinfo=None)
        text = read_time(f, strip, 0, 0)
        check(abs((datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S") - want).total_seconds()) <= 2,
              "the picture's date %s is UTC + 5:30 (%s)" % (text, want))
        read = read_hour(s, strip)
        hours = {(t + 19800) // 3600 % 24 for t in (now - 3, time.time())}
        print("tesseract reads the hour %s; UTC + 5:30 is %s, UTC %d" % (read, sorted(hours), now // 3600 % 24))
        check(read in hours, "tesseract reads the local hour in the picture")

        # The cloud's rule for the zone with one hour of daylight time,
        # starting at the next whole minute a minute from now (local
        # standard time), ending on 1 January.
        cam, _ = clock_status(c)
        start = (cam + 19800 + 60) // 60 * 60 + 60
        st = datetime.datetime.fromtimestamp(start, datetime.timezone.utc)
        week = min((st.day - 1) // 7 + 1, 5)
        rule = "GMT-05:30DST-06:30,M%d.%d.%d/%02d:%02d:00,M1.1.0/02:00:00" % (
            st.month, week, (st.weekday() + 1) % 7, st.hour, st.minute)
        with open(os.path.join(ROOT, "tmp/TZ.new"), "w") as tzf:
            tzf.write(rule + "\n")
        os.rename(os.path.join(ROOT, "tmp/TZ.new"), os.path.join(ROOT, "tmp/TZ"))
        change = start - 19800   # the UTC instant of the change
        print("rule %s: the change at %s UTC, %d s ahead of the camera's clock" % (rule, utc_text(change), change - cam))
        check(wait_local(c, 19800, 2) is not None, "before the change: still UTC + 5:30")
        while clock_status(c)[0] < change - 2:
            time.sleep(0.2)
        check(wait_local(c, 19800, 0.5) is not None, "2 s before the change: UTC + 5:30")
        took = wait_local(c, 23400, 6)
        t, text = clock_status(c)
        check(took is not None and t - change <= 2, "at the change clock_status moves to UTC + 6:30: %s at %s"
              % (text, utc_text(t)))
        print("clock_status after the change: %s at %s UTC" % (text, utc_text(t)))
        # The decoded pictures lag the camera's clock by a second or two: the
        # first one past the change shows daylight time, one hour on.
        dst_start = datetime.datetime.fromtimestamp(change + 23400, datetime.timezone.utc).replace(tzinfo=None)

        def shown(g):
            try:
                return datetime.datetime.strptime(read_time(g, strip, 0, 0), "%Y-%m-%d %H:%M:%S")
            except ValueError:
                return None
        seen = []
        std_change = dst_start - datetime.timedelta(hours=1)   # the change read in standard time
        f = s.first_where(time.monotonic(), lambda g: seen.append(shown(g)) or (seen[-1] is not None and seen[-1]
                          >= dst_start - datetime.timedelta(minutes=30)), 8)
        check(f is not None, "a picture past the change arrives: %s" % [str(x) for x in seen[-3:]])
        first = seen[-1]
        before = [x for x in seen[:-1] if x]
        print("pictures read %s, then %s" % ([str(x) for x in before[-2:]], first))
        check(dst_start <= first <= dst_start + datetime.timedelta(seconds=8),
              "the picture's date moves to daylight time at the change: %s (the change at %s local)" % (first, dst_start))
        check(all(x < std_change for x in before),
              "and never shows standard time past the change (%d pictures before it, the last %s)"
              % (len(before), before and before[-1]))
        now = time.time()
        read = read_hour(s, strip)
        hours = {(t + 23400) // 3600 % 24 for t in (now - 3, time.time())}
        print("tesseract reads the hour %s; UTC + 6:30 is %s" % (read, sorted(hours)))
        check(read in hours, "tesseract reads the daylight hour")
    finally:
        s.close()
    check(host_zone() == host0, "the host's TZ, date zone and /etc/localtime unchanged: %s" % (host0,))


def case_mask():
    c = connect()
    check(set_osd(c, "logo", enabled="on", x_coor=10000, y_coor=0) == 0, "logo on")
    check(set_osd(c, "date", enabled="on", x_coor=0, y_coor=0) == 0, "date on")
    logo = outline(load_bin("/etc/OSD/logo1080P.bin"))
    lh, lw = logo.shape
    lx, ly = place((1920 - r4(lw)) * 100 // 100), place((1080 - r4(lh)) * 6 // 100)
    strip = strip_for(1080)
    privacy, ptmpl, px, py = label_check("Privacy Mode is on", 4500, 4800, 1080, 1920)
    s = Stream(MAIN, 1920, 1080)
    try:
        time.sleep(1.5)
        f = s.latest()
        check(corr(f, logo, lx, ly) > 0.5, "logo shown (%.2f)" % corr(f, logo, lx, ly))
        t0 = time.monotonic()
        check(request(c, {"method": "set", "lens_mask": {"lens_mask_info": {"enabled": "on"}}}) == 0, "mask on")
        # The black cover and the OSD answer the mask apart: wait for the
        # frame that has both (a corner no overlay uses is black).
        f = s.first_where(t0, lambda h: privacy(h) and h[700:1000, 100:700].max() < 40, 5)
        check(f is not None, "\"Privacy Mode is on\" at 45 %, 48 % over the black frame")
        g = f[1]
        check(g[:strip.shape[0], :19 * (strip.shape[1] // 66)].max() < 40, "no date over the black frame")
        check(g[ly:ly + lh, lx:lx + lw].max() < 40, "no logo")
        t1 = time.monotonic()
        check(request(c, {"method": "set", "lens_mask": {"lens_mask_info": {"enabled": "off"}}}) == 0, "mask off")
        back = s.first_where(t1, lambda h: corr(h, logo, lx, ly) > 0.5 and not privacy(h), 6)
        check(back is not None, "the user's overlays return")
        check(read_time(back[1], strip, 0, 0)[:2] == "20", "the date too")
    finally:
        s.close()


def case_refusals():
    c = connect()
    check(set_osd(c, "logo", y_coor=10001) == -62106, "logo y_coor 10001 refused")
    check(set_osd(c, "date", x_coor=10000) == 0, "date x_coor 10000 accepted")
    check(set_osd(c, "label_info_1", text="\u3001") == -62107, "a label holding a zone-0xA1 mark refused")
    check(set_osd(c, "label_info_1", text="\u4e2d") == 0, "a label of a hanzi accepted")
    check(set_osd(c, "label_info_1", text="") == 0 and get_osd(c, "label_info_1")["text"] == " ",
          "an empty label is stored as one blank")
    check(set_osd(c, "label_info_1", text="y" * 96) == 0 and get_osd(c, "label_info_1")["text"] == "y" * 96,
          "96 characters stored")
    check(set_osd(c, "label_info_1", text="x" * 97) == -62107, "97 characters refused with -62107")
    check(get_osd(c, "label_info_1")["text"] == "y" * 96, "and the label kept")
    one, two = "A" * 40, "A" * 34 + "W" + "A" * 5
    check(set_osd(c, "label_info_1", enabled="on", text=one, x_coor=0, y_coor=5000) == 0, "a 40-character label")
    time.sleep(1.5)
    check(set_osd(c, "label_info_1", text=two) == 0, "the same but the 35th")
    shown, _, x, y = label_check(two, 0, 5000, 1080, 1920)
    # The 35th cell alone tells the two apart.
    strip = strip_for(1080)
    gw = strip.shape[1] // 66
    cell = {ch: outline(strip[:, STRIP.index(ch) * gw:(STRIP.index(ch) + 1) * gw]) for ch in "AW"}
    is_w = lambda f: corr(f, cell["W"], x + 34 * gw, y) > 0.8 > corr(f, cell["A"], x + 34 * gw, y)  # noqa: E731
    s = Stream(MAIN, 1920, 1080)
    try:
        check(s.first_where(time.monotonic(), lambda f: shown(f) and is_w(f), 5) is not None,
              "the frame shows the second label, its 35th character a W")
    finally:
        s.close()


def case_redraw():
    c = connect()
    check(set_osd(c, "label_info_1", enabled="on", text="Gate", x_coor=5000, y_coor=5000) == 0, "label set")
    main_shown, _, _, _ = label_check("Gate", 5000, 5000, 1080, 1920)
    time.sleep(1.5)
    check(main_shown(grab(MAIN)), "main stream shows the label")
    small_shown, _, x, y = label_check("Gate", 5000, 5000, 180, 320)
    check(request(c, {"method": "set", "video": {"minor": {"resolution": "320*180"}}}) == 0, "minor to 320*180")
    ok = False
    for _ in range(10):
        time.sleep(1)
        try:
            f = grab(MINOR)
        except Exception:
            continue
        if f.shape == (180, 320) and small_shown(f):
            ok = True
            break
    check(ok, "minor stream redrawn at 320*180 from the strip of its height at (%d, %d)" % (x, y))
    msg_send("0x703a", "00")
    time.sleep(1.5)
    check(not main_shown(grab(MAIN)) and not small_shown(grab(MINOR)), "0x703a 00 clears the main and minor streams")
    msg_send("0x703a", "01")
    time.sleep(1.5)
    check(main_shown(grab(MAIN)) and small_shown(grab(MINOR)), "0x703a 01 redraws them")
    p = subprocess.run([os.path.join(BUILD, "tools/orva-cli"), "call", "osd", "stop_osd", '{"stream_type":0}'],
                       capture_output=True, text=True, timeout=10)
    check(p.returncode == 0, "stop_osd answered: %s %s" % (p.stdout, p.stderr))
    time.sleep(1.5)
    check(not main_shown(grab(MAIN)), "stop_osd clears the main stream")


def date_shown(frame, strip):
    gw = strip.shape[1] // 66
    two = outline(strip[:, 2 * gw:3 * gw])
    return corr(frame, two, 0, 0) > 0.8   # the "2" of the year


def case_factory():
    strip = strip_for(1080)
    time.sleep(1.5)
    check(not date_shown(grab(MAIN), strip), "no date in factory mode")
    msg_send("0x6000", "00")
    time.sleep(1.5)
    check(not date_shown(grab(MAIN), strip), "nor after a restart message of the main stream")


def main():
    case = sys.argv[1] if len(sys.argv) > 1 else ""
    fn = globals().get("case_" + case)
    if not fn:
        print("unknown case %r" % case)
        return 2
    try:
        fn()
    except Fail as e:
        print("FAIL:", e, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
