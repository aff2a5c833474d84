"""Hardening cases of the local API against a running camera at 10.99.0.1.

Each case sends the attack of its group from client addresses of its own,
prints what the camera answered, and then shows a legitimate client served
within a second. drive.py CASE E2E_ROOT CAMERA_PID
"""
import http.client
import json
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "webapi_client"))
import client  # noqa: E402
import raw_http  # noqa: E402

CAM = "10.99.0.1"


fail = raw_http.fail
check = raw_http.check
say = raw_http.say
within_a_second = raw_http.within_a_second


class From(client.Client):
    """The reference client, connecting from a source address of its own."""

    def __init__(self, src, **kw):
        self.src = src
        super().__init__(CAM, 80, **kw)

    def _connection(self):
        return http.client.HTTPConnection(self.host, self.port, timeout=self.timeout,
                                          source_address=(self.src, 0))


def connect(src, port=80):
    return raw_http.connect(CAM, src, port)


def exchange(src, data):
    """Sends `data` as it is and reads the answer to its end."""
    return raw_http.exchange(CAM, src, data)


status_of = raw_http.status_of
body_of = raw_http.body_of



def alias(c):
    return c.request({"method": "get", "system": {"name": ["sys"]}})["system"]["sys"]["dev_alias"]


# ---- cases

def case_cross_site(root, cam):
    victim = From("10.99.0.2")
    victim.login()
    before = alias(victim)
    # What a browser's fetch() sends from a page of another site:
    #   fetch("http://10.99.0.1/...", {method: "POST", body: JSON.stringify(...)})
    # a "simple" request (text/plain) that needs no preflight.
    def browser_fetch(path, body, origin="http://evil.example"):
        return ("POST %s HTTP/1.1\r\nHost: 10.99.0.1\r\nConnection: keep-alive\r\n"
                "Content-Length: %d\r\n"
                "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/120.0.0.0 Safari/537.36\r\n"
                "Content-Type: text/plain;charset=UTF-8\r\nAccept: */*\r\n"
                "Origin: %s\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n"
                "Sec-Fetch-Dest: empty\r\nReferer: %s/\r\n"
                "Accept-Encoding: gzip, deflate\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n%s"
                % (path, len(body), origin, origin, body)).encode()
    login = json.dumps({"method": "login", "params": {"username": "admin", "encrypt_type": "3",
                                                       "cnonce": "0123456789ABCDEF"}})
    a = exchange("10.99.0.3", browser_fetch("/", login))
    say("attack: cross-site login step ->", a.split(b"\r\n", 1)[0].decode(), "body %r" % body_of(a))
    check(status_of(a) == 403 and body_of(a) == b"", "cross-site login: %r" % a)
    check(b"access-control-allow-origin" not in a.lower(), "cross-site answer allows the origin")
    setreq = json.dumps({"method": "set", "system": {"sys": {"dev_alias": "pwned"}}})
    a = exchange("10.99.0.2", browser_fetch(victim.token_path(), setreq))
    say("attack: cross-site set with the victim's token ->", a.split(b"\r\n", 1)[0].decode())
    check(status_of(a) == 403 and body_of(a) == b"", "cross-site set: %r" % a)
    after = within_a_second("get of dev_alias", lambda: alias(victim))
    check(after == before, "dev_alias changed: %r -> %r" % (before, after))
    say("dev_alias unchanged: %r" % after)
    # The device's own pages are of its own origin: served, and no header
    # lets another site read anything.
    r = victim.raw({"method": "get", "system": {"name": ["sys"]}}, encrypt=True,
                   headers={"Origin": "http://10.99.0.1"})
    check(r.status == 200 and r.error_code == 0, "same-origin request: %d %r" % (r.status, r.body))
    check(r.header("Access-Control-Allow-Origin") is None, "same-origin answer carries ACAO")
    g = exchange("10.99.0.4", b"GET / HTTP/1.1\r\nHost: 10.99.0.1\r\nOrigin: http://10.99.0.1\r\n\r\n")
    check(status_of(g) == 200 and b"access-control-allow-origin" not in g.lower(), "same-origin page: %r" % g[:200])


def case_slowloris(root, cam):
    socks = []
    opened = []
    for _ in range(20):
        s = connect("10.99.0.2")
        s.send(b"P")
        socks.append(s)
        opened.append(time.monotonic())
    time.sleep(0.3)
    for s in socks:
        s.send(b"O")
    say("attack: 20 connections from 10.99.0.2, each trickling its request head a byte at a time")
    c = From("10.99.0.3")
    within_a_second("two-step login", c.login)
    within_a_second("encrypted batch", lambda: c.request({"method": "get", "system": {"name": ["sys"]}}))
    # Every head has 10 s from its accept, however it trickles.
    closed = {}
    deadline = time.monotonic() + 14
    while len(closed) < len(socks) and time.monotonic() < deadline:
        for i, s in enumerate(socks):
            if i in closed:
                continue
            try:
                s.send(b"S")
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        closed[i] = time.monotonic() - opened[i]
                except BlockingIOError:
                    pass
                s.setblocking(True)
            except OSError:
                closed[i] = time.monotonic() - opened[i]
        time.sleep(0.5)
    taken = [i for i, t in closed.items() if t < 5]
    late = [t for i, t in closed.items() if t >= 5]
    say("attack connections: %d taken over by new clients, %d closed at %.1f..%.1f s after their accept"
        % (len(taken), len(late), min(late) if late else 0, max(late) if late else 0))
    check(len(closed) == len(socks), "%d attack connections still open after 14 s" % (len(socks) - len(closed)))
    check(taken, "no attack connection gave its slot to the login")
    check(all(9.5 <= t <= 12.0 for t in late), "head deadline: %r" % late)


