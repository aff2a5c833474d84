#!/usr/bin/python3
"""Attacks on the camera's streaming servers and the legitimate client that
must still be served after each. Usage: abuse.py CASE CAM_IP [E2E_ROOT].

Cases:
    ready        the main stream is described (to the device's own address)
    rtsp_slots   24 unauthenticated RTSP connections with OPTIONS keep-alives,
                 then a viewer and ffprobe
    http_slots   24 unauthenticated POST /stream connections, then a preview
                 and the reference client
    nack_flood   50 key-frame NACKs a second for 5 s against a UDP viewer
    answers      CSeq echo, TEARDOWN of another connection's session, the
                 HTTP-streaming 400
    log_flood    1,500 unauthenticated RTSP connects, then the login records

Prints what it measured and checked; exit status 1 on a failed check.
"""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "http_stream"))
sys.path.insert(0, os.path.join(HERE, "..", "webapi_client"))
import hs_client as hc  # noqa: E402

USER = os.environ.get("VIEWER_USER", "viewer01")
PASS = os.environ.get("VIEWER_PASS", "")
RTSP_PORT = 554
HS_PORT = 8800
HS_USER = "admin"
# root's stored credential (the factory default of docs/product-data.md)
HS_CRED = "5C0FFEE1D2E3F40516273849AB5CDE6F708192A3B4C5D6E7F8091A2B3C4D5E6F"
REFERENCE = os.path.join(HERE, "..", "httpstream_client", "httpstream.py")
CLI = os.path.join(os.environ.get("ORVA_BUILD_DIR", ""), "tools", "orva-cli")


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)
    print("ok:", what)


# ------------------------------------------------------------------ RTSP

