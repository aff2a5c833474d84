#!/usr/bin/python3
"""Firmware download server: plain HTTP on PORT and HTTPS on PORT+363
(8080 and 8443), the image of FILE by path. Every request head is appended
to DIR/fw_requests.jsonl as {"t", "tls", "head"}.

    fw_server.py CERT KEY ADDR PORT FILE DIR

Paths: /fw.bin the whole image; /slow.bin the same in 8 pieces 0.2 s
apart; /short.bin announces the whole length and closes after half of it;
any other path 404.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

CERT, KEY, ADDR, PORT, FILE, DIR = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
LOCK = threading.Lock()


def serve(conn, tls):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            c = conn.recv(1024)
            if not c:
                return
            head += c
        text = head.decode("latin-1")
        with LOCK, open(os.path.join(DIR, "fw_requests.jsonl"), "a") as f:
            f.write(json.dumps({"t": time.monotonic(), "tls": tls, "head": text}) + "\n")
        path = text.split(" ")[1]
        with open(FILE, "rb") as f:
            img = f.read()
        if path not in ("/fw.bin", "/slow.bin", "/short.bin"):
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                     % len(img))
        if path == "/fw.bin":
            conn.sendall(img)
        elif path == "/slow.bin":
            step = (len(img) + 7) // 8
            for i in range(0, len(img), step):
                conn.sendall(img[i:i + step])
                time.sleep(0.2)
        else:
            conn.sendall(img[:len(img) // 2])
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen(port, tls):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ADDR, port))
    s.listen(8)
    ctx = None
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(CERT, KEY)
    while True:
        c, _ = s.accept()
        if ctx:
            try:
                c = ctx.wrap_socket(c, server_side=True)
            except (OSError, ssl.SSLError):
                c.close()
                continue
        threading.Thread(target=serve, args=(c, tls), daemon=True).start()


threading.Thread(target=listen, args=(PORT + 363, True), daemon=True).start()
threading.Thread(target=listen, args=(PORT, False), daemon=True).start()
time.sleep(0.2)
print("listening", flush=True)
while True:
    time.sleep(3600)
