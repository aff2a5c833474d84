#!/usr/bin/python3
"""A cloud RTSP node stand-in: a TLS server on loopback that records the
device's announcement, answers it with the given status and, after a 200,
bridges a plain local TCP port to the device's TLS connection, so that an
ordinary RTSP client reaches the camera the way the node would.

usage: cloud_node.py CERT KEY TLS_PORT STATUS POST_FILE [BRIDGE_PORT]
"""
import select
import socket
import ssl
import sys


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def bridge(tls, port):
    lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsn.bind(("127.0.0.1", port))
    lsn.listen(1)
    print("BRIDGE", flush=True)
    cli, _ = lsn.accept()
    while True:
        if tls.pending():
            ready = [tls]
        else:
            ready, _, _ = select.select([tls, cli], [], [], 30)
            if not ready:
                return
        for s in ready:
            try:
                data = s.recv(65536)
            except ssl.SSLWantReadError:
                continue
            if not data:
                return
            (cli if s is tls else tls).sendall(data)


def main():
    cert, key, port, status, post_file = sys.argv[1:6]
    bport = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsn.bind(("127.0.0.1", int(port)))
    lsn.listen(1)
    print("READY", flush=True)
    raw, _ = lsn.accept()
    tls = ctx.wrap_socket(raw, server_side=True)
    head = read_head(tls)
    with open(post_file, "wb") as f:
        f.write(head)
    reason = {"200": "OK", "403": "Forbidden"}.get(status, "Error")
    tls.sendall(("HTTP/1.1 %s %s\r\nContent-Length: 0\r\n\r\n" % (status, reason)).encode())
    if status == "200" and bport:
        bridge(tls, bport)
    else:
        tls.recv(1)


if __name__ == "__main__":
    main()
