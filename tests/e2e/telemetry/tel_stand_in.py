#!/usr/bin/python3
"""The cloud data service's stand-in: HTTPS on one address, scripted answers
per path, every request saved with the result of its own signature check.

    tel_stand_in.py CERT KEY ADDR PORT DIR

DIR/answers.json maps a path to a list of answers used in turn (the last
repeats): {"status": 200, "body": {...}, "hold": seconds before answering}.
An answer to getAccessKey that hands out "accessSecret" makes that secret
the one later signatures are checked with. Each request is appended to
DIR/requests.jsonl as {"t", "path", "target", "head", "body", "sig"}: sig is
"none" without an "X-Authorization" line, "ok" when the content digest,
the string to sign and the HMAC-SHA1 with the handed-out secret match and
the time is within a minute of this clock, else "bad: <why>".
"""
import base64
import hashlib
import hmac
import json
import os
import re
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

CERT, KEY, ADDR, PORT, DIR = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
LOCK = threading.Lock()
USED = {}
SECRET = [None]
SIG = re.compile(r"^X-Authorization:Id=(\d+),AccessKey=([^,]*),Signature=([0-9a-f]{40})$")


def next_answer(path):
    try:
        with open(os.path.join(DIR, "answers.json")) as f:
            script = json.load(f)
    except (OSError, ValueError):
        script = {}
    answers = script.get(path) or [{"status": 404, "body": {"error_code": -1}}]
    with LOCK:
        k = USED.get(path, 0)
        USED[path] = k + 1
    return answers[min(k, len(answers) - 1)]


def check_sig(lines, body, path):
    auth = [l for l in lines if l.lower().startswith("x-authorization")]
    if not auth:
        return "none"
    m = SIG.match(auth[0])
    if not m:
        return "bad: form %r" % auth[0][:40]
    t, _key, sig = int(m.group(1)), m.group(2), m.group(3)
    if abs(time.time() - t) > 60:
        return "bad: time"
    if not SECRET[0]:
        return "bad: no secret handed out"
    digest = base64.b64encode(hashlib.md5(body).digest()).decode()
    to_sign = "%s\n%d\n%s" % (digest, t, path)
    want = hmac.new(SECRET[0].encode(), to_sign.encode(), hashlib.sha1).hexdigest()
    return "ok" if hmac.compare_digest(want, sig) else "bad: signature"


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while self.one():
            pass

    def one(self):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            l = self.rfile.readline(65537)
            if not l:
                return False
            head += l
        text = head.decode("latin-1")
        lines = text.split("\r\n")
        target = lines[0].split(" ")[1] if " " in lines[0] else "/"
        path = urllib.parse.urlsplit(target).path or target
        hdr = {}
        for l in lines[1:]:
            if ":" in l:
                k, v = l.split(":", 1)
                hdr[k.strip().lower()] = v.strip()
        body = self.rfile.read(int(hdr.get("content-length", "0") or 0))
        a = next_answer(path)
        entry = {"t": time.time(), "path": path, "target": target, "head": text,
                 "body": body.decode("utf-8", "replace"), "sig": check_sig(lines[1:], body, path)}
        with LOCK, open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")
        if a.get("hold"):
            time.sleep(a["hold"])
        b = a.get("body", {})
        if path.endswith("/getAccessKey") and isinstance(b, dict):
            s = (b.get("result") or {}).get("accessSecret")
            if s:
                SECRET[0] = s
        b = json.dumps(b).encode()
        out = ("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % (a.get("status", 200), len(b))).encode() + b
        self.wfile.write(out)
        self.wfile.flush()
        return True


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server((ADDR, PORT), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("listening", flush=True)
srv.serve_forever()