def case_login_contexts(root, cam):
    body = json.dumps({"method": "get", "system": {"name": ["sys"]}}).encode()
    codes = set()
    for i in range(20):
        a = exchange("10.99.0.%d" % (10 + i),
                     b"POST /ds HTTP/1.1\r\nHost: 10.99.0.1\r\nseq: 5\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        codes.add(json.loads(body_of(a))["data"]["code"])
    say("attack: 20 requests with only a \"seq\" header from 10.99.0.10..29, refused with", sorted(codes))
    c = From("10.99.0.30")
    res = within_a_second("login from a 21st address", c.login)
    check(len(res["stok"]) == 32, "login: %r" % res)
    d = From("10.99.0.31")
    within_a_second("login from a 22nd address", d.login)
    within_a_second("encrypted batch", lambda: c.request({"method": "get", "system": {"name": ["sys"]}}))


def case_utf8(root, cam):
    c = From("10.99.0.2")
    c.login()
    before = alias(c)
    bad = b"\xff\xfe\xc0\xaf"
    plain = b'{"method":"set","system":{"sys":{"dev_alias":"' + bad + b'"}}}'
    escaped = b'{"method":"set","system":{"sys":{"dev_alias":"\\ud800"}}}'
    for what, r in (
            ("plain set, bytes FF FE C0 AF", c.raw(None, body=plain)),
            ("plain set, \\ud800", c.raw(None, body=escaped)),
            ("inside securePassthrough, bytes", c.raw(None, body=c.envelope(plain))),
            ("inside securePassthrough, \\ud800", c.raw(None, body=c.envelope(escaped))),
            ("encrypted batch, \\ud800", c.raw({"method": "multipleRequest", "params": {"requests": [
                {"method": "set", "params": {"system": {"sys": {"dev_alias": "\ud800"}}}}]}}, encrypt=True))):
        say("attack: %s -> HTTP %d %s" % (what, r.status, r.body.decode("latin-1").strip()))
        check(r.status == 200 and r.json == {"error_code": -40209}, "%s: %r" % (what, r.body))
    after = within_a_second("get of dev_alias", lambda: alias(c))
    check(after == before, "dev_alias changed: %r" % after)
    within_a_second("set of a UTF-8 alias", lambda: c.request(
        {"method": "set", "system": {"sys": {"dev_alias": "Caf\u00e9 \U0001F600"}}}))
    check(alias(c) == "Caf\u00e9 \U0001F600", "UTF-8 alias: %r" % alias(c))
    say("valid UTF-8 stored and read back: %r" % alias(c))


def case_secrets(root, cam):
    c = From("10.99.0.2")
    c.login()
    c.request({"method": "set", "wlan": {"sta0": {"ssid": "home", "key": "Wifi-Secret-2024"}}})
    get = {"method": "get", "wlan": {"name": ["sta0"]}}
    r = c.raw(get, encrypt=True)
    say("inner get of wlan over HTTP (answered in clear):", r.body.decode().strip())
    check(r.error_code == 0 and r.json["wlan"]["sta0"].get("ssid") == "home", "clear get: %r" % r.body)
    check("key" not in r.json["wlan"]["sta0"] and b"Wifi-Secret" not in r.body, "key in clear: %r" % r.body)
    r = c.raw(get)
    check(r.error_code == 0 and b"Wifi-Secret" not in r.body, "plain get: %r" % r.body)
    sta = within_a_second("encrypted batch get of wlan", lambda: c.request(get))["wlan"]["sta0"]
    say("the same get in an encrypted batch:", json.dumps(sta))
    check(sta.get("key") == "Wifi-Secret-2024", "encrypted batch lost the key: %r" % sta)
    key = {"method": "get", "encrypt_params": {"name": ["rsa_key"]}}
    r = c.raw(key, encrypt=True)
    check(r.error_code == 0 and b"PRIVATE" not in r.body and b"rsa_private_key_pem" not in r.body,
          "private key in clear: %r" % r.body[:200])
    rec = c.request(key)["encrypt_params"]["rsa_key"]
    check("rsa_private_key_pem" not in rec and rec.get("rsa_public_key_pem"), "batch rsa_key: %r" % list(rec))
    say("rsa_key answers only %r, in clear and encrypted" % sorted(rec))


def case_smuggling(root, cam):
    body = b'{"method":"login","params":{"username":"admin"}}'
    for what, head in (
            ("two equal Content-Length", b"Content-Length: %d\r\nContent-Length: %d\r\n" % (len(body), len(body))),
            ("two Content-Length", b"Content-Length: %d\r\nContent-Length: 5\r\n" % len(body)),
            ("Transfer-Encoding: chunked", b"Transfer-Encoding: chunked\r\n"),
            ("Transfer-Encoding and Content-Length",
             b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % len(body))):
        data = body if b"Content-Length" in head else b"%X\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        a = exchange("10.99.0.2", b"POST / HTTP/1.1\r\nHost: 10.99.0.1\r\n" + head + b"\r\n" + data)
        say("attack: %s -> %s" % (what, a.split(b"\r\n", 1)[0].decode()))
        check(status_of(a) == 400, "%s: %r" % (what, a[:200]))
    c = From("10.99.0.3")
    within_a_second("two-step login", c.login)


def case_answers(root, cam):
    c = From("10.99.0.2")
    for p in (1, "x", [], True):
        r = c.post("/", json.dumps({"method": "login", "params": p}))
        say("login with params %s -> HTTP %d %s" % (json.dumps(p), r.status, r.body.decode().strip()))
        check(r.json == {"error_code": -40210}, "login params %r: %r" % (p, r.body))
    c.login()
    r = c.raw(None, body='{"method":"securePassthrough","params":{"request":"QUJDREVGR0hJSktMTU5PUA=="}}')
    say("undecodable envelope -> HTTP %d %r" % (r.status, r.body))
    check(r.status == 200 and r.json == {"error_code": -40210}, "envelope: %r" % r.body)
    r = c.raw({"method": "get", "system": {"name": ["sys"]}}, encrypt=True, tag=client.h("not the body"))
    say("wrong vorn_tag -> %s" % r.body.decode().strip())
    check(r.json["error_code"] == -40401 and r.json["data"]["code"] == -40401, "wrong tag: %r" % r.body)
    within_a_second("encrypted batch", lambda: c.request({"method": "get", "system": {"name": ["sys"]}}))
    zt = json.load(open(os.path.join(root, "root", "etc", "default", "zt_manage", "zt_manage.json")))
    g = From("10.99.0.3", username="guest", password=client.guest_password(zt["info"]["mac"]))
    g.login()
    check(g.user_group == "guest", "not a guest: %r" % g.user_group)
    r = g.multiple([{"method": "do", "params": {"user_management": {"get_encrypt_info": {}}}}])[0]
    check(r["error_code"] == 0, "guest get_encrypt_info: %r" % r)
    # Its next encrypted batch still carries the right tag and decrypts:
    # the session secret and key are still the guest's own.
    res = within_a_second("guest's next encrypted batch", lambda: g.multiple(
        [{"method": "do", "params": {"user_management": {"get_encrypt_info": {}}}}]))
    check(res[0]["error_code"] == 0, "guest's second batch: %r" % res)
    say("guest after get_encrypt_info: next encrypted batch accepted and answered, error_code %d"
        % res[0]["error_code"])


def case_leaks(root, cam):
    c = From("10.99.0.2")
    c.login()
    r = c.multiple([{"method": "do", "params": {"system": {"download_conf": {}}}}])[0]
    check(r["error_code"] == 0, "download_conf: %r" % r)
    conf = c.get("/admin/system/download_conf?stok=" + c.token)
    check(conf.status == 200 and len(conf.body) > 1000, "export: %d %d" % (conf.status, len(conf.body)))
    r = c.multiple([{"method": "do", "params": {"system": {"download_logs": {"type": "info"}}}}])[0]
    check(r["error_code"] == 0, "download_logs: %r" % r)
    logs = c.get("/admin/system/downloads_logs?stok=" + c.token)
    check(logs.status == 200, "logs: %d" % logs.status)
    time.sleep(0.2)
    for f in ("config.bin", "syslog.txt"):
        p = os.path.join(root, "root", "tmp", f)
        check(not os.path.exists(p), "%s still on disk after its download" % p)
    say("config.bin (%d bytes) and syslog.txt served and removed" % len(conf.body))
    # The two log areas of this camera (their keys are made from its root):
    # mode 0640, like the blob.
    def key_of(base):
        h = 2166136261
        for b in os.path.join(root, "root").encode() + base.to_bytes(4, "little"):
            h = ((h ^ b) * 16777619) & 0xFFFFFFFF
        if h == 0 or (h & 0xFFF00000) == 0:
            h |= 0x40000000
        return "0x%08x" % (h & 0x7FFFFFFF)
    keys = {key_of(0x6c7bc): "main", key_of(0x6c7be): "error"}
    out = subprocess.run(["ipcs", "-m"], stdout=subprocess.PIPE, check=True).stdout.decode()
    areas = {keys[f[0]]: f[3] for f in (line.split() for line in out.splitlines()) if f and f[0] in keys}
    say("log areas of the camera: perms %r" % areas)
    check(len(areas) == 2 and all(a == "640" for a in areas.values()), "log area modes %r" % areas)
    within_a_second("encrypted batch", lambda: c.request({"method": "get", "system": {"name": ["sys"]}}))


if __name__ == "__main__":
    globals()["case_" + sys.argv[1]](sys.argv[2], sys.argv[3])
    say("PASS " + sys.argv[1])
