#!/usr/bin/python3
"""The HTTPS stand-in of the maker's time service. Serves TLS on ADDR:443
with CERT and KEY; logs each connection ("conn"), each request's text
(repr of the head) and each close ("closed"). MODE "answer:OFFSET" answers
{"error_code":0,"result":{"ntpTime": ms}} with the camera's clock (the host's
plus CLOCK_OFFSET_NS read from the root's clock file) plus OFFSET seconds;
"hold" reads the request and never answers.
Usage: https_server.py ADDR CERT KEY LOG MODE CLOCK_FILE"""
import json
import socket
import ssl
import sys
import threading
import time


def camera_now(clock_file):
    off = 0
    try:
        for line in open(clock_file):
            if line.startswith("offset_ns="):
                off = int(line.split("=", 1)[1])
    except OSError:
        pass
    return time.time() + off / 1e9


def serve(conn, log, mode, clock_file):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        if data:
            log("request " + json.dumps(data.decode("utf-8", "replace")))
        if mode.startswith("answer:"):
            ms = int((camera_now(clock_file) + int(mode[7:])) * 1000)
            body = json.dumps({"error_code": 0, "result": {"ntpTime": ms}})
            head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
            conn.sendall((head + body).encode())
            log("answered %d" % ms)
        while conn.recv(4096):
            pass
    except (OSError, ssl.SSLError) as e:
        log("error " + str(e))
    finally:
        log("closed")
        conn.close()


def main():
    addr, cert, key, logf, mode, clock_file = sys.argv[1:7]
    lock = threading.Lock()
    f = open(logf, "a", buffering=1)

    def log(text):
        with lock:
            f.write("%.3f %s\n" % (time.monotonic(), text))

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, 443))
    ls.listen(8)
    log("ready")
    while True:
        raw, _ = ls.accept()
        log("conn")
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            log("handshake failed " + str(e))
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn, log, mode, clock_file), daemon=True).start()


if __name__ == "__main__":
    main()
