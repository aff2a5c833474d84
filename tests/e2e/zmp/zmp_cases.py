#!/usr/bin/python3
"""Cases of the factory management protocol against a running camera, with
the station of zmp.py. Usage: zmp_cases.py CASE ROOT (ROOT: the camera's
root, for its flash images and the stand-ins' records). Prints what it
checks; exits 1 at the first mismatch."""

import hashlib
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zmp  # noqa: E402

HOST = os.environ.get("ZMP_HOST", "127.0.0.1")
ROOT = ""


def check(what, got, want):
    if got != want:
        print("FAIL: %s: got %r, want %r" % (what, got, want))
        sys.exit(1)
    print("ok: %s: %r" % (what, got))


def station():
    return zmp.Station(HOST)


def associated():
    s = station()
    s.associate()
    return s


# ---------------------------------------------------------------- sessions

def case_sessions():
    # The client's accept completes the association; HELLO is answered with
    # the request's header.
    a = associated()
    req = zmp.packet(zmp.HELLO, b"", seq=0x01020304)
    a.send(req)
    hdr, body = a.recv_packet()
    check("HELLO answer equals the request", hdr, req)

    # A first packet that is not a request: refused, then closed.
    r = station()
    r.send(bytes([1, 0, 2, 0]))
    check("first {1,0,2,0} answered", r.recv_exact(4), bytes([1, 0, 3, 0]))
    check("then closed", r.closed_by_peer(), True)
    r.close()

    # A wrong client accept closes without an answer.
    w = station()
    w.send(bytes([1, 0, 1, 0]))
    check("request accepted", w.recv_exact(4), bytes([1, 0, 2, 0]))
    w.send(bytes([1, 0, 3, 0]))
    check("bad accept closes", w.closed_by_peer(), True)
    w.close()

    # Two sessions open: a third is closed at once, the two go on.
    b = associated()
    third_closed = False
    try:
        c = station()
        c.send(bytes([1, 0, 1, 0]))
        third_closed = c.closed_by_peer()
        c.close()
    except (OSError, zmp.Closed):
        third_closed = True   # the TLS handshake itself was cut
    check("third connection closed", third_closed, True)
    for name, s in (("first", a), ("second", b)):
        hdr, _ = s.hello()
        check("%s session still answers" % name, hdr[2], zmp.HELLO)

    # A bad checksum closes without a reply.
    b.send(zmp.packet(zmp.HELLO, b"", seq=9, bad_sum=True))
    check("bad checksum closes", b.closed_by_peer(), True)
    b.close()

    # A payload of 5 bytes is summed over 20: its last byte is not covered.
    pkt = bytearray(zmp.packet(zmp.HELLO, b"ABCDE", seq=7))
    pkt[-1] ^= 0x5A
    a.send(bytes(pkt))
    hdr, body = a.recv_packet()
    check("uncovered byte changed, HELLO still answered", (hdr[2], body), (zmp.HELLO, b""))

    # A packet split into several TLS records, and two packets in one write.
    whole = zmp.packet(zmp.HELLO, bytes(range(40)), seq=21)
    for i in range(0, len(whole), 7):
        a.send(whole[i:i + 7])
    hdr, body = a.recv_packet()
    check("split packet answered", (hdr[2], struct.unpack(">I", hdr[8:12])[0]), (zmp.HELLO, 21))
    a.send(zmp.packet(zmp.HELLO, b"", seq=31) + zmp.packet(zmp.HELLO, b"", seq=32))
    seqs = [struct.unpack(">I", a.recv_packet()[0][8:12])[0] for _ in range(2)]
    check("two packets in one write, in order", seqs, [31, 32])

    # BYE is answered, then the connection closes.
    hdr, _ = a.bye()
    check("BYE answered", hdr[2], zmp.BYE)
    check("closed after BYE", a.closed_by_peer(), True)
    a.close()

    # DATA for an application that is not registered closes.
    d = associated()
    d.send(zmp.packet(zmp.DATA, zmp.app_payload(d.key, 7, 1, 1), seq=1))
    check("application 7 closes", d.closed_by_peer(), True)
    d.close()

    # An oversized length closes ("header plus payload at most 16384").
    e = associated()
    e.send(zmp.packet(zmp.HELLO, b"", seq=1, length=16369))
    check("length above the buffer closes", e.closed_by_peer(), True)
    e.close()


def case_keepalive():
    # One wait for both: HELLO at 50 s keeps a session past 60 s, DATA alone
    # does not.
    h = associated()
    d = associated()
    time.sleep(50)
    h.hello()
    r = d.read(zmp.MACTOOL, 1)
    check("DATA answered at 50 s", r.status, 0)
    time.sleep(14)
    hdr, _ = h.hello()
    check("session with HELLO alive after 64 s", hdr[2], zmp.HELLO)
    check("session with DATA only freed", d.closed_by_peer(1.0), True)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    ROOT = sys.argv[2] if len(sys.argv) > 2 else ""
    CASES[sys.argv[1]]()
    print("PASS", sys.argv[1])
