#!/usr/bin/python3
"""Relay connections of the real camera, against stand-ins on loopback in the
test's own network namespace:

  relay node and its balancer  TLS on 127.0.0.1:4433 ("localhost", test CA):
                               "GET /status" probes get the AWSELB cookie,
                               "POST <relay URL>" gets 200 with a boundary and
                               the connection then carries an HTTP streaming
                               session, this script being its client
  cloud service                TLS on 127.0.0.1:443: the unreachable-relay
                               report

The camera is started here under orva-monitor with a root the shell script
laid out (relay server localhost:4433, CA, hosts file, the local HTTPS API
moved off 443). Cases:

  stream   the start-up probe, a refused other-version request, a relay
           request through the local API, the cookie check, the exact POST,
           then a preview over the relay connection: media parts with
           "X-If-Encrypt: 0" that ffprobe decodes; the end of the session
           frees the relay session
  report   a relay that refuses the POST is reported to the cloud
  default  the product's own defaults: no relay server, nothing contacted
"""
import json
import os
import queue
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
SRC = os.environ["ORVA_SOURCE_DIR"]
BUILD = os.environ["ORVA_BUILD_DIR"]
ROOT = os.environ["ORVA_ROOT"]
WORK = os.environ["E2E_WORK"]
CERTS = os.environ["E2E_CERTS"]
sys.path.insert(0, os.path.join(SRC, "tests/e2e/webapi_client"))
sys.path.insert(0, os.path.join(SRC, "tests/e2e/httpstream_client"))
import client  # noqa: E402
import httpstream as hs  # noqa: E402

RELAY_PORT = 4433
COOKIE = "AWSELB=E2E0C00C1E"
DEV_ID = "4F52564100000000000000000000000000000001"   # the root's default
USER_AGENT = "Device=C100 1.0/1.3"                    # "/device_info/info" defaults
TOKEN = "relay-token-e2e"
URL = "/relay/v1/e2e?HD"

PROBE = ("GET /status HTTP/1.1\r\nUser-Agent: knock-knock\r\nHost: localhost\r\n"
         "Content-Length: 0\r\nConnection: close\r\n\r\n")


def probe_with(cookie):
    return ("GET /status HTTP/1.1\r\nUser-Agent: knock-knock\r\nHost: localhost\r\n"
            "Content-Length: 0\r\nCookie: %s\r\nConnection: close\r\n\r\n" % cookie)


def expected_post(url, cookie):
    return ("POST %s HTTP/1.1\r\nUser-Agent: %s\r\nHost: localhost:%d\r\n"
            "Content-Length: 9223372036854775807\r\n"
            "Content-Type: multipart/mixed;boundary=--device-stream-boundary--\r\n"
            "X-token: %s\r\nCookie: %s\r\nX-Device-Module-Spec: client-info\r\n\r\n"
            % (url, USER_AGENT, RELAY_PORT, TOKEN, cookie))


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


# ---- stand-ins ------------------------------------------------------------

class Events:
    def __init__(self):
        self.lock = threading.Condition()
        self.items = []

    def add(self, kind, text):
        with self.lock:
            self.items.append((kind, text))
            self.lock.notify_all()

    def wait(self, pred, timeout=10.0):
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                for it in self.items:
                    if pred(it):
                        return it
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def of(self, kind):
        with self.lock:
            return [t for k, t in self.items if k == kind]


def read_header(conn, timeout=10.0):
    conn.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = conn.recv(4096)
        except (socket.timeout, OSError, ssl.SSLError):
            return None, b""
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return (head + b"\r\n\r\n").decode("latin-1"), rest


class TlsServer:
    def __init__(self, port, handler):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(os.path.join(CERTS, "server.crt"), os.path.join(CERTS, "server.key"))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.handler = handler
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                raw, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._one, args=(raw,), daemon=True).start()

    def _one(self, raw):
        try:
            raw.settimeout(10)
            conn = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            log("stand-in: handshake failed: %s" % e)
            raw.close()
            return
        self.handler(conn)

    def close(self):
        self.stop = True
        self.sock.close()


class RelayNode:
    """The relay node behind its balancer on RELAY_PORT."""

    def __init__(self, events):
        self.events = events
        self.streams = queue.Queue()
        self.server = TlsServer(RELAY_PORT, self.handle)

    def handle(self, conn):
        head, rest = read_header(conn)
        if head is None:
            conn.close()
            return
        if head.startswith("GET /status"):
            self.events.add("probe", head)
            conn.sendall(("HTTP/1.1 200 OK\r\nSet-Cookie: %s; PATH=/; MAX-AGE=900\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n" % COOKIE).encode())
            conn.close()
            return
        self.events.add("post", head)
        if "refuse" in head.split("\r\n", 1)[0]:
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed;boundary=%s\r\n\r\n"
                      % hs.CLIENT_BOUNDARY).encode())
        self.streams.put((conn, rest))


