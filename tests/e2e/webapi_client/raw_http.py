"""Requests as an attacker or a careless client writes them: bytes sent as
they are from a source address of the test's own, the answer read to its
end, and what the tests look at in it."""
import socket
import ssl
import sys
import time


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr, flush=True)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def say(*a):
    print(*a, flush=True)


def within_a_second(what, fn):
    """Runs fn() as a legitimate client and checks it was served within a
    second."""
    t0 = time.monotonic()
    r = fn()
    dt = time.monotonic() - t0
    say("legitimate client: %s served in %.3f s" % (what, dt))
    check(dt < 1.0, "%s took %.3f s" % (what, dt))
    return r


def connect(cam, src, port, tls=False, timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((src, 0))
    s.settimeout(timeout)
    s.connect((cam, port))
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE   # the device's certificate is self-signed
        s = ctx.wrap_socket(s)
    return s


def exchange(cam, src, data, port=80, tls=False):
    """Sends `data` as it is and reads the answer to its end."""
    s = connect(cam, src, port, tls)
    s.sendall(data)
    out = b""
    try:
        while True:
            c = s.recv(65536)
            if not c:
                break
            out += c
    except (ConnectionResetError, socket.timeout, ssl.SSLError):
        pass
    s.close()
    return out


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0].decode("latin-1")
    return int(line.split()[1]) if line.startswith("HTTP/") else 0


def body_of(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" in head.lower():
        n, _, rest = body.partition(b"\r\n")
        return rest[:int(n, 16)]
    return body
