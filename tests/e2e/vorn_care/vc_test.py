#!/usr/bin/python3
"""The cloud event client of the real camera against a local event service:
bind, connection and token come over the bus (orva-msg), the service is
vc_stand_in.py in a second namespace, the cloud link's set-up of
tests/e2e/cloud. One case per run:

    vc_test.py CASE        (ORVA_BUILD_DIR and ORVA_SOURCE_DIR set)

VC_KEEP=DIR keeps the service's requests and bodies and the camera log in
DIR; VC_LOG_LINES=N
shows the last N camera log lines on a failure (80).
"""
import base64
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cloud"))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.dont_write_bytecode = True
import cloud_test  # noqa: E402
import decode_check  # noqa: E402

VC_HOST = "vc.orva-cloud.invalid"
cloud_test.NAMES.append(VC_HOST)
check = cloud_test.check
PY = "/usr/bin/python3"


def notify(kind, status=0, service="", t=0, validity=0, token="", url=""):
    b = bytearray(1044)
    struct.pack_into("<I", b, 0, kind)
    if kind in (2, 4):
        struct.pack_into("<I", b, 4, status)
    else:
        b[4:4 + len(service)] = service.encode()
        struct.pack_into("<II", b, 264, t, validity)
        b[272:272 + len(token)] = token.encode()
        b[529:529 + len(url)] = url.encode()
    return bytes(b).hex()


class VcEnv(cloud_test.Env):
    def start_vc(self):
        self.vcp = cloud_test.spawn(cloud_test.in_ns(cloud_test.NS_CLOUD, [
            PY, os.path.join(HERE, "vc_stand_in.py"), self.p("server.crt"), self.p("server.key"),
            cloud_test.CLOUD_IP, "443", self.web]), stdout=subprocess.PIPE, stderr=open(self.p("vc.log"), "w"))
        check(self.vcp.stdout.readline().strip() == b"listening", "stand-in did not start")

    def vc_requests(self, path=None, phase="done"):
        out = []
        try:
            with open(os.path.join(self.web, "requests.jsonl")) as f:
                for l in f:
                    r = json.loads(l)
                    if r["phase"] == phase and (path is None or r["path"] == path):
                        out.append(r)
        except FileNotFoundError:
            pass
        return out

    def wait_request(self, path, count=1, timeout=30, phase="done"):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r = self.vc_requests(path, phase)
            if len(r) >= count:
                return r[count - 1]
            time.sleep(0.1)
        raise AssertionError("no %s request #%d (%s) within %ss" % (path, count, phase, timeout))

    def body(self, r):
        with open(r["file"], "rb") as f:
            return f.read()

    def link_up(self, level_lines=None):
        self.send("0x5009", notify(2, 1))
        self.send("0x500a", "01000000")
        self.send("0x5009", notify(1, service="hqa.vorncare-cloud", t=1, validity=86400, token="devtoken-123",
                                   url="https://%s/path" % VC_HOST))


def ffprobe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                       capture_output=True, text=True)
    check(r.returncode == 0, "ffprobe %s: %s" % (path, r.stderr))
    return json.loads(r.stdout)


URL = "https://%s/node" % VC_HOST
ANSWERS = {
    "/storage/camera/storage": [{"body": {"serviceLevel": 1, "url": URL}}],
    "/storage/camera/event": [{"xtoken": "xtok-1", "body": {"url": URL}}],
    "/storage/camera/video": [{"body": {"code": 0}}],
    "/storage/camera/summary": [{"body": {"code": 0}}],
    "/storage/camera/image": [{"body": {"code": 0}}],
    "/storage/camera/alert": [{"body": {"code": 0}}],
    "/storage/camera/transition": [{"body": {"code": 0}}],
}


def no_motion_alarms(env):
    """The simulated scene moves, and the motion alarm would push events of
    its own between the ones a case sends: motion detection is off here."""
    p = os.path.join(env.root, "etc/default/motion_detection/motion_detection.json")
    with open(p) as f:
        d = json.load(f)
    d["motion_det"]["enabled"] = "off"
    with open(p, "w") as f:
        json.dump(d, f, indent=4)


def start(env, answers):
    env.answers(answers)
    no_motion_alarms(env)
    env.start_vc()
    env.start_camera()
    env.level = env.listen(["0x5018"])
    env.link_up()
    r = env.wait_request("/storage/camera/storage")
    return r


