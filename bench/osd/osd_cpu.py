#!/usr/bin/python3
"""The camera's CPU with the on-screen display on and off, beside ffmpeg's
drawtext and drawbox filters drawing the same overlays on 1080p frames, in
one run. Started by run.sh on the set-up of the image e2e tests (a fresh
camera under orva-monitor in a network namespace of its own)."""
import os
import resource
import subprocess
import sys
import time

sys.dont_write_bytecode = True
SRC = os.environ["ORVA_SOURCE_DIR"]
WORK = os.environ["E2E_WORK"]
sys.path.insert(0, os.path.join(SRC, "tests/e2e/webapi_client"))
import client  # noqa: E402

SECS = float(os.environ.get("OSD_BENCH_SECS", "10"))
FONT = "/usr/share/fonts/opentype/unifont/unifont.otf"


def orva_pid():
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % p).endswith("/core/orva"):
                    return int(p)
            except OSError:
                pass
    raise SystemExit("no orva process")


def cpu_of(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def camera_cpu(pid):
    a, t = cpu_of(pid), time.monotonic()
    time.sleep(SECS)
    return (cpu_of(pid) - a) / (time.monotonic() - t)


def req(c, body):
    try:
        c.request(body)
    except client.ApiError as e:
        print("refused:", body, e.error_code)


def overlays(c, on):
    sw = "on" if on else "off"
    req(c, {"method": "set", "OSD": {"date": {"enabled": sw, "x_coor": "0", "y_coor": "0"},
                                     "logo": {"enabled": sw, "x_coor": "10000", "y_coor": "0"}}})
    req(c, {"method": "set", "OSD": {"label_info_1": {"enabled": sw, "text": "Front Door 7", "x_coor": "500",
                                                      "y_coor": "8000"}}})
    req(c, {"method": "set", "cover": {"cover": {"enabled": sw}}})
    if on:
        regions = [{"x_coor": x, "y_coor": 6000, "width": 1500, "height": 1500} for x in (500, 2500, 4500, 6500)]
        req(c, {"method": "do", "cover": {"add_cover_regions": {"region_info": regions}}})


def ffmpeg_cpu(vf, frames=200):
    src = os.path.join(WORK, "bench.y4m")
    if not os.path.exists(src):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=20",
                        "-frames:v", str(frames), "-pix_fmt", "yuv420p", "-y", src], check=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", src, "-vf", vf, "-f", "null", "-"], check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / frames


def main():
    c = client.Client("127.0.0.1", 80, https=False)
    c.login()
    pid = orva_pid()
    overlays(c, False)
    time.sleep(2)
    off = camera_cpu(pid)
    overlays(c, True)
    time.sleep(2)
    on = camera_cpu(pid)
    print("camera CPU, overlays and covers off: %.1f %%" % (100 * off))
    print("camera CPU, date, logo, label on three streams and four covers: %.1f %% (%+.1f points)"
          % (100 * on, 100 * (on - off)))
    boxes = ",".join("drawbox=x=%d:y=648:w=288:h=162:color=black:t=fill" % x for x in (96, 480, 864, 1248))
    text = ("drawtext=fontfile=%s:fontsize=32:fontcolor=white:borderw=1:bordercolor=black:x=0:y=0:"
            "text='%%{localtime\\:%%Y-%%m-%%d %%H\\\\\\:%%M\\\\\\:%%S}'" % FONT)
    label = ("drawtext=fontfile=%s:fontsize=32:fontcolor=white:borderw=1:bordercolor=black:x=88:y=836:"
             "text='Front Door 7'" % FONT)
    logo = "drawbox=x=1776:y=62:w=144:h=72:color=white@0.4:t=2"
    base = ffmpeg_cpu("null")
    full = ffmpeg_cpu(",".join([boxes, text, label, logo]))
    print("ffmpeg, 1080p frame decode only: %.2f ms a frame" % (1000 * base))
    print("ffmpeg drawtext x2 + drawbox x5 on 1080p: %.2f ms a frame (%+.2f ms for the overlays; "
          "%.1f %% of a CPU at 20 fps)" % (1000 * full, 1000 * (full - base), 100 * 20 * (full - base)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