class Cloud:
    def __init__(self, events):
        self.events = events
        self.server = TlsServer(443, self.handle)

    def handle(self, conn):
        head, rest = read_header(conn)
        if head is None:
            conn.close()
            return
        want = 0
        for line in head.split("\r\n"):
            if line.lower().startswith("content-length:"):
                want = int(line.split(":", 1)[1])
        body = rest
        conn.settimeout(5)
        while len(body) < want:
            chunk = conn.recv(4096)
            if not chunk:
                break
            body += chunk
        self.events.add("report", head + body.decode("latin-1"))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        conn.close()


# ---- the camera -------------------------------------------------------------

class Camera:
    def __init__(self):
        self.log_path = os.path.join(WORK, "monitor.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([os.path.join(BUILD, "tools/orva-monitor"), "--",
                                      os.path.join(BUILD, "core/orva")],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.wait_log("STATE ORVA_START_DONE", 30)
        # The network module's first link evaluation publishes the WAN
        # address; a streaming server whose own address differs closes its
        # sessions, so the relay sessions start after it.
        try:
            self.wait_log("[NIFC]inet link up over", 5)
        except Fail:
            pass
        end = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", 80), 1).close()
                break
            except OSError:
                if time.monotonic() > end:
                    raise Fail("no HTTP API listener")
                time.sleep(0.05)
        self.api = client.Client("127.0.0.1", 80)
        self.api.login()

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_log(self, part, timeout):
        end = time.monotonic() + timeout
        while part not in self.text():
            if self.proc.poll() is not None or time.monotonic() > end:
                raise Fail("timed out waiting for %r in the camera log" % part)
            time.sleep(0.05)

    def do(self, action, params):
        r = self.api.multiple([{"method": "do", "relay": {action: params}}])[0]
        res = r.get("result") or {}
        return r["error_code"], res.get("result") or {}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def request(url=URL, **over):
    p = {"version": "1.3", "token": TOKEN, "stream_type": 0, "protocol": 0,
         "relay_server": "localhost", "relays_port": RELAY_PORT, "relay_req_url": url,
         "local_req_url": "/stream/1"}
    p.update(over)
    return p


def cloud_notice(service_url, device_token):
    buf = bytearray(1044)
    struct.pack_into("<I", buf, 0, 5)
    tok = b"svc-token-e2e"
    buf[4:4 + len(tok)] = tok
    buf[272:272 + len(device_token)] = device_token.encode()
    buf[529:529 + len(service_url)] = service_url.encode()
    subprocess.run([os.path.join(BUILD, "tools/orva-msg"), "send", "0x5009", buf.hex()], check=True,
                   stdout=subprocess.DEVNULL)


def ffprobe_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=codec_name,nb_read_frames", "-of", "json", path],
                         capture_output=True, text=True)
    check(out.returncode == 0, "ffprobe failed: %s" % out.stderr)
    streams = json.loads(out.stdout).get("streams") or []
    check(streams, "ffprobe found no video stream")
    return streams[0].get("codec_name"), int(streams[0].get("nb_read_frames") or 0)


# ---- cases --------------------------------------------------------------------