def alarm(env, sub, t=None):
    text = '{"msgType":1,"msgSubType":%d,"time":%d,"pushable":1}' % (sub, t or int(time.time()))
    env.send("0x5004", text.encode().hex())


def settle(seconds):
    """Waits `seconds` (VC_SETTLE_S instead where set: slow builds such as
    the thread-sanitizer one need longer for the first pictures)."""
    time.sleep(float(os.environ.get("VC_SETTLE_S", seconds)))


def case_subscribe(env):
    r = start(env, ANSWERS)
    body = json.loads(env.body(r))
    check(set(body) == {"deviceId", "deviceModel", "deviceToken", "cloudSource"}, "storage body %r" % body)
    check(body["deviceToken"] == "devtoken-123" and body["cloudSource"] == "VORN.IOTCAMERA", "body %r" % body)
    check("POST /storage/camera/storage HTTP/1.1\r\nHost:%s\r\n" % VC_HOST in r["head"], r["head"])
    env.level.wait(r"^20504 4 01000000$", 10)
    a = env.request({"method": "get", "vorn_care": {"name": ["vorn_care_info"]}})
    check(a["vorn_care"]["vorn_care_info"]["enabled"] == "on", "vorn_care_info %r" % a)
    a = env.request({"method": "get", "msg_push": {"name": ["chn1_msg_push_info"]}})
    check(a["msg_push"]["chn1_msg_push_info"]["rich_notification_enabled"] == "on", "msg_push %r" % a)
    log = open(env.p("camera.log")).read()
    check("devtoken-123" not in log, "the device token reached the log")
    print("storage request %s; level 1; enabled on; rich notification on" % json.dumps(body))


def case_clip(env):
    start(env, ANSWERS)
    env.level.wait(r"^20504 4 01000000$", 10)
    settle(3)   # some pre-record span
    t0 = int(time.time())
    alarm(env, 2, t0)
    ev = env.wait_request("/storage/camera/event", timeout=20)
    raw = env.body(ev)
    check(b'name="meta-data"' in raw and raw.endswith(b"\r\n--motionDetection--"), "multipart %r" % raw[:200])
    jpeg = raw[raw.index(b"\xff\xd8"):raw.rindex(b"\r\n--motionDetection--")]
    with open(env.p("snap.jpg"), "wb") as f:
        f.write(jpeg)
    pj = ffprobe(env.p("snap.jpg"))
    check(pj["streams"][0]["codec_name"] == "mjpeg", "snapshot %r" % pj)
    meta = json.loads(raw[raw.index(b"{"):raw.index(b"}\r\n--motionDetection") + 1])
    check(meta["eventType"] & 0x20 and meta["eventTime"] == t0 * 1000, "meta %r" % meta)
    vh = env.wait_request("/storage/camera/video", phase="head", timeout=20)
    check("Transfer-Encoding: chunked" in vh["head"] and "X-token: xtok-1" in vh["head"], vh["head"])
    # A person alarm during the event: an image request; a second one after
    # its success sends nothing.
    time.sleep(2)
    alarm(env, 21)
    img = env.wait_request("/storage/camera/image", timeout=15)
    check(env.body(img)[:2] == b"\xff\xd8", "image body")
    # The last alarm is recorded under its own type, not as "motion".
    a = env.request({"method": "get", "system": {"name": ["last_alarm_info"]}})
    check(a["system"]["last_alarm_info"]["last_alarm_type"] == "PersonDetected", "last alarm %r" % a)
    time.sleep(1.5)
    alarm(env, 21)
    alarm(env, 4)
    al = env.wait_request("/storage/camera/alert", timeout=15)
    json.loads(env.body(al))
    time.sleep(1)
    alarm(env, 52)
    tr = env.wait_request("/storage/camera/transition", timeout=15)
    json.loads(env.body(tr))
    check("X-token: xtok-1" in tr["head"], tr["head"])
    check(len(env.vc_requests("/storage/camera/image", "head")) == 1, "second person alarm posted again")
    vd = env.wait_request("/storage/camera/video", timeout=60)
    t_end = time.monotonic()
    p = ffprobe(vd["file"])
    v = [s for s in p["streams"] if s.get("codec_type") == "video"]
    check(v and v[0]["codec_name"] == "h264" and (v[0]["width"], v[0]["height"]) == (1920, 1080),
          "clip %r" % p["streams"])
    dur = float(p["format"]["duration"])
    # From the pre-record span (3 s of it here) to 10 s after the last alarm.
    check(dur >= 16, "clip of %.1fs" % dur)
    # The audio stream is G.711 in the packer's private stream type 0x90,
    # which ffprobe lists without a codec: its packets must span the clip.
    a = [s for s in p["streams"] if s.get("codec_tag_string", "").startswith("[144]")]
    check(a, "no audio stream in %r" % p["streams"])
    ap = subprocess.run(["ffprobe", "-v", "error", "-select_streams", str(a[0]["index"]), "-show_entries",
                         "packet=pts_time", "-of", "csv=p=0", vd["file"]], capture_output=True, text=True).stdout
    at = [float(x.split(",")[0]) for x in ap.split() if x.split(",")[0]]
    check(len(at) > 10 and at[-1] - at[0] >= dur - 2, "audio %d packets over %.1fs" % (len(at), at[-1] - at[0]))
    # Frame times follow the capture (they jitter when the machine is busy):
    # the check reads the clip's own times, sample by sample.
    why = decode_check.check(vd["file"])
    check(why is None, "decode check of the clip: %s" % why)
    sm = env.wait_request("/storage/camera/summary", timeout=20)
    sb = json.loads(env.body(sm))
    vi = json.loads(sb["videoInfo"])
    check("motionAreaList" in vi and "personFrameList" in vi, "videoInfo %r" % vi)
    check(sm["t"] >= t_end - 5, "summary before the clip ended")
    print("event %s; clip %s %dx%d %.1fs (%d bytes), audio %d packets; summary videoInfo %s" % (
        meta["eventId"], v[0]["codec_name"], v[0]["width"], v[0]["height"], dur, vd["len"], len(at),
        sb["videoInfo"]))


