#!/usr/bin/python3
"""A small RTSP client over TCP-interleaved RTP for the playback checks:
PLAY with Scale 2.0, PAUSE, and PLAY without Range afterwards.

    rtsp_scale.py URL USER PASS

Checks: at Scale 2.0 about 20 s of recording (15 fps) arrive in 10 s and the
RTP times advance at half the recorded steps; after PAUSE no video comes;
PLAY without Range goes on from where the timeline stopped.
"""
import hashlib
import re
import socket
import sys
import time
from urllib.parse import urlparse

URL, USER, PASS = sys.argv[1:4]
u = urlparse(URL)
BASE = '%s://%s:%d%s' % (u.scheme, u.hostname, u.port or 554, u.path)
if u.query:
    BASE += '?' + u.query


def fail(text):
    print('FAIL: ' + text)
    sys.exit(1)


class Client:
    def __init__(self):
        self.s = socket.create_connection((u.hostname, u.port or 554), timeout=10)
        self.buf = b''
        self.cseq = 0
        self.auth = None
        self.session = None
        self.packets = []   # (wall time, channel, rtp timestamp)

    def _digest(self, method, uri):
        if not self.auth:
            return ''
        realm, nonce = self.auth
        ha1 = hashlib.md5(('%s:%s:%s' % (USER, realm, PASS)).encode()).hexdigest()
        ha2 = hashlib.md5(('%s:%s' % (method, uri)).encode()).hexdigest()
        resp = hashlib.md5(('%s:%s:%s' % (ha1, nonce, ha2)).encode()).hexdigest()
        return 'Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"\r\n' % (
            USER, realm, nonce, uri, resp)

    def _read_packet_or_reply(self):
        while True:
            if self.buf.startswith(b'$') and len(self.buf) >= 4:
                n = int.from_bytes(self.buf[2:4], 'big')
                if len(self.buf) >= 4 + n:
                    ch, pkt = self.buf[1], self.buf[4:4 + n]
                    self.buf = self.buf[4 + n:]
                    if len(pkt) >= 8:
                        self.packets.append((time.monotonic(), ch, int.from_bytes(pkt[4:8], 'big')))
                    return None
            elif self.buf.startswith(b'RTSP/'):
                head, sep, rest = self.buf.partition(b'\r\n\r\n')
                if sep:
                    m = re.search(rb'(?im)^content-length:\s*(\d+)', head)
                    n = int(m.group(1)) if m else 0
                    if len(rest) >= n:
                        self.buf = rest[n:]
                        return head.decode(errors='replace') + '\r\n\r\n' + rest[:n].decode(errors='replace')
            elif self.buf and not self.buf.startswith(b'$') and not self.buf.startswith(b'R'):
                fail('stream out of sync: %r' % self.buf[:16])
            d = self.s.recv(65536)
            if not d:
                fail('connection closed')
            self.buf += d

    def request(self, method, uri, extra=''):
        for _ in range(2):
            self.cseq += 1
            msg = '%s %s RTSP/1.0\r\nCSeq: %d\r\n%s%s%s\r\n' % (
                method, uri, self.cseq, self._digest(method, uri),
                'Session: %s\r\n' % self.session if self.session else '', extra)
            self.s.sendall(msg.encode())
            while True:
                r = self._read_packet_or_reply()
                if r is not None:
                    break
            if ' 401 ' in r.split('\r\n')[0] and not self.auth:
                m = re.search(r'Digest realm="([^"]*)", *nonce="([^"]*)"', r)
                if not m:
                    fail('no Digest challenge: ' + r)
                self.auth = (m.group(1), m.group(2))
                continue
            if ' 200 ' not in r.split('\r\n')[0]:
                fail('%s: %s' % (method, r))
            m = re.search(r'(?im)^Session:\s*([^;\r\n]+)', r)
            if m:
                self.session = m.group(1).strip()
            return r
        fail('%s refused after authentication' % method)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        self.s.settimeout(0.2)
        while time.monotonic() < end:
            try:
                self._read_packet_or_reply()
            except socket.timeout:
                pass
        self.s.settimeout(10)


def video_times(pkts, t0, t1):
    return sorted({ts for w, ch, ts in pkts if ch == 0 and t0 <= w < t1})


def main():
    c = Client()
    c.request('OPTIONS', BASE)
    c.request('DESCRIBE', BASE, 'Accept: application/sdp\r\n')
    c.request('SETUP', BASE + '/track1', 'Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n')
    c.request('PLAY', BASE, 'Scale: 2.0\r\n')
    t0 = time.monotonic()
    c.pump(10)
    t1 = time.monotonic()
    ts = video_times(c.packets, t0, t1)
    frames = len(ts)
    span = ((ts[-1] - ts[0]) & 0xFFFFFFFF) / 90000.0 if ts else 0
    print('Scale 2.0: %d video frames (%.1f s of 15 fps recording) in 10 s, RTP span %.2f s' %
          (frames, frames / 15.0, span))
    if not (255 <= frames <= 330) or not (8.5 <= span <= 11):
        fail('Scale 2.0: %d frames, RTP span %.2f s' % (frames, span))
    last = ts[-1]
    c.request('PAUSE', BASE)
    tp = time.monotonic()
    c.pump(2.5)
    late = video_times(c.packets, tp + 0.5, time.monotonic())
    print('PAUSE: %d video frames in the 2 s after it' % len(late))
    if late:
        fail('video goes on after PAUSE')
    before = [ts for w, ch, ts in c.packets if ch == 0]
    last = before[-1]
    c.request('PLAY', BASE)
    tr = time.monotonic()
    c.pump(3)
    after = video_times(c.packets, tr, time.monotonic())
    if not after:
        fail('nothing after PLAY without Range')
    step = ((after[0] - last) & 0xFFFFFFFF) / 90000.0
    print('PLAY without Range: %d frames in 3 s, the timeline goes on %.3f s after the last frame before PAUSE' %
          (len(after), step))
    if not (0 < step < 1.0):
        fail('the timeline did not continue: step %.3f s' % step)
    c.request('TEARDOWN', BASE)
    print('PASS')


if __name__ == '__main__':
    main()
