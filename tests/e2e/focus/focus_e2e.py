#!/usr/bin/python3
"""The factory focus test on the real camera, started by focus_test.sh (on
the image tests' set-up) under orva-monitor in a network namespace of its
own, the sensor playing a focus chart. Cases:

  off      outside factory mode: no thread "af_main", "/fv_test/fv_result"
           all zeros and unchanged, no answer to the CET commands
  focus    factory mode: nine non-zero values that change, AE stable under
           steady light; stepping the lens from sharp to strongly blurred
           lowers every window's value (averaged over a second) at each step,
           in the order OpenCV's variance of the Laplacian gives the same
           windows of pictures decoded from the main stream
  console  the CET commands as the call log shows them: set_fv_region and a
           refused list, set_iq_crosstalk, set_ae_target, set_ae_state
           pausing the AE through a change of light; the encoder profiles
  group    the device's prepare for a firmware image ("upgrade prepare")
           stops the camera group: image, dn_switch, cover and osd stop,
           light_control keeps running, and the group's list is logged; a
           SIGTERM to the monitor then ends the camera within 10 s
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

import cv2
import numpy as np

sys.dont_write_bytecode = True
BUILD = os.environ["ORVA_BUILD_DIR"]
ROOT = os.environ["ORVA_ROOT"]
CLI = os.path.join(BUILD, "tools/orva-cli")
CALL_LOG = os.path.join(ROOT, "tmp/mi_calls.log")
URL = "rtsp://viewer01:Viewer-Pass-2024!@10.99.0.1:554/stream1"
NAMES = ["atl", "atr", "btl", "btr", "ct", "bbl", "bbr", "abl", "abr"]
# The module's initial windows, AF coordinates 0..1023.
WINDOWS = [(153, 153, 255, 255), (768, 153, 870, 255), (307, 307, 409, 409), (614, 307, 716, 409),
           (460, 460, 563, 563), (307, 614, 409, 716), (614, 614, 716, 716), (153, 768, 255, 870),
           (768, 768, 870, 870)]


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)
    print("ok:", what, flush=True)


def cli(obj, cmd, param=None, timeout=3):
    argv = [CLI, "call", obj, cmd] + ([param] if param is not None else []) + ["--timeout", str(timeout)]
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout + 10)
    return p.returncode, p.stdout


def section(path):
    """The options of a data-store section as integers (orva-cli ... config.print)."""
    rc, out = cli("ds", "config.print", path)
    if rc != 0:
        raise Fail("config.print %s: %d %s" % (path, rc, out))
    vals = {}
    for k, v in re.findall(r'"(\w+)"\s*:\s*"?(-?\d+)"?', out):
        vals[k] = int(v)
    return vals, out


def cet(cmd, param):
    rc, out = cli("CET", cmd, json.dumps(param) if not isinstance(param, str) else param)
    m = re.search(r'"error_code"\s*:\s*(-?\d+)', out)
    return rc, (int(m.group(1)) if m else None), out


def focus(radius):
    os.makedirs(os.path.join(ROOT, "tmp/mi_sim"), exist_ok=True)
    with open(os.path.join(ROOT, "tmp/mi_sim/focus"), "w") as f:
        f.write("%d\n" % radius)


def lux(v):
    os.makedirs(os.path.join(ROOT, "tmp/mi_sim"), exist_ok=True)
    with open(os.path.join(ROOT, "tmp/mi_sim/lux"), "w") as f:
        f.write("%s\n" % v)


def camera_pid():
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if open("/proc/%s/comm" % d).read().strip() == "ORVA":
                    return int(d)
            except OSError:
                pass
    raise Fail("no camera process")


def threads_named(pid, name):
    n = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            n += open("/proc/%d/task/%s/comm" % (pid, t)).read().strip() == name
        except OSError:
            pass
    return n


def calls(func):
    """Lines of the stand-in's call log for `func`."""
    try:
        with open(CALL_LOG, errors="replace") as f:
            return [l for l in f if (" %s(" % func) in l]
    except OSError:
        return []


def fv_mean(seconds=1.0):
    """Each window's value averaged over `seconds` of reads."""
    sums, n = [0.0] * 9, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v, _ = section("/fv_test/fv_result")
        for i, k in enumerate(NAMES):
            sums[i] += v[k]
        n += 1
        time.sleep(0.1)
    return [s / n for s in sums]


