"""Cases of the camera (10.77.0.2) against its LAN: each sends its attack
from client addresses of its own, prints what the camera did, and then
shows a legitimate client served within a second.

  drive.py CASE E2E_ROOT CAMERA_PID     (run in the LAN namespace)
"""
import base64
import http.client
import json
import os
import re
import secrets
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("webapi_client", "zdp", "onvif"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))
import client  # noqa: E402
import raw_http  # noqa: E402
import envelope  # noqa: E402
import zdp  # noqa: E402
from lxml import etree  # noqa: E402
from zeep.wsse.username import UsernameToken  # noqa: E402

CAM = "10.77.0.2"
VIEWER = (os.environ.get("VIEWER_USER", "viewer01"), os.environ.get("VIEWER_PASS", ""))
CLK = os.sysconf("SC_CLK_TCK")


fail = raw_http.fail
check = raw_http.check
say = raw_http.say
within_a_second = raw_http.within_a_second


class From(client.Client):
    """The reference client (what the phone application sends), from a
    source address of its own."""

    def __init__(self, src, **kw):
        self.src = src
        super().__init__(CAM, kw.pop("port", 443 if kw.get("https") else 80), **kw)

    def _connection(self):
        if self.https:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection(self.host, self.port, timeout=self.timeout, context=ctx,
                                               source_address=(self.src, 0))
        return http.client.HTTPConnection(self.host, self.port, timeout=self.timeout,
                                          source_address=(self.src, 0))


def connect(src, port, tls=False):
    return raw_http.connect(CAM, src, port, tls)


def exchange(src, data, port=80, tls=False):
    return raw_http.exchange(CAM, src, data, port, tls)


status_of = raw_http.status_of
body_of = raw_http.body_of


def first_line(answer):
    return answer.split(b"\r\n", 1)[0].decode("latin-1")



def request_text(method, path, host, body=b"", ctype=None, extra=""):
    head = "%s %s HTTP/1.1\r\n" % (method, path)
    if host is not None:
        head += "Host: %s\r\n" % host
    if ctype:
        head += "Content-Type: %s\r\n" % ctype
    head += extra
    head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    return head.encode() + body


def soap(body_xml, token=True):
    env = envelope.envelope(body_xml)
    if token:
        UsernameToken(VIEWER[0], VIEWER[1], use_digest=True, nonce=os.urandom(12).hex(),
                      created=None).apply(env, {})
    return etree.tostring(env)


DEVICE_INFO = "<d:GetDeviceInformation/>"
DATE_TIME = "<d:GetSystemDateAndTime/>"


def onvif_post(src, body, host, port=2020):
    return exchange(src, request_text("POST", "/onvif/device_service", host, body,
                                      "application/soap+xml; charset=utf-8"), port)


