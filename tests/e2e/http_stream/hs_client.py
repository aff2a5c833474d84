#!/usr/bin/python3
"""A small client of the camera's HTTP multipart streaming protocol, used by
the end-to-end tests of the streaming server: Digest login on "POST /stream",
the "Key-Exchange" media key, JSON request parts, the device's parts, media
decryption and talk / user audio upload as "audio/mp2t" parts."""

import hashlib
import os
import re
import socket
import time

from Cryptodome.Cipher import AES

CLIENT_BOUNDARY = "--client-stream-boundary--"
DEVICE_PART_LINE = b"----device-stream-boundary--"


def md5_hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def pkcs7_pad(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def pkcs7_unpad(data):
    if not data:
        return data
    n = data[-1]
    if 1 <= n <= 16 and data[-n:] == bytes([n]) * n:
        return data[:-n]
    return data


class ProtocolError(Exception):
    pass


class Part:
    def __init__(self, headers, body):
        self.headers = headers
        self.body = body

    def header(self, name, default=None):
        return self.headers.get(name.lower(), default)

    @property
    def content_type(self):
        return self.header("content-type", "")


class Session:
    def __init__(self, host, port, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""
        self.key = None
        self.iv = None
        self.seq = 0
        self.session_id = None
        self.status = None
        self.challenge = None
        self.headers = {}

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # ---- bytes

    def _fill(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not data:
            raise ProtocolError("connection closed by the device")
        self.buf += data
        return True

    def _read_until(self, marker, timeout):
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            if time.monotonic() > deadline:
                raise ProtocolError("timed out waiting for %r" % marker)
            self._fill(deadline)
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _read_exact(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            if time.monotonic() > deadline:
                raise ProtocolError("timed out waiting for %d bytes" % n)
            self._fill(deadline)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_raw(self, data):
        self.sock.sendall(data)

    # ---- HTTP

    def read_status(self, timeout=10.0):
        head = self._read_until(b"\r\n\r\n", timeout).decode("latin-1")
        lines = head.split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                self.headers[k.strip().lower()] = v.strip()
        return self.status

    def post(self, auth=None, path="/stream"):
        req = "POST %s HTTP/1.1\r\nContent-Type: multipart/mixed;boundary=%s\r\nUser-Agent: hs_client\r\n" % (
            path, CLIENT_BOUNDARY)
        if auth:
            req += "Authorization: %s\r\n" % auth
        req += "\r\n"
        self.send_raw(req.encode())
        return self.read_status()

    @staticmethod
    def parse_challenge(value):
        if not value.startswith("Digest "):
            raise ProtocolError("not a Digest challenge: %s" % value)
        return dict(re.findall(r'(\w+)="([^"]*)"', value))

    def digest(self, user, credential, uri="/stream", nc="00000001", cnonce=None):
        ch = self.challenge
        cnonce = cnonce or os.urandom(8).hex()
        ha1 = md5_hex("%s:%s:%s" % (user, ch["realm"], credential))
        ha2 = md5_hex("POST:%s" % uri)
        resp = md5_hex("%s:%s:%s:%s:%s:%s" % (ha1, ch["nonce"], nc, cnonce, "auth", ha2))
        return ('Digest username="%s",realm="%s",nonce="%s",uri="%s",algorithm="MD5",qop="auth",'
                'cnonce="%s",nc=%s,response="%s",opaque="%s"' % (user, ch["realm"], ch["nonce"], uri, cnonce, nc,
                                                                 resp, ch.get("opaque", "")))

    def login(self, user, credential, path="/stream"):
        if self.post(path=path) != 401:
            raise ProtocolError("first POST answered %d" % self.status)
        self.challenge = self.parse_challenge(self.headers["www-authenticate"])
        status = self.post(self.digest(user, credential), path=path)
        if status != 200:
            return status
        self.set_key(credential)
        return status

    def set_key(self, credential):
        kx = dict(re.findall(r'(\w+)="([^"]*)"', self.headers.get("key-exchange", "")))
        self.kx = kx
        nonce = kx["nonce"]
        self.key = hashlib.md5(("%s:%s" % (nonce, credential)).encode()).digest()
        self.iv = hashlib.md5(("%s:%s" % (kx["username"], nonce)).encode()).digest()

    # ---- parts

    def decrypt(self, data):
        if len(data) % 16:
            raise ProtocolError("cipher text of %d bytes" % len(data))
        return pkcs7_unpad(AES.new(self.key, AES.MODE_CBC, self.iv).decrypt(data))

    def encrypt(self, data):
        return AES.new(self.key, AES.MODE_CBC, self.iv).encrypt(pkcs7_pad(data))

    def send_part(self, content_type, body, encrypt=False, extra=None):
        if encrypt:
            body = self.encrypt(body)
        head = "%s\r\nContent-Type: %s\r\nContent-Length: %d\r\n" % (CLIENT_BOUNDARY, content_type, len(body))
        if encrypt:
            head += "X-If-Encrypt: 1\r\n"
        for k, v in (extra or {}).items():
            head += "%s: %s\r\n" % (k, v)
        self.send_raw(head.encode() + b"\r\n" + body + b"\r\n")

    def request(self, method, params, encrypt=False):
        self.seq += 1
        import json
        body = json.dumps({"type": "request", "seq": self.seq, "params": dict(method=method, **params)}).encode()
        self.send_part("application/json", body, encrypt)
        return self.seq

    def read_part(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        # Skip anything before the next part line (the CR LF ending the last).
        while True:
            while DEVICE_PART_LINE not in self.buf:
                if time.monotonic() > deadline:
                    raise ProtocolError("timed out waiting for a part")
                self._fill(deadline)
            i = self.buf.index(DEVICE_PART_LINE)
            self.buf = self.buf[i:]
            break
        head = self._read_until(b"\r\n\r\n", max(0.1, deadline - time.monotonic())).decode("latin-1")
        lines = head.split("\r\n")
        if lines[0] != DEVICE_PART_LINE.decode():
            raise ProtocolError("bad part line %r" % lines[0])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        n = int(headers["content-length"])
        body = self._read_exact(n + 2, max(0.1, deadline - time.monotonic()))
        if body[-2:] != b"\r\n":
            raise ProtocolError("part not ended by CR LF")
        return Part(headers, body[:-2])

    def read_json(self, timeout=10.0, want=None):
        """The next JSON part (media parts before it are returned in
        self.skipped)."""
        import json
        self.skipped = []
        deadline = time.monotonic() + timeout
        while True:
            p = self.read_part(max(0.1, deadline - time.monotonic()))
            if p.content_type.startswith("application/json"):
                body = p.body
                if p.header("x-if-encrypt", "0") != "0":
                    body = self.decrypt(body)
                msg = json.loads(body)
                if want is None or want(msg):
                    return msg
            else:
                self.skipped.append(p)

    def media_payload(self, part):
        if part.header("x-if-encrypt", "0") != "0":
            return self.decrypt(part.body)
        return part.body


# ---- MPEG-TS for talk and upload

def _crc32(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def _ts_packet(pid, cc, payload, pusi):
    head = bytes([0x47, (0x40 if pusi else 0) | (pid >> 8), pid & 0xFF])
    room = 184
    if len(payload) >= room:
        return head + bytes([0x10 | cc]) + payload[:room], payload[room:]
    gap = room - len(payload)
    if gap == 1:
        af = bytes([0])
    else:
        af = bytes([gap - 1, 0]) + b"\xff" * (gap - 2)
    return head + bytes([0x30 | cc]) + af + payload, b""


def _section_packets(pid, cc, section):
    data = b"\x00" + section
    pkt, _ = _ts_packet(pid, cc, data, True)
    return pkt


def ts_audio(frames, pts0=0, stream_type=0x90):
    """MPEG-TS carrying G.711 frames (bytes each) as PES on PID 0x45."""
    pat_body = bytes([0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x12])
    pat = pat_body + _crc32(pat_body).to_bytes(4, "big")
    pmt_body = bytes([0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE0, 0x45, 0xF0, 0x00,
                      stream_type, 0xE0, 0x45, 0xF0, 0x00])
    pmt = pmt_body + _crc32(pmt_body).to_bytes(4, "big")
    out = _section_packets(0, 0, pat) + _section_packets(0x12, 0, pmt)
    cc = 0
    pts = pts0
    for f in frames:
        p = pts & ((1 << 33) - 1)
        pts_bytes = bytes([0x21 | ((p >> 29) & 0x0E), (p >> 22) & 0xFF, 0x01 | ((p >> 14) & 0xFE),
                           (p >> 7) & 0xFF, 0x01 | ((p << 1) & 0xFE)])
        pes = b"\x00\x00\x01\xC0" + (len(f) + 8).to_bytes(2, "big") + b"\x80\x80\x05" + pts_bytes + f
        first = True
        while pes:
            pkt, pes = _ts_packet(0x45, cc, pes, first)
            out += pkt
            cc = (cc + 1) & 15
            first = False
        pts += len(f) * 90 // 8
    return out


def alaw_tone(seconds, freq=440.0):
    """G.711 A-law of a sine tone at 8 kHz."""
    import math
    out = bytearray()
    for i in range(int(8000 * seconds)):
        s = int(12000 * math.sin(2 * math.pi * freq * i / 8000))
        out.append(_alaw(s))
    return bytes(out)


def _alaw(sample):
    sign = 0x80 if sample >= 0 else 0x00
    if sample < 0:
        sample = -sample - 1
    sample = min(sample, 32635)
    if sample >= 256:
        exp = 7
        mask = 0x4000
        while not (sample & mask) and exp > 1:
            exp -= 1
            mask >>= 1
        mant = (sample >> (exp + 3)) & 0x0F
        val = (exp << 4) | mant
    else:
        val = sample >> 4
    return (val | sign) ^ 0x55