def laplacian_of_stream(frames=4):
    """OpenCV's variance of the Laplacian of each window, averaged over
    pictures decoded from the main stream (grey, 1920x1080)."""
    w, h = 1920, 1080
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", URL, "-frames:v",
                        str(frames), "-vf", "scale=%d:%d" % (w, h), "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                       capture_output=True, timeout=30)
    n = len(p.stdout) // (w * h)
    if n == 0:
        raise Fail("no picture from the main stream: %s" % p.stderr.decode(errors="replace"))
    sums = [0.0] * 9
    for f in range(n):
        img = np.frombuffer(p.stdout, np.uint8, w * h, f * w * h).reshape(h, w)
        for k, (x1, y1, x2, y2) in enumerate(WINDOWS):
            roi = img[y1 * h // 1024:(y2 + 1) * h // 1024, x1 * w // 1024:(x2 + 1) * w // 1024]
            sums[k] += cv2.Laplacian(roi, cv2.CV_64F).var()
    return [s / n for s in sums]


def case_off():
    pid = camera_pid()
    check(threads_named(pid, "af_main") == 0, "outside factory mode no thread af_main")
    a, out = section("/fv_test/fv_result")
    time.sleep(1.0)
    b, _ = section("/fv_test/fv_result")
    check(all(a[k] == 0 and b[k] == 0 for k in NAMES), "fv_result all zeros and unchanged: %s" % out.strip())
    rc, code, out = cet("set_fv_region", {"region_info": [{"start_x": 1000, "end_x": 3000, "start_y": 1000,
                                                           "end_y": 3000}]})
    check(rc == 2 and code is None, "CET set_fv_region gets no answer (orva-cli status %d)" % rc)
    check(not calls("MI_ISP_SetAFWindow"), "no AF window programmed")


def case_focus():
    pid = camera_pid()
    check(threads_named(pid, "af_main") == 1, "one thread af_main in factory mode")
    a, _ = section("/fv_test/fv_result")
    time.sleep(0.3)
    b, out = section("/fv_test/fv_result")
    check(all(a[k] > 0 for k in NAMES), "nine non-zero values: %s" % out.strip())
    check(any(a[k] != b[k] for k in NAMES), "the values change between reads")
    stable = False
    for _ in range(30):
        ae, ae_out = section("/fv_test/ae_info")
        if ae.get("IsStable") == 1:
            stable = True
            break
        time.sleep(0.1)
    check(stable and ae["ExpTime"] > 0, "ae_info IsStable 1 under steady light: %s" % ae_out.strip())
    steps = [0, 2, 5, 12]
    fv, lap = [], []
    for r in steps:
        focus(r)
        time.sleep(0.8)
        fv.append(fv_mean(1.0))
        lap.append(laplacian_of_stream())
        print("focus radius %2d: fv %s" % (r, " ".join("%9.0f" % v for v in fv[-1])), flush=True)
        print("                 laplacian var %s" % " ".join("%9.1f" % v for v in lap[-1]), flush=True)
    for i in range(1, len(steps)):
        check(all(fv[i][k] < fv[i - 1][k] for k in range(9)),
              "radius %d -> %d lowers every window's value" % (steps[i - 1], steps[i]))
    for k in range(9):
        order_fv = sorted(range(len(steps)), key=lambda i: -fv[i][k])
        order_lap = sorted(range(len(steps)), key=lambda i: -lap[i][k])
        check(order_fv == order_lap, "window %s: steps in the same order as OpenCV's Laplacian %s" %
              (NAMES[k], order_lap))


def case_console():
    avbr, out = section("/isp_config/venc_params_avbr_h265_high")
    check(avbr.get("u32MaxQp") == 48 and "s32ChangePos" in avbr,
          "config.print /isp_config/venc_params_avbr_h265_high shows the section: %s" % " ".join(out.split()))
    # config.load of an audio profile: a mode outside "0".."3" is refused and
    # the section stays; a named one is taken.
    load_dir = os.path.join(ROOT, "tmp/anr_load/audio_profile")
    os.makedirs(load_dir, exist_ok=True)
    for mode, taken in (("4", False), ("2", True)):
        with open(os.path.join(load_dir, "audio_profile.json"), "w") as f:
            json.dump({"anr_param": {"mode": mode}}, f)
        before, _ = section("/audio_profile/anr_param")
        rc, out = cli("ds", "config.load", "/tmp/anr_load/audio_profile")
        after, after_out = section("/audio_profile/anr_param")
        want = int(mode) if taken else before["mode"]
        # orva-cli's status: 0 done, 1 the command answered an error.
        check(rc == (0 if taken else 1) and after["mode"] == want,
              "config.load of anr_param mode %s %s (orva-cli status %d): mode %d" %
              (mode, "taken" if taken else "refused", rc, after["mode"]))
    rc, code, out = cet("set_fv_region", {"region_info": [{"start_x": 1000, "end_x": 3000, "start_y": 1000,
                                                           "end_y": 3000}]})
    check(rc == 0 and code == 0, "set_fv_region answers error_code 0: %s" % out.strip())
    wins = calls("MI_ISP_SetAFWindow")
    check(len(wins) == 10 and "win=0 102,102,307,307" in wins[-1],
          "one MI_ISP_SetAFWindow for window 0 with 102,102,307,307 after the nine of the start: %s" %
          wins[-1].strip())
    rc, code, out = cet("set_fv_region", {"region_info": [
        {"start_x": 4500, "end_x": 5500, "start_y": 4500, "end_y": 5500},
        {"start_x": 6000, "end_x": 5000, "start_y": 1000, "end_y": 3000}]})
    check(code == -1, "a list whose second object starts after its end answers -1")
    check(len(calls("MI_ISP_SetAFWindow")) == 10, "and programs nothing")
    rc, code, out = cet("set_fv_region", {"region_info": []})
    check(code == 0 and len(calls("MI_ISP_SetAFWindow")) == 10, "an empty list answers 0 and programs nothing")
    # A valid list after the refused one is taken whole.
    rc, code, out = cet("set_fv_region", {"region_info": [
        {"start_x": 1000, "end_x": 3000, "start_y": 1000, "end_y": 3000},
        {"start_x": 7500, "end_x": 8500, "start_y": 1500, "end_y": 2500}]})
    wins = calls("MI_ISP_SetAFWindow")
    check(code == 0 and "win=0 102,102,307,307" in wins[-2] and "win=1 768,153,870,256" in wins[-1],
          "a valid list after the refused one programs windows 0 and 1 as given: %s %s" % (wins[-2].strip(), wins[-1].strip()))

    rc, code, out = cet("set_iq_crosstalk", {"threshold": "260"})
    ct = calls("MI_ISP_IQ_SetCrossTalk")
    check(code == 0 and ct and "threshold=4," in ct[-1], "set_iq_crosstalk 260 writes 4: %s" % ct[-1].strip())
    rc, code, out = cet("set_ae_target", {"num_of_points": 2, "bv": "-5,10", "target": "50,100"})
    tg = calls("MI_ISP_AE_SetTarget")
    check(code == 0 and tg and "points=2" in tg[-1] and "x=-5,10 y=50,100" in tg[-1],
          "set_ae_target reaches MI_ISP_AE_SetTarget as given: %s" % tg[-1].strip())
    n = len(tg)
    rc, code, out = cet("set_ae_target", {"num_of_points": 2, "bv": "-5-3,10", "target": "50,100"})
    check(code == -1 and len(calls("MI_ISP_AE_SetTarget")) == n, "a bv with a '-' between digits answers -1")

    rc, code, out = cet("set_ae_state", {"enable": 0})
    check(code == 0 and calls("MI_ISP_AE_SetState") and "state=1" in calls("MI_ISP_AE_SetState")[-1],
          "set_ae_state enable 0 pauses the AE")
    time.sleep(0.3)
    held, held_out = section("/fv_test/ae_info")
    lux(20)
    time.sleep(1.5)
    now, now_out = section("/fv_test/ae_info")
    check(now["ExpTime"] == held["ExpTime"] and now["SensorGain"] == held["SensorGain"] and
          now["IspGain"] == held["IspGain"],
          "paused: a change of light leaves shutter and gain unchanged (%s -> %s)" % (held_out.strip(),
                                                                                     now_out.strip()))
    rc, code, out = cet("set_ae_state", {"enable": 1})
    time.sleep(1.5)
    after, after_out = section("/fv_test/ae_info")
    check(code == 0 and after["ExpTime"] * after["SensorGain"] > 5 * held["ExpTime"] * held["SensorGain"],
          "resumed, the AE opens up for the darker light: %s" % after_out.strip())


def camera_output():
    with open(os.environ["E2E_MONITOR_LOG"], errors="replace") as f:
        return f.read()


def case_group():
    sys.path.insert(0, os.path.join(os.environ["ORVA_SOURCE_DIR"], "tests/e2e/image"))
    import image_e2e as ie
    c = ie.connect()
    # A cover on, so its stop shows in the call log as regions taken down.
    c.request({"method": "set", "cover": {"cover": {"enabled": "on"}}})
    c.request({"method": "do", "cover": {"add_cover_regions": {"region_info": [
        {"x_coor": 0, "y_coor": 0, "width": 5000, "height": 5000}]}}})
    end = time.monotonic() + 5
    while time.monotonic() < end and not [l for l in calls("MI_RGN_AttachToChn") if "w=4096 h=4096" in l]:
        time.sleep(0.05)
    cover_attach = [l for l in calls("MI_RGN_AttachToChn") if "w=4096 h=4096" in l]
    check(cover_attach, "a cover is attached: %s" % (cover_attach[:1] and cover_attach[0].strip()))

    def live_regions(kind):
        """Regions of `kind` (0 labels, 1 covers) created and not destroyed."""
        live, kinds = set(), {}
        with open(CALL_LOG, errors="replace") as f:
            for l in f:
                m = re.search(r" MI_RGN_(Create|Destroy)\(handle=(\d+)(?: type=(\d+))?.*\) = 0$", l.rstrip())
                if m and m.group(1) == "Create":
                    live.add(m.group(2))
                    kinds[m.group(2)] = int(m.group(3))
                elif m:
                    live.discard(m.group(2))
        return {h for h in live if kinds[h] == kind}
    covers, labels = live_regions(1), live_regions(0)
    check(covers and labels, "cover regions %s and label regions %s up" % (",".join(sorted(covers, key=int)),
                                                                          ",".join(sorted(labels, key=int))))
    rc, _ = cli("dn_switch", "get_dn_param", "{}")
    check(rc == 0, "before: the dn_switch console answers")
    check("[MSG_ALARM]light control init over." in camera_output(), "light_control runs")
    log0 = len(camera_output())
    rc, out = cli("upgrade", "prepare", "{}", timeout=10)
    check(rc == 0, "upgrade prepare answered (%d): %s" % (rc, " ".join(out.split())))
    time.sleep(0.5)
    logged = camera_output()[log0:]
    want = ("[CAP]CAP stop, MODULE_LIST = [hsr gpio osd image dn_switch cover video msg_alarm md_alarm od_alarm "
            "id_alarm cd_alarm pd_alarm speaker sd_card record_plan led_rule alarm_clock audio_library "
            "detection_region usr_cfg_conv]")
    check(want in logged, "the group's stop logs its list")
    check("[IMAGE]Image stop over." in logged, "image stopped")
    check("[DN_SWITCH]dn_switch stop over." in logged, "dn_switch stopped")
    check("light control stop over." not in logged, "light_control not stopped")
    check(not live_regions(1), "cover stopped: its regions destroyed")
    check(not live_regions(0), "osd stopped: its label regions destroyed")
    rc, _ = cli("dn_switch", "get_dn_param", "{}")
    check(rc == 2, "after: the dn_switch console is gone (orva-cli status %d)" % rc)
    pid = camera_pid()
    check(pid > 0, "the camera still runs")
    # A stop after the prepare ends the camera within its usual time.
    monitor = int(os.environ["E2E_MONITOR_PID"])
    t0 = time.monotonic()
    os.kill(monitor, signal.SIGTERM)
    while time.monotonic() - t0 < 15 and (alive(pid) or alive(monitor)):
        time.sleep(0.05)
    took = time.monotonic() - t0
    print("SIGTERM to the monitor after the prepare: camera and monitor ended %.2f s later" % took)
    check(not alive(pid) and not alive(monitor), "both ended")
    check(took <= 10, "within 10 s (%.2f s)" % took)
    check("signal SIGTERM caught" in camera_output(), "the camera took the signal")


def alive(pid):
    # A child that ended but is not reaped yet counts as ended.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    case = sys.argv[1] if len(sys.argv) > 1 else ""
    try:
        {"off": case_off, "focus": case_focus, "console": case_console, "group": case_group}[case]()
    except Fail as e:
        print("FAIL:", e, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