def case_stream(cam, node, events, http_server):
    # The start-up probe of the balancer.
    check(events.wait(lambda e: e == ("probe", PROBE)), "no start-up probe %r: %r" % (PROBE, events.of("probe")))

    # Another protocol version is refused and connects nothing.
    code, _ = cam.do("request_relay", request(url="/relay/v1/other", version="1.4"))
    check(code == -52205, "version 1.4 answered %r" % code)
    code, _ = cam.do("request_relay", {"token": TOKEN})
    check(code == -52203, "no version answered %r" % code)

    code, res = cam.do("request_relay", request(need_cookie=True))
    check(code == 0, "request_relay: %r %r" % (code, res))
    sid = res.get("sid", "")
    check(len(sid) == 64 and sid.isalnum(), "sid %r" % sid)

    # A session that came before the cookie waits for it; asking whether it
    # is prepared lets it connect once the cookie is there.
    end = time.monotonic() + 10
    post = None
    while post is None and time.monotonic() < end:
        post = events.wait(lambda e: e[0] == "post", 0.5)
        if post is None:
            cam.do("is_relay_prepared", {"sid": sid})
    check(post is not None, "no POST reached the relay")
    check(post[1] == expected_post(URL, COOKIE), "POST differs:\n%r\n%r" % (post[1], expected_post(URL, COOKIE)))
    check(events.wait(lambda e: e == ("probe", probe_with(COOKIE))), "no cookie check: %r" % events.of("probe"))
    check(not [t for t in events.of("post") if "/relay/v1/other" in t], "the refused request connected")
    conn, rest = node.streams.get(timeout=10)

    if not http_server:
        log("NOTE: no HTTP streaming server in this build: the streaming step is left out")
        conn.close()
        return

    # The relay connection is now an HTTP streaming session: this side is its
    # client (the relay node already answered the device's POST).
    c = hs.StreamClient("127.0.0.1", RELAY_PORT, tls=True, log=log, strict=False)
    c.sock = conn
    if rest:
        c._queue.extend(c.parser.feed(rest))
    ts_path = os.path.join(WORK, "relay.ts")
    media = []
    with open(ts_path, "wb") as out:
        sink = hs.MediaSink(out=out)

        def on_media(part):
            media.append(part.get("X-If-Encrypt"))
            sink.media(part)

        c.on_media = on_media
        c.queue_media = False
        c.wait_response(c.get_preview("HD"), timeout=15)
        end = time.monotonic() + 20
        while time.monotonic() < end and (len(media) < 40 or sink.ts_bytes < 50000):
            c.pump(1)
    check(media, "no media parts came over the relay")
    check(all(e == "0" for e in media), "media parts with X-If-Encrypt %r" % sorted(set(media)))
    codec, frames = ffprobe_frames(ts_path)
    log("relay stream: %d media parts, %d TS bytes, %s, %d frames" % (len(media), sink.ts_bytes, codec, frames))
    check(codec in ("h264", "hevc") and frames > 0, "ffprobe: %s %d frames" % (codec, frames))

    code, res = cam.do("is_relay_prepared", {"sid": sid})
    check(code == 0 and res.get("is_prepared") == 1, "is_relay_prepared: %r %r" % (code, res))
    check(res.get("elb_cookie") == COOKIE and res.get("is_encrypted") == 0, "result %r" % res)

    # The end of the HTTP session ends the relay session.
    conn.close()
    if os.environ.get("E2E_RELAY_ENDS") != "1":
        log("NOTE: the HTTP streaming server has no relay hook yet: the end of the relay session is not checked")
        return
    end = time.monotonic() + 30
    while True:
        code, res = cam.do("is_relay_prepared", {"sid": sid})
        if code == -52202:
            break
        check(time.monotonic() < end, "relay session still there after its HTTP session ended: %r" % code)
        time.sleep(0.2)


def case_report(cam, node, events):
    events.wait(lambda e: e == ("probe", PROBE))
    cloud_notice("https://localhost", "e2e-device-token")
    time.sleep(0.3)   # the notice is handled on the camera's loop
    code, res = cam.do("request_relay", request(url="/relay/v1/refuse", need_cookie=False))
    check(code == 0, "request_relay: %r" % code)
    sid = res.get("sid", "")
    rep = events.wait(lambda e: e[0] == "report", 15)
    check(rep is not None, "no report reached the cloud")
    body = '{"relayPublicIp": "127.0.0.1"}'
    want = ("POST /v1/relay/candidate?deviceId=%s HTTP/1.1\r\nUser-Agent: %s\r\nHost: localhost\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\nAuthorization: e2e-device-token\r\n\r\n%s"
            % (DEV_ID, USER_AGENT, len(body), body))
    check(rep[1] == want, "report differs:\n%r\n%r" % (rep[1], want))
    code, _ = cam.do("is_relay_prepared", {"sid": sid})
    check(code == -52202, "refused relay kept its session: %r" % code)


def case_default(cam):
    time.sleep(1.0)
    text = cam.text()
    check("[RELAY]init conn_req fail" in text, "the relay module asked a server at start")
    check("elb cookie requesting" not in text, "a cookie probe was sent")


def main():
    which = sys.argv[1]
    http_server = os.environ.get("E2E_HTTP_SERVER") == "1"
    events = Events()
    node = cloud = cam = None
    try:
        if which != "default":
            node = RelayNode(events)
            cloud = Cloud(events)
        cam = Camera()
        if which == "stream":
            case_stream(cam, node, events, http_server)
        elif which == "report":
            case_report(cam, node, events)
        else:
            case_default(cam)
        log("PASS %s" % which)
        return 0
    except (Fail, client.ClientError, hs.ClientError, queue.Empty) as e:
        log("FAIL: %s" % e)
        if cam:
            log("--- camera log (tail)")
            log("\n".join(cam.text().splitlines()[-60:]))
        return 1
    finally:
        if cam:
            cam.stop()
        for s in (node, cloud):
            if s:
                s.server.close()


if __name__ == "__main__":
    sys.exit(main())
