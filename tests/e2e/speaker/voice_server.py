#!/usr/bin/python3
"""A stand-in voice server on loopback, over TLS, for the voice library's
tests.

  voice_server.py PORT CERT KEY VOICES LOG

POST /biz/customVoice/v1/getVoiceLocations?deviceBizToken=T with
{"fileIdList": [...]} answers every id: a file VOICES/<id>.g711 that exists
is located at https://localhost:PORT/v/<id>.g711; an id whose file is
missing gets a URL that answers 404. GET /v/<id>.g711 sends the file (200
with its Content-Length) or a 404 page. Each request is logged to LOG as
"METHOD PATH" (the token as "T=<length>"). Prints "ready" when listening.
"""
import json
import os
import socket
import ssl
import sys
import threading
import urllib.parse

port, cert, key, voices, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
log_lock = threading.Lock()


def log(line):
    with log_lock, open(log_path, "a") as f:
        f.write(line + "\n")


def answer(conn, status, body, ctype="application/octet-stream"):
    reason = {200: "OK", 404: "Not Found", 400: "Bad Request"}[status]
    head = f"HTTP/1.1 {status} {reason}\r\nContent-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n"
    conn.sendall(head.encode() + body)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, None, None, None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "0"))
    while len(body) < n:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return method, target, headers, body


def serve(conn):
    try:
        method, target, headers, body = read_request(conn)
        if not method:
            return
        url = urllib.parse.urlsplit(target)
        q = urllib.parse.parse_qs(url.query)
        shown = url.path + ("?T=%d" % len(q["deviceBizToken"][0]) if "deviceBizToken" in q else "")
        log(f"{method} {shown}")
        if method == "POST" and url.path == "/biz/customVoice/v1/getVoiceLocations":
            ids = json.loads(body)["fileIdList"]
            entries = []
            for i in ids:
                f = os.path.join(voices, i + ".g711")
                path = f"/v/{i}.g711" if os.path.exists(f) else f"/missing/{i}.g711"
                entries.append({"errorCode": 0, "fileId": i, "format": "alaw",
                                "voiceUrl": f"https://localhost:{port}{path}"})
            out = json.dumps({"error_code": 0, "result": {"voiceFileList": entries}}).encode()
            answer(conn, 200, out, "application/json")
        elif method == "GET" and url.path.startswith("/v/"):
            f = os.path.join(voices, os.path.basename(url.path))
            if os.path.exists(f):
                answer(conn, 200, open(f, "rb").read())
            else:
                answer(conn, 404, b"<html>not found</html>", "text/html")
        else:
            answer(conn, 404, b"<html>not found</html>", "text/html")
    except (OSError, ValueError, KeyError) as e:
        log(f"error {e!r}")
    finally:
        try:
            conn.close()
        except OSError:
            pass


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(16)
print("ready", flush=True)
while True:
    raw, _ = srv.accept()
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        log(f"tls {e!r}")
        raw.close()
        continue
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