def case_nosub(env):
    answers = dict(ANSWERS)
    answers["/storage/camera/event"] = [{"status": 400, "body": {"code": -10400, "message": "no subscription"}}]
    start(env, answers)
    env.level.wait(r"^20504 4 01000000$", 10)
    push = env.listen(["0x5003"])
    settle(1.5)     # the first picture of the snapshot stream (1 a second)
    t0 = int(time.time())
    alarm(env, 2, t0)
    env.wait_request("/storage/camera/event", timeout=20)
    text = '{"msgType":1,"msgSubType":2,"time":%d,"pushable":1}' % t0
    push.wait(r"^20483 %d %s$" % (len(text), text.encode().hex()), 10)
    env.level.wait(r"^20504 4 00000000$", 10)
    print("400 -10400: forwarded to the push and level 0")


def payloads(lines, mid):
    """The payloads (bytes) of message `mid` that a listener printed."""
    out = []
    with lines.cond:
        for _, l in lines.lines:
            f = l.split(" ")
            if len(f) >= 2 and f[0] == str(mid):
                out.append(bytes.fromhex(f[2]) if len(f) > 2 else b"")
    return out


def wait_payload(lines, mid, pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for p in payloads(lines, mid):
            if pred(p):
                return p
        time.sleep(0.1)
    raise AssertionError("no message %#x as expected within %ss: %r" % (mid, timeout, payloads(lines, mid)))


def telemetry_on(env):
    a = env.request({"method": "set", "telemetry": {"basic": {"enabled": "on"}}})
    check(a.get("error_code", 0) == 0, "telemetry on: %r" % a)


def case_standby(env):
    """A node that refuses the connection: the clip goes to the standby
    node (the event service's own address); the statistics of 0x6012, 0x6013
    and the clip items of 0x5027 go out with "/telemetry/basic" on."""
    answers = dict(ANSWERS)
    # Nothing listens on port 8443 of the service's address.
    answers["/storage/camera/event"] = [{"xtoken": "xtok-1", "body": {"url": "https://%s:8443/node" % VC_HOST}}]
    env.answers(answers)
    no_motion_alarms(env)
    env.start_vc()
    env.start_camera()
    env.level = env.listen(["0x5018"])
    stats = env.listen(["0x6012", "0x6013", "0x5027"])
    telemetry_on(env)
    env.link_up()
    env.wait_request("/storage/camera/storage")
    env.level.wait(r"^20504 4 01000000$", 10)
    wait_payload(stats, 0x6012, lambda p: len(p) == 48, 10)
    settle(1.5)
    n_common = len(payloads(stats, 0x6012))
    alarm(env, 2)
    env.wait_request("/storage/camera/event", timeout=20)
    vh = env.wait_request("/storage/camera/video", phase="head", timeout=20)
    check("Host:%s\r\n" % VC_HOST in vh["head"], vh["head"])
    vd = env.wait_request("/storage/camera/video", timeout=60)
    rec = wait_payload(stats, 0x6013, lambda p: len(p) == 72, 15)
    w = struct.unpack_from("<8I", rec)
    # 1: no address of the node reachable; the standby connected.
    check(w[1] == 1 and w[3] == 0, "node fail %d, standby fail %d" % (w[1], w[3]))
    check(w[6] == 1, "end reason %d" % w[6])
    check(abs(w[5] - vd["len"]) <= 188232, "videoSize %d, received %d" % (w[5], vd["len"]))
    check(len(payloads(stats, 0x6012)) > n_common, "no 0x6012 after the event request")
    items = [struct.unpack_from("<II", p) for p in payloads(stats, 0x5027) if len(p) == 32]
    check((43, 1) in items, "no clip count item: %r" % items)
    dur = [struct.unpack_from("<d", p, 8)[0] for p in payloads(stats, 0x5027)
           if len(p) == 32 and struct.unpack_from("<II", p) == (45, 5)]
    check(dur and dur[0] > 5, "no clip duration item: %r" % items)
    log = open(env.p("camera.log")).read()
    check("[VornCare]conn node url err" in log, "the node was not tried first")
    check("xtok-1" not in log and "devtoken-123" not in log, "a token reached the log")
    print("node refused -> standby; 0x6013 node fail %d, standby fail %d, end %d, size %d (received %d); "
          "item 45 %.1fs; %d 0x6012 records" % (w[1], w[3], w[6], w[5], vd["len"], dur[0],
                                               len(payloads(stats, 0x6012))))


def case_token(env):
    """A 400 reply with code -10401: a forced token request on 0x5008."""
    answers = dict(ANSWERS)
    answers["/storage/camera/event"] = [{"status": 400, "body": {"code": -10401, "message": "token"}}]
    start(env, answers)
    env.level.wait(r"^20504 4 01000000$", 10)
    ctrl = env.listen(["0x5008"])
    time.sleep(7.5)     # past the 7 s between two token requests
    alarm(env, 2)
    env.wait_request("/storage/camera/event", timeout=20)
    want = struct.pack("<II", 1, 1) + b"hqa.vorncare-cloud"
    p = wait_payload(ctrl, 0x5008, lambda p: p.startswith(want), 10)
    print("400 -10401: 0x5008 forced token request (%d bytes)" % len(p))


def case_mask(env):
    """Turning the lens mask on ends the running clip."""
    start(env, ANSWERS)
    env.level.wait(r"^20504 4 01000000$", 10)
    settle(1.5)
    alarm(env, 2)
    env.wait_request("/storage/camera/video", phase="head", timeout=20)
    time.sleep(2)
    t = time.monotonic()
    a = env.request({"method": "set", "lens_mask": {"lens_mask_info": {"enabled": "on"}}})
    check(a.get("error_code", 0) == 0, "lens mask: %r" % a)
    vd = env.wait_request("/storage/camera/video", timeout=8)
    check(vd["t"] - t < 5, "clip ended %.1fs after the mask" % (vd["t"] - t))
    p = ffprobe(vd["file"])
    print("lens mask on: clip ended %.1fs later, %.1fs of video" % (vd["t"] - t, float(p["format"]["duration"])))


# The clip sender gives up once its sends have made no progress for this
# long (the camera's block limit).
CLIP_BLOCK_S = 50
BLOCKED = re.compile(r"Upload blocking, ts\((\d+)\) size\((\d+)\) sent\((\d+)\)")
UPLOAD_TIMEOUT = re.compile(r"\[VornCare\]clips upload timeout\.")


def wait_upload_timeout(env, since, fill_s, margin_s):
    """Follows the sender's own progress lines from line `since` on: every
    retry of a blocked send prints "Upload blocking ... sent(N)", and a
    change of chunk or of N is progress, which starts the camera's count
    again. Waits up to fill_s for the first block (the socket buffers fill
    at the stream's rate), then up to CLIP_BLOCK_S + margin_s from the start
    of the current block for the time-out line. Returns the time-out line's
    time and the start of the block it ended."""
    out = env.out
    first = time.monotonic()
    block, last, k = None, None, since
    with out.cond:
        while True:
            while k < len(out.lines):
                t, line = out.lines[k]
                k += 1
                if UPLOAD_TIMEOUT.search(line):
                    check(block is not None, "time-out without a blocked send before it")
                    return t, block[1]
                m = BLOCKED.search(line)
                if m:
                    if block is None or block[0] != m.groups():
                        block = (m.groups(), t)
                    last = (t, line)
            now = time.monotonic()
            deadline = block[1] + CLIP_BLOCK_S + margin_s if block else first + fill_s
            if now >= deadline:
                if not last:
                    raise AssertionError("no blocked send within %ss of the head; last camera lines: %r"
                                         % (fill_s, [l for _, l in out.lines[-5:]]))
                raise AssertionError("no time-out %.0fs into the block that began %.1fs ago; last seen %.1fs ago: %s"
                                     % (CLIP_BLOCK_S + margin_s, now - block[1], now - last[0], last[1]))
            out.cond.wait(min(deadline - now, 1.0))


def case_stall(env):
    """A receiver that stops reading: after 50 s without progress the clip
    ends with a time-out (end reason 3 in 0x6013)."""
    answers = dict(ANSWERS)
    # The stand-in reads nothing more for as long as the test runs: a reader
    # that came back before the camera's count ran out would let the clip go on.
    answers["/storage/camera/video"] = [{"stall": 3600, "body": {"code": 0}}]
    env.answers(answers)
    no_motion_alarms(env)
    env.start_vc()
    env.start_camera()
    env.level = env.listen(["0x5018"])
    stats = env.listen(["0x6013"])
    telemetry_on(env)
    # The sender's progress lines are of the lowest level.
    env.cli("vorn_care", "set_dbg_level", '{"level":0}')
    env.link_up()
    env.wait_request("/storage/camera/storage")
    env.level.wait(r"^20504 4 01000000$", 10)
    settle(1.5)
    mark = env.out.mark()
    alarm(env, 2)
    env.wait_request("/storage/camera/video", phase="head", timeout=20)
    t = time.monotonic()
    t_out, t_block = wait_upload_timeout(env, mark, fill_s=90, margin_s=30)
    took, blocked = t_out - t, t_out - t_block
    check(took >= CLIP_BLOCK_S, "timed out after %.1fs" % took)
    # Both lines are timed on arrival here: a second of slack for the pipe.
    check(blocked >= CLIP_BLOCK_S - 1, "timed out %.1fs into the block" % blocked)
    # Then the closing chunk gets its own bounded try (6000 writes 1 ms
    # apart) before the clip ends and its statistics go out.
    env.out.wait(r"\[VornCare\]clips upload stop", 6 + 40)
    rec = wait_payload(stats, 0x6013, lambda p: len(p) == 72, 10)
    w = struct.unpack_from("<8I", rec)
    check(w[6] == 3, "end reason %d" % w[6])
    print("stalled receiver: clip timed out %.1fs after the head, %.1fs into the blocked send, end reason %d"
          % (took, blocked, w[6]))


def camera_cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        w = f.read().rsplit(")", 1)[1].split()
    return (int(w[11]) + int(w[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu_s(pid, name):
    """CPU seconds of the camera's threads called `name`."""
    total = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() != name:
                    continue
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                w = f.read().rsplit(")", 1)[1].split()
            total += (int(w[11]) + int(w[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def measure(pid, seconds, size_of, tick=None):
    """The camera's CPU and that of its clip thread (percent of one core),
    and the rate (kbit/s) at which size_of() grows, over `seconds`; tick()
    runs every 3 s meanwhile."""
    c0, v0, b0, t0 = camera_cpu_s(pid), thread_cpu_s(pid, "vorn_care"), size_of(), time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        time.sleep(min(3, end - time.monotonic()))
        if tick and time.monotonic() < end:
            tick()
    c1, v1, b1, t1 = camera_cpu_s(pid), thread_cpu_s(pid, "vorn_care"), size_of(), time.monotonic()
    d = t1 - t0
    return round(100 * (c1 - c0) / d, 1), round(100 * (v1 - v0) / d, 1), round((b1 - b0) * 8 / 1000 / d, 1)


def case_bench(env):
    """Run by hand (bench/vorn_care/clip_bench.sh): the camera's CPU and the
    received rate while one clip uploads, above an idle baseline, beside
    ffmpeg remuxing the same main stream from RTSP into MPEG-TS."""
    window = float(os.environ.get("VC_BENCH_S", "8"))
    # RTSP needs the third account on: viewer01, its password enciphered
    # with this root's own ONVIF key (as the RTSP tests set it up).
    user, password = "viewer01", "Viewer-Pass-2024!"
    ct = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                         os.path.join(env.root, "www/cert/onvif/public_key.pem"), "-pkeyopt",
                         "rsa_padding_mode:pkcs1"], input=password.encode(), capture_output=True, check=True).stdout
    um = os.path.join(env.root, "etc/default/user_management/user_management.json")
    with open(um) as f:
        d = json.load(f)
    d["third_account"].update({"username": user, "ciphertext": urllib.parse.quote(base64.b64encode(ct).decode(),
                                                                                   safe=""), "enabled": "on"})
    with open(um, "w") as f:
        json.dump(d, f, indent=4)
    start(env, ANSWERS)
    env.level.wait(r"^20504 4 01000000$", 10)
    m = env.out.wait(r"orva-monitor: started \S+ as (\d+)", 5)
    pid = int(re.search(r"as (\d+)", m[2]).group(1))
    time.sleep(3)
    idle_cpu, _, _ = measure(pid, window, lambda: 0)
    alarm(env, 2)
    vh = env.wait_request("/storage/camera/video", phase="head", timeout=20)
    size = lambda: os.path.getsize(vh["file"]) if os.path.exists(vh["file"]) else 0  # noqa: E731
    time.sleep(1)
    # Alarms every 3 s keep the clip going past the window.
    clip_cpu, thread_cpu, clip_kbit = measure(pid, window, size, lambda: alarm(env, 2))
    env.wait_request("/storage/camera/video", timeout=60)
    time.sleep(2)
    idle2_cpu, _, _ = measure(pid, window, lambda: 0)
    out = env.p("remux.ts")
    ff = cloud_test.spawn(cloud_test.in_ns(cloud_test.NS_CAM, [
        "ffmpeg", "-nostdin", "-v", "info", "-rtsp_transport", "tcp", "-i", "rtsp://%s:%s@%s:554/stream1" % (user, urllib.parse.quote(password), cloud_test.CAM_IP), "-c", "copy",
        "-f", "mpegts", "-y", out]), stdout=subprocess.DEVNULL, stderr=open(env.p("ffmpeg.log"), "w"))
    time.sleep(3)
    rsize = lambda: os.path.getsize(out) if os.path.exists(out) else 0  # noqa: E731
    rtsp_cpu, _, rtsp_kbit = measure(pid, window, rsize)
    ff.terminate()
    ff.wait(5)
    check(rtsp_kbit > 0, "ffmpeg received nothing: %s" % open(env.p("ffmpeg.log")).read()[-1500:])
    print(json.dumps({"window_s": window, "idle_cpu_percent": idle_cpu, "idle_after_clip_cpu_percent": idle2_cpu,
                      "clip_cpu_percent": clip_cpu, "clip_above_idle": round(clip_cpu - idle_cpu, 1),
                      "clip_thread_cpu_percent": thread_cpu,
                      "clip_received_kbit_s": clip_kbit,
                      "rtsp_remux_cpu_percent": rtsp_cpu, "rtsp_above_idle": round(rtsp_cpu - idle_cpu, 1),
                      "rtsp_received_kbit_s": rtsp_kbit}))


CASES = {n[5:]: f for n, f in globals().items() if n.startswith("case_")}

if __name__ == "__main__":
    env = VcEnv()
    try:
        CASES[sys.argv[1]](env)
        print("PASS")
    except Exception:
        for name in ("camera.log", "vc.log"):
            try:
                with open(env.p(name)) as f:
                    print("--- %s" % name, "".join(f.readlines()[-int(os.environ.get("VC_LOG_LINES", "80")):]), sep="\n", file=sys.stderr)
            except FileNotFoundError:
                pass
        raise
    finally:
        if os.environ.get("VC_KEEP"):      # debugging: keep what the service received
            shutil.rmtree(os.environ["VC_KEEP"], ignore_errors=True)
            shutil.copytree(env.web, os.environ["VC_KEEP"])
            if os.path.exists(env.p("camera.log")):
                shutil.copy(env.p("camera.log"), os.environ["VC_KEEP"])
        env.close()
