"""Raw RTSP requests for the end-to-end checks: send one request from a
given source address and print the answer, or check what it must be.

    rtsp_probe.py answer SRC URL METHOD    prints the whole answer
    rtsp_probe.py challenge SRC URL        checks the 401 and its two challenges
    rtsp_probe.py notfound SRC URL         checks the 404 line and the close
"""
import re
import socket
import sys
from urllib.parse import urlparse


def request(src, url, method, extra=""):
    u = urlparse(url)
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(5)
    s.connect((u.hostname, u.port or 554))
    s.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: 2\r\n{extra}\r\n".encode())
    data = b""
    closed = False
    while True:
        try:
            d = s.recv(65536)
        except socket.timeout:
            break
        if not d:
            closed = True
            break
        data += d
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            if len(body) >= (int(m.group(1)) if m else 0):
                break
    if not closed:
        s.settimeout(2)
        try:
            closed = s.recv(1) == b""
        except socket.timeout:
            closed = False
    s.close()
    return data.decode(errors="replace"), closed


def fail(msg, text):
    print(f"FAIL: {msg}\n{text}", file=sys.stderr)
    sys.exit(1)


def main():
    what, src, url = sys.argv[1:4]
    if what == "answer":
        print(request(src, url, sys.argv[4])[0], end="")
    elif what == "challenge":
        text, closed = request(src, url, "DESCRIBE")
        lines = text.split("\r\n")
        if lines[0] != "RTSP/1.0 401 Unauthorized":
            fail("not 401", text)
        if 'WWW-Authenticate: Basic realm="ORVA IP-Camera"' not in lines:
            fail("no Basic challenge", text)
        if not any(re.fullmatch(r'WWW-Authenticate: Digest realm="ORVA IP-Camera", nonce="[0-9a-f]{32}"', l)
                   for l in lines):
            fail("no Digest challenge", text)
        if closed:
            fail("the connection closed after the challenge", text)
    elif what == "notfound":
        text, closed = request(src, url, "DESCRIBE")
        if text.split("\r\n")[0] != "RTSP/1.0 404 Stream Not Found":
            fail("not the 404 line", text)
        if not closed:
            fail("the connection stayed open", text)
    else:
        fail("unknown check " + what, "")


if __name__ == "__main__":
    main()
