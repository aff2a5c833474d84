#!/usr/bin/python3
"""The cloud event service's stand-in: HTTPS on one address, scripted
answers per path, every request saved.

    vc_stand_in.py CERT KEY ADDR PORT DIR

DIR/answers.json maps a path to a list of answers used in turn (the last
repeats): {"status": 200, "body": {...} or "text", "xtoken": "..." (an
"X-token:" line), "delay": seconds before answering, "stall": seconds to stop
reading the body, "close": true (close without an answer)}. Each request is
appended to DIR/requests.jsonl as {"t", "path", "head", "len", "file"}, its
body (chunked bodies decoded) saved as DIR/<n>.body.
"""
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

CERT, KEY, ADDR, PORT, DIR = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
LOCK = threading.Lock()
USED = {}
COUNT = [0]


def next_answer(path):
    try:
        with open(os.path.join(DIR, "answers.json")) as f:
            script = json.load(f)
    except (OSError, ValueError):
        script = {}
    answers = script.get(path) or [{"status": 404, "body": {"code": -1}}]
    with LOCK:
        k = USED.get(path, 0)
        USED[path] = k + 1
    return answers[min(k, len(answers) - 1)]


def log(entry):
    with LOCK, open(os.path.join(DIR, "requests.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(socketserver.StreamRequestHandler):
    def line(self):
        return self.rfile.readline(65537)

    def handle(self):
        while self.one():
            pass

    def one(self):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            l = self.line()
            if not l:
                return False
            head += l
        text = head.decode("latin-1")
        path = text.split(" ")[1] if " " in text else "/"
        hdr = {}
        for l in text.split("\r\n")[1:]:
            if ":" in l:
                k, v = l.split(":", 1)
                hdr[k.strip().lower()] = v.strip()
        a = next_answer(path)
        with LOCK:
            COUNT[0] += 1
            n = COUNT[0]
        name = os.path.join(DIR, "%d.body" % n)
        log({"t": time.monotonic(), "path": path, "head": text, "n": n, "file": name, "phase": "head"})
        body = b""
        if hdr.get("transfer-encoding") == "chunked":
            stalled = False
            with open(name, "wb") as out:
                while True:
                    if a.get("stall") and not stalled and body:
                        stalled = True
                        time.sleep(a["stall"])
                    size_line = self.line()
                    if not size_line:
                        return False
                    size = int(size_line.split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        self.line()
                        break
                    data = self.rfile.read(size)
                    self.rfile.read(2)
                    out.write(data)
                    out.flush()
                    body += data[:16]
        else:
            length = int(hdr.get("content-length", "0") or 0)
            body = self.rfile.read(length) if length else b""
            with open(name, "wb") as out:
                out.write(body)
        log({"t": time.monotonic(), "path": path, "head": text, "n": n, "file": name, "phase": "done",
             "len": os.path.getsize(name)})
        if a.get("delay"):
            time.sleep(a["delay"])
        if a.get("close"):
            return False
        b = a.get("body", {})
        b = (json.dumps(b) if not isinstance(b, str) else b).encode()
        extra = "X-token: %s\r\n" % a["xtoken"] if a.get("xtoken") else ""
        out = ("HTTP/1.1 %d X\r\nContent-Type: application/json\r\n%sContent-Length: %d\r\n\r\n"
               % (a.get("status", 200), extra, len(b))).encode() + b
        self.wfile.write(out)
        self.wfile.flush()
        return True


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server((ADDR, PORT), Handler, bind_and_activate=False)
# A small receive buffer, so that a stalled reader stops the sender soon.
srv.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
srv.server_bind()
srv.server_activate()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("listening", flush=True)
srv.serve_forever()