def thread_cpu(pid, name):
    """CPU seconds of the camera's thread called `name`, and of the whole
    process."""
    total = None
    for tid in os.listdir("/proc/%s/task" % pid):
        with open("/proc/%s/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() != name:
                continue
        with open("/proc/%s/task/%s/stat" % (pid, tid)) as f:
            st = f.read().rsplit(")", 1)[1].split()
        total = (int(st[11]) + int(st[12])) / CLK
    with open("/proc/%s/stat" % pid) as f:
        st = f.read().rsplit(")", 1)[1].split()
    check(total is not None, "no thread %s in the camera" % name)
    return total, (int(st[11]) + int(st[12])) / CLK


def log_text(root, c):
    """The persistent log as the download gives it, through client `c`."""
    r = c.multiple([{"method": "do", "params": {"system": {"download_logs": {"type": "all"}}}}])[0]
    check(r["error_code"] == 0, "download_logs: %r" % r)
    got = c.get("/admin/system/downloads_logs?stok=" + c.token)
    check(got.status == 200, "log download: %d" % got.status)
    return [x for x in got.body.decode("latin-1").split("\r\n") if x]


# ---- 1. DNS rebinding

def case_rebinding(root, cam):
    user, passwd = client.default_credentials()
    victim = From("10.77.0.10")
    victim.login()
    alias_before = victim.request({"method": "get", "system": {"name": ["sys"]}})["system"]["sys"]["dev_alias"]
    evil = "evil.example"
    # What the page's fetch() sends once its name points at the camera: the
    # page's own name in Host and Origin, a "simple" text/plain body.
    def page_request(path, body, host=evil, port=80):
        return request_text("POST", path, host + ("" if port in (80, 443) else ":%d" % port), body.encode(),
                            "text/plain;charset=UTF-8",
                            "Origin: http://%s\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0\r\n"
                            "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n" % host)
    login = json.dumps({"method": "login", "params": {"username": user, "encrypt_type": "3",
                                                       "cnonce": client.new_cnonce()}})
    change = json.dumps({"method": "multipleRequest", "params": {"requests": [
        {"method": "changeAdminPassword", "params": {"user_management": {"change_admin_password": {
            "secname": "root", "passwd": client.h("pwned"), "encrypt_type": "1", "old_passwd": passwd,
            "ciphertext": "C" * 128}}}}]}})
    setreq = json.dumps({"method": "set", "system": {"sys": {"dev_alias": "pwned"}}})
    attacks = [
        ("login step on 80", "10.77.0.20", page_request("/", login), 80, False),
        ("login step on 443", "10.77.0.20", page_request("/", login, port=443), 443, True),
        ("password change with the victim's token", "10.77.0.10", page_request(victim.token_path(), change), 80, False),
        ("set with the victim's token", "10.77.0.10", page_request(victim.token_path(), setreq), 80, False),
        ("ONVIF path on 80", "10.77.0.20",
         request_text("POST", "/onvif/device_service", evil, soap(DEVICE_INFO), "application/soap+xml",
                      "Origin: http://%s\r\n" % evil), 80, False),
        ("ONVIF on 2020", "10.77.0.20",
         request_text("POST", "/onvif/device_service", evil + ":2020", soap(DEVICE_INFO), "application/soap+xml",
                      "Origin: http://%s:2020\r\n" % evil), 2020, False),
        ("page GET on 80", "10.77.0.20", request_text("GET", "/", evil + ":80"), 80, False),
    ]
    for what, src, data, port, tls in attacks:
        a = exchange(src, data, port, tls)
        say("attack: Host %s, %s -> %s, body %r" % (evil, what, first_line(a), body_of(a)[:60]))
        check(status_of(a) == 403 and body_of(a) == b"", "%s: %r" % (what, a[:300]))
    # Nothing changed: the alias, root's password (the factory credential
    # still logs in), and no failure was counted for the page's address.
    after = within_a_second("get of dev_alias", lambda: victim.request(
        {"method": "get", "system": {"name": ["sys"]}})["system"]["sys"]["dev_alias"])
    check(after == alias_before, "dev_alias changed: %r" % after)
    ch = From("10.77.0.20").login_challenge()
    check(ch["time"] == ch["max_time"], "the page's requests were counted: %r" % ch)
    within_a_second("login with the factory credential", From("10.77.0.11").login)
    say("nothing changed: dev_alias %r, root's password the factory one, no failure counted" % after)
    # The camera's own addresses and names are served.
    for host in ("10.77.0.2", "10.99.0.1", "[::1]", "10.77.0.2:80", "localhost"):
        a = exchange("10.77.0.21", request_text("POST", "/", host, login.encode(), "application/json"))
        j = json.loads(body_of(a))
        say("Host %s: %s, error_code %d" % (host, first_line(a), j["error_code"]))
        check(status_of(a) == 200 and j["error_code"] == client.E_CHALLENGE, "Host %s: %r" % (host, a[:300]))
    a = exchange("10.77.0.21", request_text("GET", "/", "[::1]:443"), 443, True)
    check(status_of(a) == 200, "Host [::1] on 443: %r" % a[:200])
    for host in ("10.77.0.2:2020", "hostname:2020", "[::1]:2020"):
        a = within_a_second("ONVIF GetDeviceInformation, Host %s" % host,
                            lambda: onvif_post("10.77.0.22", soap(DEVICE_INFO), host))
        check(status_of(a) == 200 and b"GetDeviceInformationResponse" in a, "Host %s: %r" % (host, a[:300]))
    a = exchange("10.77.0.22", b"GET / HTTP/1.0\r\n\r\n")
    check(status_of(a) == 200, "HTTP/1.0 without Host: %r" % a[:200])
    say("HTTP/1.0 without Host: %s" % first_line(a))
    # The phone application's own requests, over HTTP and HTTPS.
    within_a_second("encrypted batch", lambda: victim.request({"method": "get", "system": {"name": ["sys"]}}))
    tls = From("10.77.0.12", https=True)
    within_a_second("login over HTTPS", tls.login)
    within_a_second("encrypted batch over HTTPS", lambda: tls.request({"method": "get", "system": {"name": ["sys"]}}))


# ---- 2. Slow bodies

def case_slow_bodies(root, cam):
    head = request_text("POST", "/onvif/device_service", CAM + ":2020", b"", "application/soap+xml")
    head = head.replace(b"Content-Length: 0", b"Content-Length: 60000")
    socks, opened = [], []
    for _ in range(20):
        s = connect("10.77.0.30", 2020)
        s.sendall(head + b"<")
        socks.append(s)
        opened.append(time.monotonic())
    time.sleep(0.3)
    say("attack: 20 connections from 10.77.0.30 to 2020, each a whole head with Content-Length: 60000 "
        "and one body byte (the next would follow in 15 s)")
    within_a_second("two-step login on 80", From("10.77.0.10").login)
    a = within_a_second("ONVIF GetDeviceInformation on 2020",
                        lambda: onvif_post("10.77.0.11", soap(DEVICE_INFO), CAM + ":2020"))
    check(status_of(a) == 200 and b"GetDeviceInformationResponse" in a, "GetDeviceInformation: %r" % a[:300])
    within_a_second("login over HTTPS", From("10.77.0.12", https=True).login)
    # Every request has 10 s from its accept, head and body.
    closed = {}
    deadline = time.monotonic() + 14
    for s in socks:
        s.setblocking(False)
    while len(closed) < len(socks) and time.monotonic() < deadline:
        for i, s in enumerate(socks):
            if i in closed:
                continue
            try:
                if s.recv(1) == b"":
                    closed[i] = time.monotonic() - opened[i]
            except BlockingIOError:
                pass
            except OSError:
                closed[i] = time.monotonic() - opened[i]
        time.sleep(0.1)
    taken = sorted(i for i, t in closed.items() if t < 5)
    late = [t for i, t in closed.items() if t >= 5]
    say("attack connections: %d taken over by the clients, %d closed %.1f..%.1f s after their accept"
        % (len(taken), len(late), min(late) if late else 0, max(late) if late else 0))
    check(len(closed) == len(socks), "%d slow bodies still open after 14 s" % (len(socks) - len(closed)))
    check(taken, "no slow body gave its slot to a client")
    check(all(9.0 <= t <= 12.0 for t in late), "request deadline: %r" % late)
    for s in socks:
        s.close()


# ---- 3. Costly discovery keys

def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der(tag, body):
    return bytes([tag]) + der_len(len(body)) + body


def der_int(v):
    b = v.to_bytes(v.bit_length() // 8 + 1, "big")
    return der(0x02, b)


def public_key_pem(n, e):
    rsa = der(0x30, der_int(n) + der_int(e))
    alg = der(0x30, der(0x06, bytes.fromhex("2a864886f70d010101")) + der(0x05, b""))
    spki = der(0x30, alg + der(0x03, b"\0" + rsa))
    b64 = base64.b64encode(spki).decode()
    return "-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n" % "\n".join(
        b64[i:i + 64] for i in range(0, len(b64), 64))


def discovery_datagram(pem):
    payload = json.dumps({"method": "discovery", "params": {"rsa_key": pem}}).encode() + b"\0"
    payload += zdp.extension([], now=True)
    return zdp.packet(payload)[0]


def answers(sock, wait, first_only=False):
    got = []
    end = time.monotonic() + wait
    while time.monotonic() < end and not (first_only and got):
        sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            data, _ = sock.recvfrom(65536)
            got.append(data)
        except socket.timeout:
            break
    return got


def udp_from(src):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    return s


def case_costly_keys(root, cam):
    # An 8192-bit modulus with a public exponent near n/2: what the answer's
    # RSA operation costs grows with both.
    n = secrets.randbits(8192) | (1 << 8191) | 1
    e = (n >> 1) | 1
    big = discovery_datagram(public_key_pem(n, e))
    say("attack: %d-byte discovery datagrams with an 8192-bit key, exponent of %d bits"
        % (len(big), e.bit_length()))
    s = udp_from("10.77.0.40")
    zdp_cpu0, cpu0 = thread_cpu(cam, "zdpd_listen")
    for _ in range(10):
        s.sendto(big, (CAM, zdp.PORT))
        time.sleep(0.1)
    got = answers(s, 1.5)
    zdp_cpu1, cpu1 = thread_cpu(cam, "zdpd_listen")
    say("10 datagrams: %d answers; the discovery thread used %.2f s of CPU, the camera %.2f s in %.1f s"
        % (len(got), zdp_cpu1 - zdp_cpu0, cpu1 - cpu0, 2.5))
    check(not got, "an oversized key was answered")
    check(zdp_cpu1 - zdp_cpu0 < 0.2, "the discovery thread spent %.2f s" % (zdp_cpu1 - zdp_cpu0))
    with tempfile.TemporaryDirectory() as d:
        key = os.path.join(d, "k.pem")
        subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
        good = discovery_datagram(zdp.public_pem(key))
        c = udp_from("10.77.0.41")
        t0 = time.monotonic()
        c.sendto(good, (CAM, zdp.PORT))
        got = answers(c, 1.0, first_only=True)
        dt = time.monotonic() - t0
        check(len(got) == 1, "the 2048-bit key got %d answers" % len(got))
        info = zdp.parse_reply(got[0])["result"]["encrypt_info"]
        secret, text = zdp.open_info(info, key)
        check(len(secret) == 32 and json.loads(text).get("device_id"), "answer does not open: %r" % text)
        say("legitimate client: 2048-bit key answered in %.3f s, its block opens (device_id %s)"
            % (dt, json.loads(text)["device_id"]))
        check(dt < 1.0, "answer took %.3f s" % dt)
        # All askers together get a few keyed answers a second.
        time.sleep(1.1)
        socks = [udp_from("10.77.0.%d" % (50 + i)) for i in range(12)]
        for x in socks:
            x.sendto(good, (CAM, zdp.PORT))
        # Answers may come after a random delay of up to a second.
        time.sleep(1.2)
        n_ans = sum(len(answers(x, 0.01)) for x in socks)
        say("12 keyed requests from 12 addresses at once: %d answered" % n_ans)
        check(1 <= n_ans <= 6, "keyed answers over their rate: %d" % n_ans)
        time.sleep(1.1)
        t0 = time.monotonic()
        c.sendto(good, (CAM, zdp.PORT))
        check(len(answers(c, 1.0, first_only=True)) == 1, "no answer once the rate allows it")
        say("legitimate client: answered again after the burst, in %.3f s" % (time.monotonic() - t0))
    with open(os.path.join(root, "monitor.log"), errors="replace") as f:
        lines = [x for x in f if "discovery request refused" in x]
    say("refusal lines in the log: %d" % len(lines))
    for x in lines:
        say("  " + x.strip())
    check(1 <= len(lines) <= 2, "refusals logged %d times" % len(lines))


# ---- 4. Parallel logins

def case_parallel_logins(root, cam):
    restarts = []
    tokens = []
    lock = threading.Lock()

    def one(barrier):
        c = From("10.77.0.40")
        barrier.wait()
        c.login(attempts=30)
        with lock:
            tokens.append(c.token)
            restarts.append(getattr(c, "restarts", 0))

    for rnd in range(4):
        barrier = threading.Barrier(3)
        ts = [threading.Thread(target=one, args=(barrier,)) for _ in range(3)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(30)
    say("12 logins from 10.77.0.40, three at a time: %d tokens, %d restarts told by the camera"
        % (len(tokens), sum(restarts)))
    check(len(tokens) == 12 and all(t and len(t) == 32 for t in tokens), "tokens: %r" % tokens)
    ch = From("10.77.0.40").login_challenge()
    say("10.77.0.40 afterwards: time %s of max_time %s (nothing counted)" % (ch["time"], ch["max_time"]))
    check(ch["time"] == ch["max_time"] == 4, "failures were counted: %r" % ch)
    # Real wrong passwords still lock the address at the maximum.
    w = From("10.77.0.41")
    lefts = []
    for _ in range(4):
        try:
            w.login_digest(w.login_challenge(), password="not the password", verify_device=False)
            fail("a wrong password logged in")
        except client.ApiError as e:
            lefts.append((e.code, e.answer["result"]["data"].get("time")))
    say("four wrong passwords from 10.77.0.41: %r" % lefts)
    check(lefts == [(-40401, 3), (-40401, 2), (-40401, 1), (-40401, 0)], "wrong passwords: %r" % lefts)
    try:
        w.login_challenge()
        fail("the locked address got a challenge")
    except client.ApiError as e:
        sec = (e.answer.get("result") or e.answer)["data"].get("sec_left")
        say("10.77.0.41 then: code %s, sec_left %s" % (e.code, sec))
        check(e.code == client.E_LOCKED and 1790 <= sec <= 1800, "lock: %r" % e.answer)
    within_a_second("login from 10.77.0.42", From("10.77.0.42").login)


# ---- 5. WS-Discovery reflection

def probe_text(msg_id):
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
            'xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
            "<s:Header><a:MessageID>%s</a:MessageID>"
            "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
            "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>"
            "<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body></s:Envelope>"
            % msg_id).encode()


def count_during(sock, secs, send):
    """Runs send(i) at 50 a second for `secs`, counting what comes back
    (until 0.5 s after the last)."""
    got = []
    stop = threading.Event()

    def rx():
        sock.settimeout(0.05)
        while not stop.is_set():
            try:
                got.append(sock.recvfrom(65536)[0])
            except socket.timeout:
                pass
    t = threading.Thread(target=rx)
    t.start()
    t0 = time.monotonic()
    n = int(secs * 50)
    for i in range(n):
        send(i)
        time.sleep(max(0, t0 + (i + 1) / 50 - time.monotonic()))
    time.sleep(0.5)
    stop.set()
    t.join()
    return n, got


def case_probe_reflection(root, cam):
    s = udp_from("10.77.0.50")
    one = "uuid:%s" % uuid.uuid4()
    data = probe_text(one)
    n, got = count_during(s, 4, lambda i: s.sendto(data, (CAM, 3702)))
    say("attack: %d unicast Probes of %d bytes at 50 a second, one MessageID: %d answers (%d bytes)"
        % (n, len(data), len(got), sum(map(len, got))))
    check(len(got) == 1, "the repeated MessageID got %d answers" % len(got))
    f = udp_from("10.77.0.51")
    n, got = count_during(f, 2, lambda i: f.sendto(probe_text("uuid:%s" % uuid.uuid4()), (CAM, 3702)))
    say("attack: %d unicast Probes at 50 a second from one source, fresh MessageIDs: %d answers"
        % (n, len(got)))
    check(3 <= len(got) <= 3 + 3 * 2 + 2, "answers beyond the source's rate: %d" % len(got))
    legit = udp_from("10.77.0.52")
    t0 = time.monotonic()
    legit.sendto(probe_text("uuid:%s" % uuid.uuid4()), (CAM, 3702))
    check(len(answers(legit, 1.0, first_only=True)) == 1, "the legitimate unicast Probe got no answer")
    say("legitimate client: unicast Probe from 10.77.0.52 answered in %.3f s" % (time.monotonic() - t0))
    # Multicast Probes as before: each is answered, a repeat too.
    m = udp_from("10.77.0.53")
    m.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.0.53"))
    mid = "uuid:%s" % uuid.uuid4()
    t0 = time.monotonic()
    for _ in range(2):
        m.sendto(probe_text(mid), ("239.255.255.250", 3702))
    got = answers(m, 1.0, first_only=True)
    dt = time.monotonic() - t0
    got += answers(m, 1.0)
    say("multicast Probe sent twice with one MessageID: %d answers, the first in %.3f s" % (len(got), dt))
    check(len(got) == 2, "multicast Probes: %d answers" % len(got))


# ---- 6. The connect log

def rtsp_options(src, timeout=5):
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(timeout)
    s.connect((CAM, 554))
    s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        d = s.recv(4096)
        if not d:
            break
        data += d
    s.close()
    return data


def case_connect_log(root, cam):
    web = From("10.77.0.10")
    web.login()
    errors = []

    def flood(src):
        try:
            for _ in range(40):
                rtsp_options(src)
        except OSError as e:
            errors.append("%s: %s" % (src, e))

    t0 = time.monotonic()
    ts = [threading.Thread(target=flood, args=("10.77.0.%d" % (100 + i),)) for i in range(36)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    secs = time.monotonic() - t0
    say("attack: 1440 unauthenticated RTSP connects from 36 addresses in %.1f s (%d failed)" % (secs, len(errors)))
    a = within_a_second("RTSP OPTIONS from 10.77.0.11", lambda: rtsp_options("10.77.0.11"))
    check(a.startswith(b"RTSP/1.0 200"), "OPTIONS: %r" % a[:100])
    c = From("10.77.0.12")
    within_a_second("web login from 10.77.0.12", c.login)
    lines = log_text(root, c)
    logins = [x for x in lines if "[HTTPD]10.77.0.10 login" in x]
    flood_records = [x for x in lines if "[RTSP]" in x and re.search(r"10\.77\.0\.1[0-3][0-9]\b", x)]
    say("downloaded log: %d records, %d RTSP records of the flood, login record of 10.77.0.10: %d"
        % (len(lines), len(flood_records), len(logins)))
    check(logins, "the login record from before the flood is gone")
    check(len(flood_records) <= 2 * 30 + 36, "the flood left %d records" % len(flood_records))


CASES = {
    "rebinding": case_rebinding,
    "slow_bodies": case_slow_bodies,
    "costly_keys": case_costly_keys,
    "parallel_logins": case_parallel_logins,
    "probe_reflection": case_probe_reflection,
    "connect_log": case_connect_log,
}

if __name__ == "__main__":
    CASES[sys.argv[1]](sys.argv[2], sys.argv[3])
    say("PASS " + sys.argv[1])
