#!/usr/bin/python3
"""The cloud's HTTPS stand-in: http.server over ssl, scripted answers by
path, every request saved byte for byte.

    stand_in.py CERT KEY ADDR PORT DIR

DIR/answers.json maps a path (with its query, or without it) to a list of answers, used in turn (the last
one repeats): {"status": 200, "body": "...", "raw": "..." (the whole answer
as sent, instead of status and body), "close": true (close without an
answer)}. Each request is appended to DIR/requests.jsonl as {"t": monotonic
time, "head": text, "body": text}.
"""
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

CERT, KEY, ADDR, PORT, DIR = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
LOCK = threading.Lock()
USED = {}


def next_answer(path):
    try:
        with open(os.path.join(DIR, "answers.json")) as f:
            script = json.load(f)
    except (OSError, ValueError):
        script = {}
    answers = script.get(path) or script.get(path.split("?")[0]) or [{"status": 404, "body": "{}"}]
    with LOCK:
        k = USED.get(path, 0)
        USED[path] = k + 1
    return answers[min(k, len(answers) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    def handle(self):
        # The raw head, as the device sent it.
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            c = self.rfile.read(1)
            if not c:
                return
            head += c
            if len(head) > 65536:
                return
        text = head.decode("latin-1")
        length = 0
        for line in text.split("\r\n"):
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1].strip() or 0)
        body = self.rfile.read(length) if length else b""
        with LOCK, open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"t": time.monotonic(), "head": text, "body": body.decode("latin-1")}) + "\n")
        path = text.split(" ")[1] if " " in text else "/"
        a = next_answer(path)
        if a.get("delay"):
            time.sleep(a["delay"])
        if a.get("close"):
            return
        if "raw" in a:
            out = a["raw"].encode()
        else:
            b = a.get("body", "").encode()
            out = ("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                   % (a.get("status", 200), len(b))).encode() + b
        self.wfile.write(out)
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server((ADDR, PORT), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("listening", flush=True)
srv.serve_forever()