class Rtsp:
    """One RTSP connection from a chosen source address."""

    def __init__(self, src, cam, auth=False, timeout=5.0):
        self.cam = cam
        self.s = socket.socket()
        self.s.bind((src, 0))
        self.s.settimeout(timeout)
        self.s.connect((cam, RTSP_PORT))
        self.buf = b""
        self.cseq = 0
        self.session = None
        self.frames = 0
        self.auth = ("Authorization: Basic %s\r\n" %
                     base64.b64encode(("%s:%s" % (USER, PASS)).encode()).decode()) if auth else ""

    def url(self, path):
        return "rtsp://%s:%d%s" % (self.cam, RTSP_PORT, path)

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass

    def _fill(self, deadline):
        self.s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            d = self.s.recv(65536)
        except socket.timeout:
            return True
        if not d:
            raise EOFError("closed by the camera")
        self.buf += d
        return True

    def _skip_frames(self):
        while len(self.buf) >= 4 and self.buf[0:1] == b"$":
            n = struct.unpack(">H", self.buf[2:4])[0]
            if len(self.buf) < 4 + n:
                return False
            self.buf = self.buf[4 + n:]
            self.frames += 1
        return True

    def answer(self, timeout=5.0):
        """(status line, {lower-case name: value}, raw text) of the next answer."""
        deadline = time.monotonic() + timeout
        while True:
            if self._skip_frames() and b"\r\n\r\n" in self.buf:
                head, _, rest = self.buf.partition(b"\r\n\r\n")
                text = head.decode("latin-1")
                lines = text.split("\r\n")
                hdr = {}
                for line in lines[1:]:
                    k, _, v = line.partition(":")
                    hdr[k.strip().lower()] = v.strip()
                n = int(hdr.get("content-length", "0"))
                if len(rest) >= n:
                    self.buf = rest[n:]
                    return lines[0], hdr, text + "\r\n\r\n" + rest[:n].decode("latin-1")
            if time.monotonic() > deadline:
                raise TimeoutError("no answer")
            self._fill(deadline)

    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode())

    def call(self, method, url, extra="", cseq=None):
        self.cseq += 1
        req = "%s %s RTSP/1.0\r\nCSeq: %s\r\n" % (method, url, self.cseq if cseq is None else cseq)
        if self.session and method not in ("OPTIONS", "DESCRIBE", "SETUP"):
            req += "Session: %s\r\n" % self.session
        self.send(req + self.auth + extra + "\r\n")
        status, hdr, raw = self.answer()
        if method == "SETUP" and " 200 " in status + " ":
            self.session = hdr.get("session", "").split(";")[0]
        return status, hdr, raw

    def wait_frames(self, n, timeout=5.0):
        """Reads interleaved frames until `n` more have come."""
        want = self.frames + n
        deadline = time.monotonic() + timeout
        while self.frames < want and time.monotonic() < deadline:
            self._fill(deadline)
            self._skip_frames()
        return self.frames >= want

    def is_closed(self, timeout=0.0):
        """True once the camera has closed the connection."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.s.settimeout(max(0.001, deadline - time.monotonic()))
                d = self.s.recv(65536)
                if not d:
                    return True
                self.buf += d
            except socket.timeout:
                if time.monotonic() >= deadline:
                    return False
            except OSError:
                return True


def play_tcp(cam, src, path="/stream1"):
    """A viewer over TCP: DESCRIBE, SETUP, PLAY, first media frame. The
    connection and the milliseconds from connect to the first frame."""
    t0 = time.monotonic()
    c = Rtsp(src, cam, auth=True)
    st, _, raw = c.call("DESCRIBE", c.url(path))
    check(st == "RTSP/1.0 200 OK", "viewer DESCRIBE: %s" % st)
    st, _, _ = c.call("SETUP", c.url(path + "/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
    check(st == "RTSP/1.0 200 OK", "viewer SETUP: %s" % st)
    st, _, _ = c.call("PLAY", c.url(path + "/"))
    check(st == "RTSP/1.0 200 OK", "viewer PLAY: %s" % st)
    got = c.wait_frames(1, 5)
    ms = (time.monotonic() - t0) * 1000
    check(got, "the viewer receives media")
    return c, ms


def ffprobe(cam):
    t0 = time.monotonic()
    url = "rtsp://%s:%s@%s:%d/stream1" % (USER, PASS, cam, RTSP_PORT)
    r = subprocess.run(["timeout", "20", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                        "stream=codec_type,codec_name,width,height", "-of", "compact=p=0", url],
                       capture_output=True, text=True)
    return r.stdout + r.stderr, time.monotonic() - t0


def console_rtsp():
    return subprocess.run([CLI, "call", "rtsp", "show_info"], capture_output=True, text=True).stdout


def case_ready(cam, _root):
    c = Rtsp("127.0.0.1", "127.0.0.1")
    st, _, _ = c.call("DESCRIBE", "rtsp://127.0.0.1:%d/stream1" % RTSP_PORT)
    sys.exit(0 if st == "RTSP/1.0 200 OK" else 1)


def keepalive(conns, stop, period=8.0):
    """OPTIONS on every connection still open, every `period` seconds."""
    while not stop.wait(period):
        for c in conns:
            try:
                c.send("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n")
            except OSError:
                pass


def open_count(conns, wait=0.3):
    time.sleep(wait)
    return sum(0 if c.is_closed() else 1 for c in conns)


def case_rtsp_slots(cam, _root):
    stop = threading.Event()
    # 24 connections from one address, none of them authenticating.
    attack = []
    for _ in range(24):
        c = Rtsp("10.99.0.2", cam)
        try:
            st, _, _ = c.call("OPTIONS", "*")
        except (EOFError, TimeoutError, OSError):
            st = "closed"
        attack.append(c)
    threading.Thread(target=keepalive, args=(attack, stop), daemon=True).start()
    held = open_count(attack)
    print("24 unauthenticated connections from 10.99.0.2 with OPTIONS keep-alives: %d still open" % held)
    check(held <= 4, "one address holds at most 4 unauthenticated slots (%d)" % held)
    viewer, ms = play_tcp(cam, "10.99.0.1")
    print("viewer from 10.99.0.1: connect to first media frame in %.0f ms" % ms)
    check(ms < 1000, "the viewer is served within a second")
    out, secs = ffprobe(cam)
    print("ffprobe (%.1f s): %s" % (secs, out.strip().replace("\n", " / ")))
    check("codec_name=h264|codec_type=video|width=1920|height=1080" in out, "ffprobe plays the main stream")

    # 24 more from six addresses, four each: every slot but the viewer's and
    # the last is taken by clients that never authenticate.
    wave = []
    for i in range(24):
        c = Rtsp("10.99.0.%d" % (10 + i // 4), cam)
        try:
            c.call("OPTIONS", "*")
        except (EOFError, TimeoutError, OSError):
            pass
        wave.append(c)
    attack += wave
    held = open_count(attack)
    print("24 more from 10.99.0.10-15: %d unauthenticated connections open in all" % held)
    check(held <= 22, "the table keeps a slot for a newcomer (%d held)" % held)
    second, ms = play_tcp(cam, "10.99.0.1", "/stream2")
    print("second viewer with the table full of unauthenticated sessions: first frame in %.0f ms" % ms)
    check(ms < 1000, "the second viewer is served within a second")
    check(viewer.wait_frames(5, 3), "the first viewer still plays")
    out, secs = ffprobe(cam)
    print("ffprobe (%.1f s): %s" % (secs, out.strip().replace("\n", " / ")))
    check("codec_name=h264|codec_type=video|width=1920|height=1080" in out, "ffprobe plays again")
    print("still open of the 48 attacking connections: %d" % open_count(attack, 0))
    stop.set()


# ------------------------------------------------------------------ HTTP streaming

def hs_post_unauth(src, cam):
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(5)
    s.connect((cam, HS_PORT))
    s.sendall(("POST /stream HTTP/1.1\r\nContent-Type: multipart/mixed;boundary=%s\r\n\r\n"
               % hc.CLIENT_BOUNDARY).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        d = s.recv(4096)
        if not d:
            break
        data += d
    return s, data.split(b"\r\n", 1)[0].decode("latin-1")


def sock_closed(s, timeout=0.0):
    s.settimeout(max(0.001, timeout))
    try:
        return s.recv(65536) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def case_http_slots(cam, root):
    attack = []
    lines = set()
    for _ in range(24):
        s, line = hs_post_unauth("10.99.0.2", cam)
        attack.append(s)
        lines.add(line)
    print("24 POST /stream without credentials from 10.99.0.2: %s" % sorted(lines))
    check(lines == {"HTTP/1.0 401 Unauthorized"}, "every one is challenged (none lands in the 429 slot)")
    t0 = time.monotonic()
    s = hc.Session(cam, HS_PORT)
    check(s.login(HS_USER, HS_CRED) == 200, "a real client logs in")
    seq = s.request("get", {"preview": {"channels": [0], "resolutions": ["HD"], "audio": ["default"]}})
    r = s.read_json(10, want=lambda m: m.get("type") == "response")
    check(r["seq"] == seq and r["params"]["error_code"] == 0, "its preview is accepted: %s" % r["params"])
    part = None
    while part is None or part.content_type != "video/mp2t":
        part = s.read_part(5)
    ms = (time.monotonic() - t0) * 1000
    print("preview from 10.99.0.1: connect to first media part in %.0f ms" % ms)
    check(ms < 1000, "the preview is served within a second")
    closed = sum(1 for a in attack if sock_closed(a, 0.05))
    print("attacking connections closed to make room: %d of 24" % closed)
    out = os.path.join(root, "ref.ts")
    t0 = time.monotonic()
    r = subprocess.run(["/usr/bin/python3", REFERENCE, "--host", cam, "--port", str(HS_PORT), "--quiet",
                        "preview", "main", "--seconds", "2", "--out", out], capture_output=True, text=True)
    check(r.returncode == 0, "the reference client previews: rc %d %s" % (r.returncode, r.stderr[-300:]))
    summary = json.loads(r.stdout.strip().splitlines()[-1])
    print("reference client (%.1f s): %d parts, first video frame key %s, %d continuity errors" %
          (time.monotonic() - t0, summary["parts"], summary["first_video_frame_is_key"], summary["cc_errors"]))
    check(summary["parts"] > 5 and summary["first_video_frame_is_key"], "the reference client got the stream")
    s.close()


# ------------------------------------------------------------------ NACK

class UdpViewer:
    """A viewer over UDP that records every RTP datagram it gets."""

    def __init__(self, cam, src):
        self.cam = cam
        for port in range(41000, 60000, 2):
            try:
                self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.rtp.bind((src, port))
                self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.rtcp.bind((src, port + 1))
                self.port = port
                break
            except OSError:
                self.rtp.close()
        self.rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.packets = []     # (monotonic time, seq, bytes, timestamp, key)
        self.stop = threading.Event()
        self.c = Rtsp(src, cam, auth=True)
        st, _, _ = self.c.call("DESCRIBE", self.c.url("/stream1"))
        check(st == "RTSP/1.0 200 OK", "UDP viewer DESCRIBE")
        st, hdr, _ = self.c.call("SETUP", self.c.url("/stream1/track1"),
                                 "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (self.port, self.port + 1))
        check(st == "RTSP/1.0 200 OK", "UDP viewer SETUP")
        m = re.search(r"server_port=(\d+)-(\d+)", hdr.get("transport", ""))
        self.server_rtcp = int(m.group(2))
        threading.Thread(target=self._recv, daemon=True).start()
        st, _, _ = self.c.call("PLAY", self.c.url("/stream1/"))
        check(st == "RTSP/1.0 200 OK", "UDP viewer PLAY")

    def _recv(self):
        self.rtp.settimeout(0.2)
        while not self.stop.is_set():
            try:
                d = self.rtp.recv(2048)
            except socket.timeout:
                continue
            if len(d) < 14:
                continue
            seq, ts = struct.unpack(">HI", d[2:8])
            nal = d[12] & 0x1F
            if nal == 28:
                nal = d[13] & 0x1F
            self.packets.append((time.monotonic(), seq, len(d), ts, nal in (5, 7, 8)))

    def nack(self, entries=17):
        last = self.packets[-1][1] if self.packets else 0
        fci = b"".join(struct.pack(">HH", (last - 30 - i) & 0xFFFF, 0) for i in range(entries))
        pkt = struct.pack(">BBHII", 0x81, 205, 2 + entries, 0x1234, 0) + fci
        self.rtcp.sendto(pkt, (self.cam, self.server_rtcp))
        return len(pkt)


def key_frames(packets):
    """Bytes of each key unit (all packets of a timestamp with a key NAL),
    each packet counted once."""
    by_ts, keyed, seqs = {}, set(), set()
    for _, seq, n, ts, key in packets:
        if seq in seqs:
            continue
        seqs.add(seq)
        by_ts[ts] = by_ts.get(ts, 0) + n
        if key:
            keyed.add(ts)
    return [by_ts[t] for t in keyed]


def case_nack_flood(cam, _root):
    v = UdpViewer(cam, "10.99.0.1")
    time.sleep(6.0)
    t1 = time.monotonic()
    base = [p for p in v.packets if p[0] >= t1 - 5.0]
    base_bytes = sum(p[2] for p in base)
    seen = {p[1] for p in v.packets}
    sent = 0
    n = 0
    end = t1 + 5.0
    while time.monotonic() < end:
        sent += v.nack()
        n += 1
        time.sleep(max(0.0, t1 + n * 0.02 - time.monotonic()))
    time.sleep(0.5)
    v.stop.set()
    attack = [p for p in v.packets if p[0] >= t1]
    dup = []
    for p in attack:
        if p[1] in seen:
            dup.append(p)
        seen.add(p[1])
    dup_bytes = sum(p[2] for p in dup)
    attack_bytes = sum(p[2] for p in attack) - dup_bytes
    keys = key_frames(v.packets)
    biggest = max(keys) if keys else 0
    # Rounds of packets sent again: each pass over a key frame goes up in
    # sequence numbers, so a number at or below the one before, or a pause
    # of 200 ms, starts a round.
    bursts = 0
    last = None
    for p in dup:
        step = (p[1] - last[1]) & 0xFFFF if last else 0
        if last is None or step == 0 or step > 0x8000 or p[0] - last[0] > 0.2:
            bursts += 1
        last = p
    info = console_rtsp()
    stats = re.search(r"resent: key_frames (\d+) refused (\d+) packets (\d+) bytes (\d+)", info)
    print("baseline 5 s: %d bytes; with %d NACKs of 17 entries (%d bytes in): %d new bytes and %d bytes sent "
          "again in %d rounds" % (base_bytes, n, sent, attack_bytes, dup_bytes, bursts))
    print("largest key frame seen: %d bytes (%d key frames); sent again per byte of NACK: %.1f" %
          (biggest, len(keys), dup_bytes / max(1, sent)))
    print("without the rule each NACK would have brought one key frame: about %d bytes" % (n * biggest))
    print("camera statistics: %s" % (stats.group(0) if stats else info))
    check(n >= 240, "%d NACKs sent in 5 s" % n)
    check(biggest > 0, "key frames were seen")
    check(bursts <= 6, "at most one key frame a second was sent again (%d rounds)" % bursts)
    check(dup_bytes <= 6 * biggest, "bytes sent again (%d) within one key frame a second (%d)" %
          (dup_bytes, 6 * biggest))
    check(stats and 1 <= int(stats.group(1)) <= 6 and int(stats.group(2)) >= n - 6,
          "the session counts the key frames it sent again and the NACKs it refused")
    v.c.close()


# ------------------------------------------------------------------ answers

def case_answers(cam, _root):
    c = Rtsp("10.99.0.1", cam, auth=True)
    st, hdr, raw = c.call("OPTIONS", "*", cseq="-5")
    print("CSeq -5:", raw.split("\r\n")[:2])
    check(st == "RTSP/1.0 200 OK" and hdr.get("cseq") == "-5", "a CSeq of -5 is echoed as sent")
    st, hdr, raw = c.call("OPTIONS", "*", cseq="9" * 400)
    print("CSeq of 400 digits:", raw.split("\r\n")[:2])
    check(st == "RTSP/1.0 400 Bad Request" and "cseq" not in hdr,
          "a CSeq of 400 digits is refused and not echoed")
    st, hdr, _ = c.call("OPTIONS", "*", cseq="17")
    check(st == "RTSP/1.0 200 OK" and hdr.get("cseq") == "17", "the connection goes on")

    a, _ = play_tcp(cam, "10.99.0.1")
    b = Rtsp("10.99.0.3", cam, auth=True)
    st, hdr, raw = b.call("TEARDOWN", b.url("/stream1/"), "Session: %s\r\n" % a.session)
    print("TEARDOWN of another connection's session:", raw.split("\r\n")[0])
    check(st == "RTSP/1.0 454 Session Not Found", "answered 454")
    check(a.wait_frames(20, 3), "the named session still plays")
    st, _, _ = b.call("OPTIONS", "*")
    check(st == "RTSP/1.0 200 OK", "the asking connection stays")
    st, _, _ = a.call("TEARDOWN", a.url("/stream1/"))
    check(st == "RTSP/1.0 200 OK" and a.is_closed(2), "its own TEARDOWN ends it")

    s = hc.Session(cam, HS_PORT)
    check(s.login(HS_USER, HS_CRED) == 200, "HTTP-streaming login")
    s.send_raw(b"--not-the-boundary--\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}\r\n")
    st = s.read_status()
    print("HTTP-streaming 400 headers:", sorted(s.headers))
    check(st == 400 and "cseq" not in s.headers and "date" in s.headers, "the 400 carries Date and no CSeq")
    t0 = time.monotonic()
    seq = s.request("get", {"preview": {"channels": [0], "resolutions": ["VGA"], "audio": ["default"]}})
    r = s.read_json(10, want=lambda m: m.get("type") == "response")
    check(r["seq"] == seq and r["params"]["error_code"] == 0, "the session previews after it")
    part = None
    while part is None or part.content_type != "video/mp2t":
        part = s.read_part(5)
    check(time.monotonic() - t0 < 1.0, "first media part in %.0f ms" % ((time.monotonic() - t0) * 1000))
    s.close()


# ------------------------------------------------------------------ log

def case_log_flood(cam, _root):
    import client  # the web API client
    user, passwd = client.default_credentials()
    web = client.Client("127.0.0.1", 80, username=user, password=passwd)
    web.login()
    t0 = time.monotonic()
    for _ in range(1500):
        s = socket.socket()
        s.bind(("10.99.0.2", 0))
        s.settimeout(5)
        s.connect((cam, RTSP_PORT))
        s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            d = s.recv(4096)
            if not d:
                break
            data += d
        s.close()
    secs = time.monotonic() - t0
    print("1500 unauthenticated OPTIONS connects from 10.99.0.2 in %.1f s" % secs)
    t0 = time.monotonic()
    web = client.Client("127.0.0.1", 80, username=user, password=passwd)
    web.login()
    ms = (time.monotonic() - t0) * 1000
    check(ms < 1000, "a web login after the flood takes %.0f ms" % ms)
    r = web.multiple([{"method": "do", "params": {"system": {"download_logs": {"type": "all"}}}}])[0]
    check(r["error_code"] == 0, "download_logs: %r" % r)
    text = subprocess.run(["curl", "-s", "--max-time", "10",
                           "http://127.0.0.1/admin/system/downloads_logs?stok=" + web.token],
                          capture_output=True).stdout.decode("latin-1")
    lines = [x for x in text.split("\r\n") if x]
    logins = [x for x in lines if "[HTTPD]127.0.0.1 login" in x]
    rtsp = [x for x in lines if "10.99.0.2" in x and "[RTSP]" in x]
    left = [x for x in lines if "connects of 10.99.0.2 were left out" in x]
    print("log records: %d in all, %d RTSP records naming 10.99.0.2, %d login records" %
          (len(lines), len(rtsp), len(logins)))
    for x in left:
        print("  " + x)
    check(len(logins) >= 2, "the login from before the flood is still in the log")
    allowed = 2 * (10 + int(secs / 6) + 1)
    check(len(rtsp) <= allowed, "the flood left %d records of its address (at most %d)" % (len(rtsp), allowed))


CASES = {
    "ready": case_ready,
    "rtsp_slots": case_rtsp_slots,
    "http_slots": case_http_slots,
    "nack_flood": case_nack_flood,
    "answers": case_answers,
    "log_flood": case_log_flood,
}

if __name__ == "__main__":
    CASES[sys.argv[1]](sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")
