#!/usr/bin/python3
"""Reference client of the camera's HTTP streaming protocol ("POST /stream"),
written from the protocol description and the product data alone, never from
the server's code, so that the end-to-end tests check the camera's streaming
server against the protocol rather than against itself.

Protocol, as this client speaks it:

  1. POST /stream with "Content-Type: multipart/mixed;boundary=B" (B the
     client's boundary) and no body length; the device answers
       HTTP/1.0 401 Unauthorized ... WWW-Authenticate: Digest realm="R",
       algorithm="MD5",encrypt_type="3",qop="auth",nonce="N",opaque="O"
     and the client sends the same POST again on the same connection with
       Authorization: Digest username=..., realm, nonce, uri="/stream",
       algorithm=MD5, qop=auth, nc, cnonce, opaque, response
     (RFC 2617, MD5, qop "auth"; the password is root's stored credential
     text, SHA-256 of the password as 64 upper-case hex digits).
  2. HTTP/1.0 200 OK with "Content-Type: multipart/mixed;boundary=
     --device-stream-boundary--" and
       Key-Exchange: cipher="AES_128_CBC" username="U" padding="PKCS7_16"
       algorithm="MD5" encrypt_type="3" nonce="K"
     media key = MD5(K ":" credential), media IV = MD5(U ":" K).
  3. From then on parts both ways. Each part: "--" boundary, CR LF, headers
     (Content-Type, Content-Length, X-Session-Id, X-If-Encrypt, ...), an
     empty line, the body, CR LF.
       client -> device  application/json requests {"type":"request",
                         "seq":n,"params":{"method":"get"|"do",...}};
                         audio/mp2t talk and upload audio (G.711 in TS)
       device -> client  application/json responses and notifications,
                         video/mp2t media (TS), image/jpeg pictures;
                         X-If-Encrypt 1: AES-128-CBC with the media key,
                         every part from the same IV, PKCS#7 padding.
  4. After a "stop" the session is back at its start: another stream needs
     another POST /stream (answered 200 OK without a new challenge); the
     device may also send such a 200 OK unasked right after the "stop"
     response, which the client checks and takes.

Command line (see --help; TS goes to stdout or --out, everything the device
says goes to stderr, one line each):

  httpstream.py [--host H] [--port P] [--tls] [--user U]
                [--password PW | --credential C] COMMAND ...
    probe                    authenticate and print the Key-Exchange
    preview main|minor       [--seconds N] [--out F] [--audio-out F]
                             [--video-out F] [--switch main|minor
                             --switch-after S]
    playback --start-time T  [--scale a/b] [--event-type 1,2] ...
    download --start-time T --end-time T ...
    picture --start-time T   [--out F]
    talk --file F.g711       [--mode half_duplex|aec]
    upload --file F.g711     (--name NAME | --id N) [--type alarm|...]
    raw JSON                 one JSON request; prints what comes back

Exit status: 0 success; 1 the device refused (a non-zero "error_code", a
4xx status, a refused Digest answer); 2 usage, transport or protocol error.

As a library: StreamClient(host, port, user=..., password=... or
credential=...) with open(), get_preview(), get_playback(), get_download(),
get_picture(), get_talk(), get_upload(), do(), stop(), send_json(),
send_audio(), next_event(), wait_response(), close(); TsMuxer, TsDemuxer,
DeviceStreamParser and the crypto helpers are usable on their own.
"""
import argparse
import hashlib
import json
import re
import secrets
import select
import socket
import ssl
import sys
import time

from Cryptodome.Cipher import AES


# ---- product values (docs/product-data.md; the self-test compares them) ----

DEFAULT_PORT = 8800                  # http_stream_port
ROOT_USERNAME = "admin"              # root_username
ROOT_PASSWD = ("5C0FFEE1D2E3F40516273849AB5CDE6F"
               "708192A3B4C5D6E7F8091A2B3C4D5E6F")   # root_passwd (factory)
MANUFACTURER = "ORVA"                # manufacturer
REALM = MANUFACTURER + " IP-Camera"
DIGEST_OPAQUE = "31415926535897932384626433"          # http_digest_opaque
NO_ACCOUNT_CREDENTIAL = "orva-stream-no-account"      # http_no_account_credential
NO_ACCOUNT_USER = "none"
USR_DEF_START_FILE_ID = 20           # usr_def_start_file_id

# ---- protocol constants ----------------------------------------------------

STREAM_PATH = "/stream"
SERVER_NAME = "Radovoz"
DEVICE_BOUNDARY = "--device-stream-boundary--"
CLIENT_BOUNDARY = "--client-stream-boundary--"
AUTH_VALUE_MAX = 256         # the device reads at most this much of the value
JSON_PART_MAX = 1024         # the device takes at most this much JSON
AUDIO_PIECE_MAX = 5120       # the device feeds (and decrypts) audio in such pieces
RECV_BUFFER = 8188           # the device's receive buffer: a part must fit

TS_PACKET = 188
PID_PAT = 0x0000
PID_PMT = 0x0012
PID_VIDEO = 0x0044
PID_AUDIO = 0x0045
PID_MARKER = 0x1FFF
ST_H264 = 0x1B
ST_H265 = 0x24
ST_G711A = 0x90
ST_G711U = 0x91
SID_VIDEO = 0xE0
SID_AUDIO = 0xC0
G711_RATE = 8000

# Streaming error codes of JSON responses.
ERROR_NAMES = {
    -52405: "stream limit reached",
    -52411: "talk limit reached or an upload already running",
    -52422: "storage not available",
    -52423: "user audio name conflict",
    -52409: "user audio list full or file error",
    -52203: "unknown stream type",
    -52202: "no such session",
    -52208: "no free session",
}

PART_HEADERS = {
    # what each kind of device part carries, in order
    "response": ["content-type", "content-length", "x-if-encrypt"],
    "notification": ["content-type", "content-length", "x-session-id",
                     "x-if-encrypt"],
    "media": ["content-type", "content-length", "x-session-id",
              "x-if-encrypt", "x-data-sequence"],
    "media_download": ["content-type", "content-length", "x-session-id",
                       "x-if-encrypt", "x-data-sequence", "x-data-pts",
                       "x-if-iframe"],
    "picture": ["content-type", "content-length", "x-session-id",
                "x-if-encrypt", "snapshot_ts"],
}

DATE_RE = re.compile(r"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} "
                     r"\d{2}:\d{2}:\d{2} (GMT|UTC)")
NONCE_RE = re.compile(r"[0-9a-f]{32}")
CHALLENGE_RE = re.compile(
    r'Digest realm="([^"]*)",algorithm="MD5",encrypt_type="3",qop="auth",'
    r'nonce="([^"]*)",opaque="([^"]*)"')
KEY_EXCHANGE_RE = re.compile(
    r'cipher="AES_128_CBC" username="([^"]*)" padding="PKCS7_16" '
    r'algorithm="MD5" encrypt_type="3" nonce="([^"]*)"')


class ClientError(Exception):
    """Transport failure or a usage mistake."""


class ProtocolError(ClientError):
    """What the device sent breaks the protocol."""


class Refused(ClientError):
    """The device refused: a non-zero "error_code" (`error_code`, `params`)
    or an HTTP status other than 200 (`status`)."""

    def __init__(self, message, error_code=None, params=None, status=None):
        super().__init__(message)
        self.error_code = error_code
        self.params = params
        self.status = status


class AuthRefused(Refused):
    """The Digest answer was refused (a second 401)."""


class Checker:
    """Collects what the device got wrong. Strict: the first mismatch raises
    ProtocolError; lenient: each is reported through `warn` and kept."""

    def __init__(self, strict=True, warn=None):
        self.strict = strict
        self.warn = warn
        self.problems = []

    def fail(self, message):
        self.problems.append(message)
        if self.strict:
            raise ProtocolError(message)
        if self.warn:
            self.warn("protocol mismatch: " + message)

    def expect(self, cond, message):
        if not cond:
            self.fail(message)
        return cond


# ---- crypto ----------------------------------------------------------------

def _b(x):
    return x if isinstance(x, bytes) else str(x).encode("utf-8")


def md5_hex(*parts):
    return hashlib.md5(b"".join(_b(p) for p in parts)).hexdigest()


def credential_from_password(password):
    """The stored credential text of an account: SHA-256 of the password as
    64 upper-case hex digits."""
    return hashlib.sha256(_b(password)).hexdigest().upper()


def digest_response(user, realm, password, method, uri, nonce, nc, cnonce,
                    qop="auth"):
    """RFC 2617 response with MD5 (qop "auth", or the old form without qop)."""
    ha1 = md5_hex(user, ":", realm, ":", password)
    ha2 = md5_hex(method, ":", uri)
    if qop:
        return md5_hex(ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2)
    return md5_hex(ha1, ":", nonce, ":", ha2)


def authorization_value(user, realm, password, nonce, opaque, cnonce=None,
                        nc="00000001", method="POST", uri=STREAM_PATH):
    """The "Authorization:" value. The device reads at most 256 bytes of it,
    so the spaces after the commas are left out when they would not fit."""
    if cnonce is None:
        cnonce = secrets.token_hex(8)
    resp = digest_response(user, realm, password, method, uri, nonce, nc, cnonce)
    fields = ['username="%s"' % user, 'realm="%s"' % realm,
              'nonce="%s"' % nonce, 'uri="%s"' % uri, "algorithm=MD5",
              "qop=auth", "nc=%s" % nc, 'cnonce="%s"' % cnonce]
    if opaque is not None:
        fields.append('opaque="%s"' % opaque)
    fields.append('response="%s"' % resp)
    value = "Digest " + ", ".join(fields)
    if len(value) > AUTH_VALUE_MAX:
        value = "Digest " + ",".join(fields)
    return value


def media_key(nonce, credential, username):
    """(key, iv) of the media encryption: MD5(nonce ":" credential) and
    MD5(username ":" nonce), 16 raw bytes each."""
    key = hashlib.md5(_b(nonce) + b":" + _b(credential)).digest()
    iv = hashlib.md5(_b(username) + b":" + _b(nonce)).digest()
    return key, iv


def pkcs7_pad(data, block=16):
    n = block - len(data) % block
    return bytes(data) + bytes([n]) * n


def pkcs7_unpad(data, block=16):
    """The data without its padding; ProtocolError unless the padding is
    sound: whole blocks, last byte n in 1..16 and the n-1 before it n."""
    if not data or len(data) % block:
        raise ProtocolError("encrypted data of %d bytes is not whole %d-byte "
                            "blocks" % (len(data), block))
    n = data[-1]
    if n < 1 or n > block or data[-n:] != bytes([n]) * n:
        raise ProtocolError("bad PKCS#7 padding (last byte %d)" % n)
    return bytes(data[:-n])


def aes_cbc_raw(key, iv, data, encrypt):
    c = AES.new(key, AES.MODE_CBC, iv)
    return c.encrypt(data) if encrypt else c.decrypt(data)


def encrypt_part(key, iv, plain):
    """Padded and encrypted from a fresh copy of the IV (no chaining between
    parts)."""
    return aes_cbc_raw(key, iv, pkcs7_pad(plain), True)


def decrypt_part(key, iv, data):
    if len(data) == 0 or len(data) % 16:
        raise ProtocolError("encrypted part of %d bytes is not whole AES "
                            "blocks" % len(data))
    return pkcs7_unpad(aes_cbc_raw(key, iv, bytes(data), False))


# ---- HTTP status blocks ----------------------------------------------------

class StatusReply:
    """An HTTP status line with its header lines (the device's 200, 401, 400,
    404, 406 and 429 replies; they may come between parts)."""

    def __init__(self, raw):
        self.raw = raw
        text = raw.decode("latin-1")
        lines = text.split("\r\n")
        while lines and lines[-1] == "":
            lines.pop()
        self.status_line = lines[0] if lines else ""
        m = re.match(r"(HTTP/\d\.\d) (\d{3}) ?(.*)$", self.status_line)
        if not m:
            raise ProtocolError("bad status line %r" % self.status_line)
        self.version, self.code, self.reason = m.group(1), int(m.group(2)), m.group(3)
        self.lines = lines[1:]
        self.headers = []
        for line in self.lines:
            name, sep, value = line.partition(":")
            if not sep:
                raise ProtocolError("bad header line %r in the %d reply"
                                    % (line, self.code))
            self.headers.append((name.strip(), value.strip()))
        self.body = b""

    def get(self, name, default=None):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def __repr__(self):
        return "<%s>" % self.status_line


def _check_lines(reply, expected, checker, what):
    """expected: list of (name, value or compiled regex or None)."""
    names = [n for n, _ in reply.headers]
    want = [n for n, _ in expected]
    checker.expect(names == want, "%s header lines %s, expected %s"
                   % (what, names, want))
    for name, pattern in expected:
        value = reply.get(name)
        if value is None or pattern is None:
            continue
        if hasattr(pattern, "fullmatch"):
            checker.expect(pattern.fullmatch(value) is not None,
                           "%s %s: %r" % (what, name, value))
        else:
            checker.expect(value == pattern, "%s %s: %r, expected %r"
                           % (what, name, value, pattern))


def _quoted_params(text):
    return dict(re.findall(r'([A-Za-z_]+)="([^"]*)"', text))


class Challenge:
    def __init__(self, realm, nonce, opaque, qop, algorithm):
        self.realm, self.nonce, self.opaque = realm, nonce, opaque
        self.qop, self.algorithm = qop, algorithm


def check_challenge(reply, checker, expect_realm=REALM,
                    expect_opaque=DIGEST_OPAQUE):
    """Checks a 401 against the described text and returns its Challenge."""
    checker.expect(reply.status_line == "HTTP/1.0 401 Unauthorized",
                   "status line %r, expected 'HTTP/1.0 401 Unauthorized'"
                   % reply.status_line)
    _check_lines(reply, [("Server", SERVER_NAME), ("Date", DATE_RE),
                         ("Pragma", "no-cache"), ("Cache-Control", "no-cache"),
                         ("Content-Length", "0"), ("WWW-Authenticate", None),
                         ("Connection", "close")], checker, "401")
    value = reply.get("WWW-Authenticate")
    if value is None:
        raise ProtocolError("401 without WWW-Authenticate")
    m = CHALLENGE_RE.fullmatch(value)
    if m:
        realm, nonce, opaque = m.groups()
        qop, algorithm = "auth", "MD5"
    else:
        checker.fail("WWW-Authenticate %r is not the described Digest "
                     "challenge" % value)
        if not value.startswith("Digest "):
            raise ProtocolError("challenge is not Digest: %r" % value)
        p = _quoted_params(value)
        realm, nonce, opaque = p.get("realm"), p.get("nonce"), p.get("opaque")
        qop, algorithm = p.get("qop"), p.get("algorithm", "MD5")
        if realm is None or nonce is None:
            raise ProtocolError("challenge without realm or nonce: %r" % value)
    if expect_realm is not None:
        checker.expect(realm == expect_realm, "realm %r, expected %r"
                       % (realm, expect_realm))
    checker.expect(NONCE_RE.fullmatch(nonce) is not None,
                   "nonce %r is not 32 lower-case hex digits" % nonce)
    if opaque is not None:
        checker.expect(re.fullmatch(r"\d{26}", opaque) is not None,
                       "opaque %r is not 26 decimal digits" % opaque)
        if expect_opaque is not None:
            checker.expect(opaque == expect_opaque, "opaque %r, expected %r"
                           % (opaque, expect_opaque))
    return Challenge(realm, nonce, opaque, qop, algorithm)


REFUSAL_LINES = {
    400: "HTTP/1.0 400 Bad Request",
    404: "HTTP/1.0 404 Stream Not Found",
    406: "HTTP/1.0 406 Not Acceptable",
    429: "HTTP/1.0 429 Stream Up To Limit",
}


def check_refusal(reply, checker):
    """Checks one of the device's short refusals (400, 404, 406, 429).
    A 400 carries only "Date"; the others "CSeq" and "Date"."""
    want = REFUSAL_LINES.get(reply.code)
    checker.expect(want is not None and reply.status_line == want,
                   "status line %r is none of the described refusals"
                   % reply.status_line)
    lines = [("Date", DATE_RE)]
    if reply.code != 400:
        lines.insert(0, ("CSeq", re.compile(r"\d+")))
    _check_lines(reply, lines, checker, "%d" % reply.code)


class KeyExchange:
    def __init__(self, username, nonce, boundary):
        self.username, self.nonce, self.boundary = username, nonce, boundary


def check_ok(reply, checker, expect_user=None):
    """Checks a 200 against the described text; returns its KeyExchange."""
    checker.expect(reply.status_line == "HTTP/1.0 200 OK",
                   "status line %r, expected 'HTTP/1.0 200 OK'"
                   % reply.status_line)
    ctype = "multipart/mixed;boundary=" + DEVICE_BOUNDARY
    _check_lines(reply, [("Server", SERVER_NAME), ("Date", DATE_RE),
                         ("Content-Type", ctype), ("Pragma", "no-cache"),
                         ("Cache-Control", "no-cache"), ("Key-Exchange", None),
                         ("Connection", "close")], checker, "200")
    boundary = DEVICE_BOUNDARY
    ct = reply.get("Content-Type") or ""
    m = re.search(r"boundary=\"?([^\";\r\n]+)", ct)
    if m:
        boundary = m.group(1).strip()
    kx = reply.get("Key-Exchange")
    if kx is None:
        raise ProtocolError("200 OK without Key-Exchange")
    m = KEY_EXCHANGE_RE.fullmatch(kx)
    if m:
        username, nonce = m.groups()
    else:
        checker.fail("Key-Exchange %r is not the described text" % kx)
        p = _quoted_params(kx)
        username, nonce = p.get("username"), p.get("nonce")
        if username is None or nonce is None:
            raise ProtocolError("Key-Exchange without username or nonce")
    checker.expect(NONCE_RE.fullmatch(nonce) is not None,
                   "Key-Exchange nonce is not 32 lower-case hex digits")
    if expect_user is not None:
        checker.expect(username == expect_user,
                       "Key-Exchange username %r, expected %r"
                       % (username, expect_user))
    return KeyExchange(username, nonce, boundary)


# ---- the device's byte stream ----------------------------------------------

class Part:
    """One part of the device's multipart reply. `headers` keeps the header
    lines in order; `body` is what came on the wire, `plain` the body after
    decryption (set by the client), `json` the parsed JSON of a JSON part."""

    def __init__(self, headers, body, raw_head):
        self.headers = headers
        self.body = body
        self.raw_head = raw_head
        self.plain = None
        self.json = None
        self.kind = None

    def get(self, name, default=None):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def int_header(self, name):
        v = self.get(name)
        if v is None or not re.fullmatch(r"-?\d+", v):
            return None
        return int(v)

    @property
    def content_type(self):
        return (self.get("Content-Type") or "").strip()

    def __repr__(self):
        return "<Part %s %d bytes>" % (self.content_type, len(self.body))


class EndOfStream:
    """The closing delimiter ("--" boundary "--")."""


class DeviceStreamParser:
    """Incremental parser of what the device sends: HTTP status blocks and
    multipart parts in any order. feed(bytes) returns the complete items
    (StatusReply, Part, EndOfStream) found so far."""

    def __init__(self, boundary=DEVICE_BOUNDARY, checker=None):
        self.boundary = boundary
        self.checker = checker or Checker()
        self.buf = bytearray()
        self._status = None      # a status block waiting for its body

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            item = self._one()
            if item is None:
                return out
            out.append(item)

    def pending(self):
        return len(self.buf)

    def _one(self):
        buf = self.buf
        if self._status is not None:
            n = int(self._status.get("Content-Length", "0") or 0)
            if len(buf) < n:
                return None
            self._status.body = bytes(buf[:n])
            del buf[:n]
            st, self._status = self._status, None
            return st
        # blank lines between items are allowed
        while buf[:2] == b"\r\n":
            del buf[:2]
        if not buf:
            return None
        if buf[:1] == b"H":
            if len(buf) < 5:
                return None
            if buf[:5] != b"HTTP/":
                raise ProtocolError("device sent %r where a part or a "
                                    "status line should start" % bytes(buf[:40]))
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                if len(buf) > 16384:
                    raise ProtocolError("status block without an end")
                return None
            st = StatusReply(bytes(buf[:end + 2]))
            del buf[:end + 4]
            cl = st.get("Content-Length")
            if cl and cl.isdigit() and int(cl) > 0:
                self._status = st
                return self._one()
            return st
        if buf[:1] != b"-":
            raise ProtocolError("device sent %r where a part or a status "
                                "line should start" % bytes(buf[:40]))
        eol = buf.find(b"\r\n")
        if eol < 0:
            if len(buf) > 512:
                raise ProtocolError("delimiter line without an end: %r"
                                    % bytes(buf[:60]))
            return None
        line = bytes(buf[:eol]).decode("latin-1")
        delim = "--" + self.boundary
        if line == delim + "--":
            del buf[:eol + 2]
            return EndOfStream()
        if line != delim:
            raise ProtocolError("part delimiter %r, expected %r" % (line, delim))
        head_end = buf.find(b"\r\n\r\n", eol)
        if head_end < 0:
            if len(buf) > 16384:
                raise ProtocolError("part headers without an end")
            return None
        head = bytes(buf[eol + 2:head_end]).decode("latin-1")
        headers = []
        for hl in head.split("\r\n"):
            name, sep, value = hl.partition(":")
            if not sep:
                raise ProtocolError("bad part header line %r" % hl)
            headers.append((name.strip(), value.strip()))
        part = Part(headers, b"", bytes(buf[:head_end + 4]))
        length = part.int_header("Content-Length")
        if length is None or length < 0:
            raise ProtocolError("part without a valid Content-Length: %r" % head)
        start = head_end + 4
        if len(buf) < start + length + 2:
            return None
        part.body = bytes(buf[start:start + length])
        tail = bytes(buf[start + length:start + length + 2])
        if tail == b"\r\n":
            del buf[:start + length + 2]
        else:
            self.checker.fail("part (%s, %d bytes) not followed by CR LF but "
                              "%r" % (part.content_type, length, tail))
            del buf[:start + length]
        return part


# ---- MPEG-TS ---------------------------------------------------------------

def crc32_mpeg2(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def _be16(b, o):
    return (b[o] << 8) | b[o + 1]


def pts_bytes(pts, prefix=0x2):
    pts &= (1 << 33) - 1
    return bytes([(prefix << 4) | ((pts >> 29) & 0x0E) | 1,
                  (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1,
                  (pts >> 7) & 0xFF, ((pts << 1) & 0xFE) | 1])


def parse_pts(b):
    return (((b[0] >> 1) & 0x07) << 30) | (b[1] << 22) | ((b[2] >> 1) << 15) \
        | (b[3] << 7) | (b[4] >> 1)


def pcr_bytes(base, ext=0):
    base &= (1 << 33) - 1
    return bytes([(base >> 25) & 0xFF, (base >> 17) & 0xFF, (base >> 9) & 0xFF,
                  (base >> 1) & 0xFF, ((base & 1) << 7) | 0x7E | ((ext >> 8) & 1),
                  ext & 0xFF])


def pes_header(stream_id, payload_len, pts):
    plen = payload_len + 8
    if plen > 0xFFFF:
        plen = 0
    return bytes([0, 0, 1, stream_id, plen >> 8, plen & 0xFF, 0x80, 0x80, 5]) \
        + pts_bytes(pts)


class TsMuxer:
    """A small muxer for the audio the client sends (talk, upload): PAT,
    PMT with the one audio stream, and one PES per frame, with a PCR on the
    audio PID now and then."""

    def __init__(self, stream_type=ST_G711A, pid=PID_AUDIO, pmt_pid=PID_PMT,
                 program=1, stream_id=SID_AUDIO, psi_every=25, pcr_every=25,
                 ts_id=1):
        self.stream_type, self.pid, self.pmt_pid = stream_type, pid, pmt_pid
        self.program, self.stream_id = program, stream_id
        self.psi_every, self.pcr_every, self.ts_id = psi_every, pcr_every, ts_id
        self.cc = {PID_PAT: 0, pmt_pid: 0, pid: 0}
        self.frames = 0

    def _section_packet(self, pid, section):
        payload = b"\x00" + section          # pointer field
        payload += b"\xff" * (184 - len(payload))
        hdr = bytes([0x47, 0x40 | (pid >> 8), pid & 0xFF, 0x10 | self.cc[pid]])
        self.cc[pid] = (self.cc[pid] + 1) & 15
        return hdr + payload

    @staticmethod
    def _section(table_id, ext_id, body):
        length = 5 + len(body) + 4
        sec = bytes([table_id, 0xB0 | (length >> 8), length & 0xFF,
                     ext_id >> 8, ext_id & 0xFF, 0xC1, 0, 0]) + body
        return sec + crc32_mpeg2(sec).to_bytes(4, "big")

    def pat(self):
        body = bytes([self.program >> 8, self.program & 0xFF,
                      0xE0 | (self.pmt_pid >> 8), self.pmt_pid & 0xFF])
        return self._section_packet(PID_PAT, self._section(0, self.ts_id, body))

    def pmt(self):
        body = bytes([0xE0 | (self.pid >> 8), self.pid & 0xFF, 0xF0, 0,
                      self.stream_type, 0xE0 | (self.pid >> 8), self.pid & 0xFF,
                      0xF0, 0])
        return self._section_packet(self.pmt_pid,
                                    self._section(2, self.program, body))

    def psi(self):
        return self.pat() + self.pmt()

    def pes_packets(self, data, pcr=None):
        out = bytearray()
        pos, first = 0, True
        while first or pos < len(data):
            af_body = (bytes([0x10]) + pcr_bytes(pcr)) if (first and pcr is not None) else None
            room = 184 - (1 + len(af_body) if af_body is not None else 0)
            chunk = data[pos:pos + room]
            gap = room - len(chunk)
            if af_body is None and gap > 0:
                alen = 183 - len(chunk)
                af = bytes([alen]) + ((b"\x00" + b"\xff" * (alen - 1)) if alen else b"")
            elif af_body is not None:
                af = bytes([len(af_body) + gap]) + af_body + b"\xff" * gap
            else:
                af = b""
            hdr = bytes([0x47, (0x40 if first else 0) | (self.pid >> 8),
                         self.pid & 0xFF, (0x30 if af else 0x10) | self.cc[self.pid]])
            self.cc[self.pid] = (self.cc[self.pid] + 1) & 15
            pkt = hdr + af + chunk
            assert len(pkt) == TS_PACKET
            out += pkt
            pos += len(chunk)
            first = False
        return bytes(out)

    def frame(self, payload, pts):
        """TS of one audio frame (PTS in 90 kHz), with PAT and PMT first on
        the first frame and every psi_every frames."""
        out = b""
        if self.psi_every and self.frames % self.psi_every == 0:
            out += self.psi()
        pcr = pts if (self.pcr_every and self.frames % self.pcr_every == 0) else None
        out += self.pes_packets(pes_header(self.stream_id, len(payload), pts)
                                + bytes(payload), pcr)
        self.frames += 1
        return out


class TsDemuxer:
    """Demuxer of the device's TS: programs from PAT and PMT, PES
    reassembly per elementary PID, the device's marker packets on PID
    0x1FFF. on_pes(pid, stream_type, stream_id, pts, payload) gets each
    complete PES. Structural faults go to the checker; continuity gaps are
    counted."""

    def __init__(self, on_pes=None, checker=None):
        self.on_pes = on_pes
        self.checker = checker or Checker()
        self.reset()

    def reset(self):
        self.pmt_pids = {}          # PMT PID -> program number
        self.streams = {}           # elementary PID -> stream type
        self.pcr_pid = None
        self.pat_seen = self.pmt_seen = 0
        self.pat_version = self.pmt_version = self.ts_id = None
        self.cc = {}
        self.cc_errors = 0
        self.packets = 0
        self.pcrs = 0
        self.key_markers = []       # key-frame time values
        self.interval_markers = 0
        self.unknown_pid = 0
        self.orphan_payload = 0
        self.truncated_pes = 0
        self.pes_count = {}
        self._pes = {}              # pid -> [bytearray, expected total or 0]
        self._rest = b""

    def feed(self, data):
        data = self._rest + bytes(data)
        n = len(data) - len(data) % TS_PACKET
        for off in range(0, n, TS_PACKET):
            self._packet(data[off:off + TS_PACKET])
        self._rest = data[n:]

    def flush(self):
        """End of input: a PES of unknown length that was being collected is
        complete now; one of known length is counted as truncated."""
        for pid, (buf, total) in list(self._pes.items()):
            if total == 0 and buf:
                self._emit(pid, buf)
            elif buf:
                self.truncated_pes += 1
        self._pes.clear()

    def _packet(self, p):
        self.packets += 1
        if p[0] != 0x47:
            self.checker.fail("TS packet without sync byte (0x%02x)" % p[0])
            return
        if p[1] & 0x80:
            self.checker.fail("TS packet with the transport error flag")
        pusi = bool(p[1] & 0x40)
        pid = ((p[1] & 0x1F) << 8) | p[2]
        afc = (p[3] >> 4) & 3
        cc = p[3] & 0x0F
        if pid == PID_MARKER:
            self._marker(p)
            return
        off = 4
        if afc & 2:
            alen = p[4]
            off = 5 + alen
            if off > TS_PACKET or (afc == 3 and off >= TS_PACKET):
                self.checker.fail("adaptation field of %d bytes on PID 0x%x"
                                  % (alen, pid))
                return
            if alen and p[5] & 0x10:
                self.pcrs += 1
        if afc == 0:
            self.checker.fail("TS packet with adaptation_field_control 0")
            return
        if not afc & 1:
            return
        last = self.cc.get(pid)
        if last is not None and (last + 1) & 15 != cc:
            self.cc_errors += 1
        self.cc[pid] = cc
        payload = p[off:]
        if pid == PID_PAT or pid in self.pmt_pids:
            self._section(pid, payload, pusi)
        elif pid in self.streams:
            self._pes_packet(pid, payload, pusi)
        else:
            self.unknown_pid += 1

    def _marker(self, p):
        self.checker.expect(p[3] & 0xF0 == 0x10 and not p[1] & 0x40,
                            "marker packet header %s" % p[:4].hex())
        kind = p[4]
        if kind == 1:
            self.key_markers.append(int.from_bytes(p[7:15], "big", signed=True))
        elif kind == 0:
            self.interval_markers += 1
            self.checker.expect(p[7:15] == b"\xff" * 8,
                                "interval marker bytes 7-14 are not 0xFF")
        else:
            self.checker.fail("marker packet of kind %d" % kind)
        self.checker.expect(p[15:] == b"\xff" * (TS_PACKET - 15),
                            "marker packet not filled with 0xFF")

    def _section(self, pid, payload, pusi):
        if not pusi:
            self.checker.fail("PSI on PID 0x%x continues over packets" % pid)
            return
        ptr = payload[0]
        sec = payload[1 + ptr:]
        if len(sec) < 3:
            self.checker.fail("PSI section cut short on PID 0x%x" % pid)
            return
        table_id = sec[0]
        length = ((sec[1] & 0x0F) << 8) | sec[2]
        total = 3 + length
        if total > len(sec) or length < 9:
            self.checker.fail("PSI section_length %d does not fit" % length)
            return
        sec = sec[:total]
        if crc32_mpeg2(sec) != 0:
            self.checker.fail("PSI CRC_32 wrong on PID 0x%x (table %d)"
                              % (pid, table_id))
            return
        version = (sec[5] >> 1) & 0x1F
        if pid == PID_PAT:
            if not self.checker.expect(table_id == 0, "table %d on PID 0"
                                       % table_id):
                return
            self.pat_seen += 1
            self.ts_id, self.pat_version = _be16(sec, 3), version
            for o in range(8, total - 4, 4):
                prog = _be16(sec, o)
                pmt = _be16(sec, o + 2) & 0x1FFF
                if prog != 0:
                    self.pmt_pids[pmt] = prog
            return
        if not self.checker.expect(table_id == 2, "table %d on the PMT PID"
                                   % table_id):
            return
        self.pmt_seen += 1
        self.pmt_version = version
        self.pcr_pid = _be16(sec, 8) & 0x1FFF
        o = 12 + (_be16(sec, 10) & 0x0FFF)
        while o + 5 <= total - 4:
            st, epid = sec[o], _be16(sec, o + 1) & 0x1FFF
            self.streams[epid] = st
            o += 5 + (_be16(sec, o + 3) & 0x0FFF)

    def _pes_packet(self, pid, payload, pusi):
        cur = self._pes.get(pid)
        if pusi:
            if cur is not None and cur[0]:
                if cur[1] == 0:
                    self._emit(pid, cur[0])
                else:
                    self.checker.fail("PES on PID 0x%x ended after %d of %d "
                                      "bytes" % (pid, len(cur[0]), cur[1]))
            buf = bytearray(payload)
            if buf[:3] != b"\x00\x00\x01":
                self.checker.fail("PES on PID 0x%x without start code" % pid)
                self._pes.pop(pid, None)
                return
            plen = _be16(buf, 4) if len(buf) >= 6 else 0
            cur = self._pes[pid] = [buf, plen + 6 if plen else 0]
        elif cur is None:
            self.orphan_payload += 1
            return
        else:
            cur[0] += payload
        if cur[1] and len(cur[0]) >= cur[1]:
            self.checker.expect(len(cur[0]) == cur[1],
                                "PES on PID 0x%x longer (%d) than its length "
                                "(%d)" % (pid, len(cur[0]), cur[1]))
            self._emit(pid, cur[0][:cur[1]])

    def _emit(self, pid, buf):
        self._pes.pop(pid, None)
        sid = buf[3]
        pts = None
        if sid in (0xBC, 0xBE, 0xBF, 0xF0, 0xF1, 0xFF, 0xF2, 0xF8):
            payload = bytes(buf[6:])
        else:
            if len(buf) < 9:
                self.checker.fail("PES header cut short on PID 0x%x" % pid)
                return
            hdl = buf[8]
            if (buf[7] & 0x80) and hdl >= 5 and len(buf) >= 14:
                pts = parse_pts(buf[9:14])
            payload = bytes(buf[9 + hdl:])
        self.pes_count[pid] = self.pes_count.get(pid, 0) + 1
        if self.on_pes:
            self.on_pes(pid, self.streams.get(pid), sid, pts, payload)

    def audio_pid(self):
        for pid, st in self.streams.items():
            if st in (ST_G711A, ST_G711U, 0x0F, 0x11, 0x03, 0x04):
                return pid
        return None

    def video_pid(self):
        for pid, st in self.streams.items():
            if st in (ST_H264, ST_H265, 0x01, 0x02):
                return pid
        return None


def nal_types(data, hevc=False):
    """NAL unit types of an Annex B access unit."""
    out = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(data):
            return out
        b = data[i + 3]
        out.append((b >> 1) & 0x3F if hevc else b & 0x1F)
        i += 3


def is_key_frame(data, hevc=False):
    t = nal_types(data, hevc)
    return any(16 <= x <= 21 for x in t) if hevc else 5 in t


# ---- G.711 helpers -----------------------------------------------------------

def g711_frames(data, frame_bytes):
    return [data[i:i + frame_bytes] for i in range(0, len(data), frame_bytes)]


def mute_frame(length=320, fill=0xD5):
    """An audio frame whose 16-bit words 0-31 carry "MUTE" in their lowest
    bits (least significant bit first): the client's "microphone muted"
    mark."""
    if length < 64:
        raise ValueError("a MUTE frame needs at least 64 bytes")
    f = bytearray([fill]) * length
    bits = int.from_bytes(b"MUTE", "little")
    for k in range(32):
        f[2 * k] = (f[2 * k] & 0xFE) | ((bits >> k) & 1)
    return bytes(f)


def is_mute_frame(frame):
    if len(frame) < 64:
        return False
    v = 0
    for k in range(32):
        v |= (frame[2 * k] & 1) << k
    return v.to_bytes(4, "little") == b"MUTE"


# ---- media sink ----------------------------------------------------------------

class MediaSink:
    """Takes the decrypted TS of media parts: writes it to `out`, demuxes it
    and writes the audio and video elementary streams to `audio_out` and
    `video_out` (binary files or None). Keeps the figures for the summary."""

    def __init__(self, out=None, audio_out=None, video_out=None, checker=None):
        self.out, self.audio_out, self.video_out = out, audio_out, video_out
        self.checker = checker or Checker()
        self.demux = TsDemuxer(self._on_pes, self.checker)
        self.parts = 0
        self.encrypted_parts = 0
        self.ts_bytes = 0
        self.wire_bytes = 0
        self.sequences = []
        self.seq_back = 0
        self.audio_frames = self.video_frames = 0
        self.audio_bytes = self.video_bytes = 0
        self.key_frames = 0
        self.first_video_key = None
        self.first_part_psi = None
        self.iframe_parts = 0
        self.pictures = 0
        self.audio_pts = []

    def new_stream(self):
        """A new stream of the session starts its TS from scratch."""
        self.demux.flush()
        self.demux.reset()

    def media(self, part):
        ts = part.plain
        self.parts += 1
        self.wire_bytes += len(part.body)
        self.ts_bytes += len(ts)
        if part.get("X-If-Encrypt") == "1":
            self.encrypted_parts += 1
        seq = part.int_header("X-Data-Sequence")
        if seq is not None:
            if self.sequences and seq < self.sequences[-1]:
                self.seq_back += 1
            self.sequences.append(seq)
        if part.get("X-If-IFrame") == "1":
            self.iframe_parts += 1
        self.checker.expect(len(ts) % TS_PACKET == 0 and len(ts) > 0,
                            "media part of %d TS bytes is not whole packets"
                            % len(ts))
        if self.first_part_psi is None:
            pids = [((ts[o + 1] & 0x1F) << 8) | ts[o + 2]
                    for o in range(0, len(ts) - len(ts) % TS_PACKET, TS_PACKET)]
            self.first_part_psi = (PID_PAT in pids and PID_PMT in pids
                                   and pids.index(PID_PAT) < pids.index(PID_PMT))
        if self.out:
            self.out.write(ts)
        self.demux.feed(ts)

    def _on_pes(self, pid, st, sid, pts, payload):
        if st in (ST_H264, ST_H265) or sid == SID_VIDEO:
            self.video_frames += 1
            self.video_bytes += len(payload)
            key = is_key_frame(payload, st == ST_H265)
            self.key_frames += key
            if self.first_video_key is None:
                self.first_video_key = key
            if self.video_out:
                self.video_out.write(payload)
        else:
            self.audio_frames += 1
            self.audio_bytes += len(payload)
            if pts is not None:
                self.audio_pts.append(pts)
            if self.audio_out:
                self.audio_out.write(payload)

    def finish(self):
        self.demux.flush()
        for f in (self.out, self.audio_out, self.video_out):
            if f:
                f.flush()

    def summary(self):
        d = self.demux
        s = {"parts": self.parts, "encrypted_parts": self.encrypted_parts,
             "wire_bytes": self.wire_bytes, "ts_bytes": self.ts_bytes,
             "ts_packets": d.packets, "video_frames": self.video_frames,
             "video_bytes": self.video_bytes, "key_frames": self.key_frames,
             "audio_frames": self.audio_frames, "audio_bytes": self.audio_bytes,
             "key_frame_markers": len(d.key_markers),
             "interval_markers": d.interval_markers, "pat": d.pat_seen,
             "pmt": d.pmt_seen, "pcr": d.pcrs, "cc_errors": d.cc_errors,
             "unknown_pid_packets": d.unknown_pid,
             "truncated_pes": d.truncated_pes,
             "streams": {"0x%x" % k: "0x%x" % v for k, v in d.streams.items()},
             "first_part_has_psi": self.first_part_psi,
             "first_video_frame_is_key": self.first_video_key,
             "sequence_first": self.sequences[0] if self.sequences else None,
             "sequence_last": self.sequences[-1] if self.sequences else None,
             "sequence_steps_back": self.seq_back}
        if self.iframe_parts:
            s["iframe_parts"] = self.iframe_parts
        if self.pictures:
            s["pictures"] = self.pictures
        return s


# ---- the client ------------------------------------------------------------------

class StreamClient:
    """One connection to the HTTP streaming server.

    credential: root's stored credential text (SHA-256 hex upper of the
    password); password: computes it; neither: the factory-default
    credential. strict: every mismatch with the described protocol raises
    ProtocolError (else it is reported through log and kept in
    checker.problems). log: a function taking one text line, or None."""

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, user=ROOT_USERNAME,
                 password=None, credential=None, tls=False, timeout=10.0,
                 realm=REALM, opaque=DIGEST_OPAQUE, strict=True, log=None,
                 client_boundary=CLIENT_BOUNDARY, encrypt_json=False,
                 do_style="flat", no_account_credential=NO_ACCOUNT_CREDENTIAL,
                 path=STREAM_PATH):
        if credential is None:
            credential = credential_from_password(password) if password is not None \
                else ROOT_PASSWD
        self.host, self.port, self.user = host, port, user
        self.credential = credential
        self.tls, self.timeout = tls, timeout
        self.expect_realm, self.expect_opaque = realm, opaque
        self.log = log
        self.checker = Checker(strict, log)
        self.client_boundary = client_boundary
        self.encrypt_json = encrypt_json
        if do_style not in ("flat", "nested"):
            raise ClientError("do_style is 'flat' or 'nested'")
        self.do_style = do_style
        self.no_account_credential = no_account_credential
        self.path = path
        self.sock = None
        self.parser = DeviceStreamParser(DEVICE_BOUNDARY, self.checker)
        self._queue = []
        self._eof = False
        self.queue_media = True
        self.on_media = None        # called with each media part (plain set)
        self.on_picture = None      # called with each picture part
        self.on_json = None         # called with each JSON part
        self.key = self.iv = None
        self.key_exchange = None
        self.challenge = None
        self.authenticated = False
        self.session_id = None
        self.stream = None          # the stream of the last request
        self.seq = 0
        self.upload_progress = None
        self._upload_seq = None
        self._awaiting_status = False
        self.ok_again = 0           # 200 OK replies that came unasked

    # -- connection --

    def connect(self):
        try:
            s = socket.create_connection((self.host, self.port), self.timeout)
        except OSError as e:
            raise ClientError("cannot connect to %s:%d: %s" % (self.host, self.port, e))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            try:
                s = ctx.wrap_socket(s, server_hostname=self.host)
            except (OSError, ssl.SSLError) as e:
                raise ClientError("TLS handshake with %s:%d failed: %s"
                                  % (self.host, self.port, e))
        self.sock = s
        return self

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass
            self.sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def open(self):
        """Connect and authenticate; returns the KeyExchange."""
        if self.sock is None:
            self.connect()
        return self.post()

    def _send(self, data):
        if self.sock is None:
            raise ClientError("not connected")
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise ClientError("send failed: %s" % e)

    def _say(self, text):
        if self.log:
            self.log(text)

    # -- request --

    def post_text(self, authorization=None):
        lines = ["POST %s HTTP/1.1" % self.path,
                 "Host: %s:%d" % (self.host, self.port),
                 "User-Agent: orva-httpstream-client",
                 "Content-Type: multipart/mixed;boundary=%s" % self.client_boundary,
                 "Connection: keep-alive"]
        if authorization:
            lines.append("Authorization: " + authorization)
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _next_status(self, what):
        ev = self.next_event(self.timeout, skip_parts=True)
        if ev is None:
            raise ClientError("no answer to %s within %.1f s" % (what, self.timeout))
        if ev == "eof":
            raise ClientError("device closed the connection instead of "
                              "answering %s" % what)
        return ev

    def post(self):
        """POST /stream, answering a Digest challenge; returns the
        KeyExchange of the 200 OK and derives the media key."""
        self._awaiting_status = True
        try:
            return self._post()
        finally:
            self._awaiting_status = False

    def _take_key_exchange(self, st):
        expect_user = self.user if self.challenge is not None else None
        kx = check_ok(st, self.checker, expect_user)
        self.key_exchange = kx
        self.parser.boundary = kx.boundary
        cred = self.credential if kx.username != NO_ACCOUNT_USER \
            else self.no_account_credential
        self.key, self.iv = media_key(kx.nonce, cred, kx.username)
        return kx

    def _post(self):
        self._send(self.post_text())
        st = self._next_status("POST /stream")
        if st.code == 401:
            self.challenge = ch = check_challenge(st, self.checker,
                                                  self.expect_realm, self.expect_opaque)
            self._say("< 401 challenge realm=%r" % ch.realm)
            auth = authorization_value(self.user, ch.realm, self.credential,
                                       ch.nonce, ch.opaque, uri=self.path)
            self._send(self.post_text(auth))
            st = self._next_status("the Digest answer")
            if st.code == 401:
                raise AuthRefused("device refused the Digest answer for user %r "
                                  "(401 again)" % self.user, status=401)
            self.authenticated = True
        if st.code != 200:
            check_refusal(st, self.checker)
            raise Refused("device answered %r to POST /stream" % st.status_line,
                          status=st.code)
        kx = self._take_key_exchange(st)
        self._say("< 200 OK Key-Exchange username=%r" % kx.username)
        return kx

    def restart(self):
        """After a "stop" the session is back at its start: POST again on
        the same connection (a local session is not challenged again)."""
        return self.post()

    # -- parts to the device --

    def part_bytes(self, content_type, body, encrypted=False, session_id=True):
        hdr = ["--" + self.client_boundary,
               "Content-Type: " + content_type,
               "Content-Length: %d" % len(body)]
        if session_id and self.session_id is not None:
            hdr.append("X-Session-Id: %d" % self.session_id)
        hdr.append("X-If-Encrypt: %d" % (1 if encrypted else 0))
        return ("\r\n".join(hdr) + "\r\n\r\n").encode("latin-1") + body + b"\r\n"

    def send_json(self, obj, encrypt=None):
        """Sends one JSON part; returns its "seq" (None when it has none)."""
        if encrypt is None:
            encrypt = self.encrypt_json
        text = json.dumps(obj, separators=(",", ":")).encode("utf-8")
        body = encrypt_part(self.key, self.iv, text) if encrypt else text
        if len(body) > JSON_PART_MAX:
            raise ClientError("JSON part of %d bytes is more than the device "
                              "takes" % len(body))
        self._send(self.part_bytes("application/json", body, encrypt))
        self._say("> %s" % text.decode("utf-8"))
        return obj.get("seq") if isinstance(obj, dict) else None

    def request(self, method, members, encrypt=None):
        self.seq += 1
        params = {"method": method}
        params.update(members)
        self.send_json({"type": "request", "seq": self.seq, "params": params},
                       encrypt)
        return self.seq

    def send_audio(self, ts, encrypt=False):
        """One "audio/mp2t" part of TS bytes."""
        body = bytes(ts)
        if encrypt:
            if len(body) + 16 > AUDIO_PIECE_MAX:
                raise ClientError("an encrypted audio part must stay below %d "
                                  "bytes" % AUDIO_PIECE_MAX)
            body = encrypt_part(self.key, self.iv, body)
        part = self.part_bytes("audio/mp2t", body, encrypt)
        if len(part) > RECV_BUFFER:
            raise ClientError("audio part of %d bytes does not fit the device's "
                              "receive buffer" % len(part))
        self._send(part)

    # -- stream requests --

    def get_preview(self, resolution="HD"):
        self.stream = "preview"
        return self.request("get", {"preview": {"resolutions": [resolution]}})

    def get_playback(self, start_time, scale="1/1", event_type=None, vod_type=0,
                     auto_seek=0, client_id=None, player_id=None):
        body = {"start_time": str(start_time), "scale": scale,
                "event_type": list(event_type or []),
                "vod_type": vod_type, "auto_seek": auto_seek}
        if player_id is not None:
            body["player_id"] = player_id
        else:
            body["client_id"] = 1 if client_id is None else client_id
        self.stream = "playback"
        return self.request("get", {"playback": body})

    def get_download(self, start_time, end_time, client_id=None, player_id=None,
                     media_type=None):
        body = {"start_time": str(start_time), "end_time": str(end_time)}
        if media_type is not None:
            body["media_type"] = media_type
        if player_id is not None:
            body["player_id"] = player_id
        else:
            body["client_id"] = 1 if client_id is None else client_id
        self.stream = "download"
        return self.request("get", {"download": body})

    def get_picture(self, start_time, client_id=0):
        self.stream = "picture"
        return self.request("get", {"download": {
            "media_type": 0, "start_time": str(start_time), "client_id": client_id}})

    def get_talk(self, mode="half_duplex"):
        self.stream = "talk"
        return self.request("get", {"talk": {"mode": mode}})

    def get_upload(self, name=None, audio_file_id=None, kind="alarm"):
        body = {"type": kind}
        if audio_file_id is not None:
            body["audio_file_id"] = str(audio_file_id)
        if name is not None:
            body["name"] = name
        self.stream = "upload"
        self.upload_progress = None
        self._upload_seq = self.request("get", {"usr_def_audio": body})
        return self._upload_seq

    def do(self, command, body=None):
        """A control command of the running stream."""
        body = {} if body is None else body
        if self.do_style == "nested" and self.stream:
            name = "usr_def_audio" if self.stream == "upload" else self.stream
            return self.request("do", {name: {command: body}})
        return self.request("do", {command: body})

    def stop(self):
        return self.do("stop")

    def play(self, start_time, scale="1/1", auto_seek=0):
        return self.do("play", {"start_time": str(start_time), "scale": scale,
                                "auto_seek": auto_seek})

    def change_resolution(self, resolution):
        return self.do("change_resolutions", {"resolutions": [resolution]})

    def finish(self):
        return self.do("finish")

    # -- what the device sends --

    def _recv(self, timeout):
        if self.sock is None:
            raise ClientError("not connected")
        if not (self.tls and self.sock.pending()):
            r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
            if not r:
                return None
        try:
            return self.sock.recv(65536)
        except ssl.SSLWantReadError:
            return None
        except (ConnectionResetError, BrokenPipeError):
            return b""
        except OSError as e:
            raise ClientError("receive failed: %s" % e)

    def next_event(self, timeout=None, skip_parts=False):
        """The next StatusReply, Part or EndOfStream; "eof" when the device
        closed the connection; None when nothing came within timeout."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            for i, ev in enumerate(self._queue):
                if not skip_parts or isinstance(ev, StatusReply):
                    return self._queue.pop(i)
            if self._eof:
                if self._queue and not skip_parts:
                    return self._queue.pop(0)
                return "eof"
            data = self._recv(deadline - time.monotonic())
            if data is None:
                if time.monotonic() >= deadline:
                    return None
                continue
            if data == b"":
                self._eof = True
                if self.parser.pending():
                    self.checker.fail("connection closed inside a part (%d "
                                      "bytes left)" % self.parser.pending())
                continue
            for ev in self.parser.feed(data):
                if isinstance(ev, Part):
                    self._interpret(ev)
                    if ev.kind in ("media", "picture") and not self.queue_media:
                        continue
                elif isinstance(ev, StatusReply):
                    self._say("< %s" % ev.status_line)
                    if ev.code == 200 and not self._awaiting_status:
                        # a session back at its start (after "stop") answers
                        # the part that brought it there like a new POST
                        self.ok_again += 1
                        self._take_key_exchange(ev)
                        continue
                self._queue.append(ev)

    def _interpret(self, part):
        ck = self.checker
        ct = part.content_type
        enc = part.get("X-If-Encrypt")
        ck.expect(enc in ("0", "1"), "X-If-Encrypt %r on a %s part" % (enc, ct))
        names = [n.lower() for n, _ in part.headers]
        if enc == "1":
            if self.key is None:
                raise ProtocolError("encrypted part before the Key-Exchange")
            part.plain = decrypt_part(self.key, self.iv, part.body)
        else:
            part.plain = part.body
        sid = part.int_header("X-Session-Id")
        if "x-session-id" in names:
            ck.expect(sid is not None, "X-Session-Id %r" % part.get("X-Session-Id"))
            if self.session_id is not None and sid is not None:
                ck.expect(sid == self.session_id,
                          "X-Session-Id %d on a %s part, the session's id is %d"
                          % (sid, ct, self.session_id))
        if ct == "application/json":
            ck.expect(names in (PART_HEADERS["response"],
                                PART_HEADERS["notification"]),
                      "JSON part headers %s" % names)
            try:
                part.json = json.loads(part.plain.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                raise ProtocolError("JSON part is not JSON: %r" % part.plain[:200])
            self._json_part(part)
            if self.on_json:
                self.on_json(part)
        elif ct == "video/mp2t":
            part.kind = "media"
            ck.expect(names in (PART_HEADERS["media"], PART_HEADERS["media_download"]),
                      "media part headers %s" % names)
            ck.expect(part.int_header("X-Data-Sequence") is not None,
                      "X-Data-Sequence %r" % part.get("X-Data-Sequence"))
            if self.on_media:
                self.on_media(part)
        elif ct == "image/jpeg":
            part.kind = "picture"
            ck.expect(names == PART_HEADERS["picture"], "picture part headers %s"
                      % names)
            ck.expect(part.plain[:2] == b"\xff\xd8", "picture does not start "
                      "with a JPEG SOI marker")
            if self.on_picture:
                self.on_picture(part)
        else:
            part.kind = "other"
            ck.fail("part of Content-Type %r" % ct)

    def _json_part(self, part):
        ck = self.checker
        j = part.json
        if not isinstance(j, dict):
            raise ProtocolError("JSON part is not an object: %r" % (j,))
        kind = j.get("type")
        params = j.get("params")
        ck.expect(isinstance(params, dict), "JSON part without \"params\" object")
        if not isinstance(params, dict):
            params = {}
        if kind == "response":
            part.kind = "response"
            ck.expect(isinstance(j.get("seq"), int), "response \"seq\" %r" % j.get("seq"))
            ck.expect(isinstance(params.get("error_code"), int),
                      "response \"error_code\" %r" % params.get("error_code"))
            sid = params.get("session_id")
            if ck.expect(isinstance(sid, str) and sid.isdigit(),
                         "response \"session_id\" %r is not decimal text" % (sid,)):
                self.session_id = int(sid)
            if self.stream == "upload" and j.get("seq") == self._upload_seq:
                for k in ("audio_file_id", "index"):
                    v = params.get(k)
                    ck.expect(isinstance(v, str) and re.fullmatch(r"-?\d+", v) is not None,
                              "upload response %r %r is not decimal text" % (k, v))
            self._say("< response %s" % json.dumps(j, separators=(",", ":")))
        elif kind == "notification":
            part.kind = "notification"
            ck.expect(isinstance(params.get("event_type"), str),
                      "notification without \"event_type\"")
            if params.get("event_type") == "stream_sequence":
                pl = params.get("processed_len")
                if ck.expect(isinstance(pl, str) and pl.isdigit(),
                             "processed_len %r is not decimal text" % (pl,)):
                    self.upload_progress = int(pl)
            self._say("< notification %s" % json.dumps(j, separators=(",", ":")))
        else:
            part.kind = "json"
            ck.fail("JSON part of type %r" % (kind,))

    def wait_response(self, seq, timeout=None, check=True, on_event=None):
        """Reads until the response with this seq; other items go to
        on_event. Returns the response's params; with check a non-zero
        "error_code" raises Refused."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            ev = self.next_event(max(0.0, left)) if left > 0 else None
            if ev is None:
                raise ClientError("no response to request %s within %.1f s"
                                  % (seq, timeout))
            if ev == "eof":
                raise ClientError("device closed the connection before "
                                  "answering request %s" % seq)
            if isinstance(ev, StatusReply):
                if ev.code == 400:
                    check_refusal(ev, self.checker)
                    raise ProtocolError("device answered 400 Bad Request to "
                                        "request %s" % seq)
                raise ProtocolError("device sent %r while request %s waited "
                                    "for its response" % (ev.status_line, seq))
            if isinstance(ev, Part) and ev.kind == "response":
                if ev.json.get("seq") != seq:
                    self.checker.fail("response with seq %r, expected %r"
                                      % (ev.json.get("seq"), seq))
                params = ev.json.get("params") or {}
                code = params.get("error_code")
                if check and code != 0:
                    name = ERROR_NAMES.get(code, "")
                    raise Refused("request %s refused: error_code %s%s"
                                  % (seq, code, " (%s)" % name if name else ""),
                                  error_code=code, params=params)
                return params
            if on_event:
                on_event(ev)

    def pump(self, seconds, on_event=None, until=None):
        """Handles what comes for `seconds` (or until until(ev) is true);
        returns the item that ended it, or None."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ev = self.next_event(left)
            if ev is None:
                return None
            if on_event:
                on_event(ev)
            if ev == "eof" or (until and until(ev)):
                return ev


def is_finished(ev):
    return isinstance(ev, Part) and ev.kind in ("notification", "response") and \
        isinstance(ev.json, dict) and \
        (ev.json.get("params") or {}).get("event_type") == "stream_status" and \
        (ev.json.get("params") or {}).get("status") == "finished"


# ---- command line --------------------------------------------------------------

def _log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def _open_out(path):
    if path is None:
        return None
    if path == "-":
        return sys.stdout.buffer
    return open(path, "wb")


def _print_summary(obj, to_stdout):
    text = json.dumps(obj, sort_keys=True)
    if to_stdout:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    else:
        _log("summary " + text)


def _event_default(ev):
    if ev == "eof":
        raise ClientError("device closed the connection")
    if isinstance(ev, StatusReply):
        if ev.code == 400:
            raise ProtocolError("device answered 400 Bad Request")
        raise ProtocolError("device sent %r in the middle of the stream"
                            % ev.status_line)


def _media_command(c, args, start):
    """preview, playback, download and picture: read media until the time
    is up (or the stream finished), then stop."""
    ts_to_stdout = args.out is None and args.command != "picture"
    out = _open_out("-" if ts_to_stdout else args.out)
    sink = MediaSink(out if args.command != "picture" else None,
                     _open_out(getattr(args, "audio_out", None)),
                     _open_out(getattr(args, "video_out", None)), c.checker)
    pictures = []

    def on_picture(part):
        sink.pictures += 1
        pictures.append(part.plain)
        if out:
            out.write(part.plain)

    c.on_media = sink.media
    c.on_picture = on_picture
    c.queue_media = False
    c.open()
    seq = start(c)
    c.wait_response(seq, on_event=_event_default)
    sink.new_stream()
    finished = []

    def on_event(ev):
        _event_default(ev)
        if is_finished(ev):
            finished.append(ev)

    t0 = time.monotonic()
    switch = getattr(args, "switch", None)
    if switch:
        ev = c.pump(args.switch_after, on_event, until=is_finished)
        if ev is None:
            seq = c.change_resolution("HD" if switch == "main" else "VGA")
            c.wait_response(seq, on_event=on_event)
    seconds = args.seconds - (time.monotonic() - t0)
    if not finished and seconds > 0:
        c.pump(seconds, on_event, until=is_finished)
    if args.command != "picture":
        seq = c.stop()
        c.wait_response(seq, on_event=on_event)
    sink.finish()
    s = sink.summary()
    s["finished"] = bool(finished)
    s["session_id"] = c.session_id
    if args.command == "preview":
        c.checker.expect(sink.parts == 0 or sink.first_part_psi,
                         "the first media part of the preview carries no PAT "
                         "and PMT (not a key frame)")
    if args.command == "picture":
        c.checker.expect(len(pictures) == 1, "%d pictures for one picture "
                         "download" % len(pictures))
    _print_summary(s, not ts_to_stdout and args.out != "-")
    return 0


def _read_g711(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ClientError("cannot read %s: %s" % (path, e))
    if not data:
        raise ClientError("%s is empty" % path)
    return data


def _send_audio_frames(c, args, frames, realtime):
    st = int(args.stream_type, 0)
    mux = TsMuxer(stream_type=st, psi_every=args.psi_every)
    frame_ms = args.frame_bytes * 1000.0 / G711_RATE
    t0 = time.monotonic()
    sent = 0
    for i in range(0, len(frames), args.frames_per_part):
        group = frames[i:i + args.frames_per_part]
        ts = b"".join(mux.frame(f, int((i + k) * frame_ms * 90))
                      for k, f in enumerate(group))
        c.send_audio(ts, args.encrypt_audio)
        sent += sum(len(f) for f in group)
        # read what the device says meanwhile, and keep the pace
        due = t0 + (i + len(group)) * frame_ms / 1000.0 if realtime else 0
        while True:
            left = due - time.monotonic()
            ev = c.next_event(max(0.0, left))
            if ev is None:
                break
            _event_default(ev)
    return sent


def cmd_talk(c, args):
    data = _read_g711(args.file)
    frames = g711_frames(data, args.frame_bytes)
    c.open()
    seq = c.get_talk(args.mode)
    c.wait_response(seq, on_event=_event_default)
    sent = _send_audio_frames(c, args, frames, not args.no_realtime)
    c.pump(args.linger, _event_default)
    seq = c.stop()
    c.wait_response(seq, on_event=_event_default)
    _print_summary({"sent_bytes": sent, "frames": len(frames),
                    "session_id": c.session_id}, True)
    return 0


def cmd_upload(c, args):
    data = _read_g711(args.file)
    frames = g711_frames(data, args.frame_bytes)
    c.open()
    seq = c.get_upload(args.name, args.id, args.type)
    resp = c.wait_response(seq, on_event=_event_default)
    sent = _send_audio_frames(c, args, frames, args.realtime)
    # the device reports the bytes stored so far after each part; wait until
    # that figure stops moving
    last, quiet_since = c.upload_progress, time.monotonic()
    deadline = time.monotonic() + c.timeout
    while time.monotonic() < deadline and time.monotonic() - quiet_since < args.settle:
        ev = c.next_event(0.1)
        if ev is not None:
            _event_default(ev)
        if c.upload_progress != last:
            last, quiet_since = c.upload_progress, time.monotonic()
        if last is not None and last >= sent:
            break
    result = {"sent_bytes": sent, "processed_len": c.upload_progress,
              "audio_file_id": resp.get("audio_file_id"),
              "index": resp.get("index"), "session_id": c.session_id}
    if not args.no_finish:
        seq = c.finish()
        result["finish"] = c.wait_response(seq, on_event=_event_default)
    seq = c.stop()
    c.wait_response(seq, on_event=_event_default)
    _print_summary(result, True)
    return 0


def cmd_probe(c, args):
    kx = c.open()
    out = {"username": kx.username, "nonce": kx.nonce,
           "authenticated": c.authenticated}
    if c.challenge:
        out["realm"] = c.challenge.realm
    if args.show_key:
        out["key"], out["iv"] = c.key.hex(), c.iv.hex()
    _print_summary(out, True)
    return 0


def cmd_raw(c, args):
    try:
        obj = json.loads(args.json)
    except ValueError as e:
        raise ClientError("not JSON: %s" % e)
    c.queue_media = False
    sink = MediaSink(None, None, None, c.checker)
    c.on_media = sink.media
    c.open()
    if isinstance(obj, dict) and "seq" not in obj:
        c.seq += 1
        obj["seq"] = c.seq
    params = obj.get("params") if isinstance(obj, dict) else None
    if isinstance(params, dict):
        for name in ("preview", "playback", "talk", "download"):
            if name in params:
                c.stream = name
        if "usr_def_audio" in params:
            c.stream = "upload"
    c.send_json(obj)
    status = []

    def on_event(ev):
        if isinstance(ev, StatusReply):
            status.append(ev.status_line)

    c.pump(args.seconds, on_event, until=lambda ev: ev == "eof")
    sink.finish()
    _print_summary({"media": sink.summary(), "status": status,
                    "session_id": c.session_id}, True)
    return 0


def build_parser():
    p = argparse.ArgumentParser(
        prog="httpstream.py",
        description="Reference client of the camera's HTTP streaming protocol.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=DEFAULT_PORT)
    p.add_argument("--tls", action="store_true", help="TLS (not verified)")
    p.add_argument("--user", default=ROOT_USERNAME)
    g = p.add_mutually_exclusive_group()
    g.add_argument("--password", help="root's password (credential = SHA-256 "
                   "upper-case hex of it)")
    g.add_argument("--credential", help="root's stored credential text")
    p.add_argument("--timeout", type=float, default=10.0)
    p.add_argument("--realm", default=REALM, help="realm the challenge must "
                   "carry (empty: any)")
    p.add_argument("--lenient", action="store_true",
                   help="report mismatches with the protocol and go on")
    p.add_argument("--encrypt-json", action="store_true",
                   help="send JSON requests encrypted (X-If-Encrypt 1)")
    p.add_argument("--do-style", choices=("flat", "nested"), default="flat",
                   help="shape of \"do\" requests: {\"stop\":{}} or "
                   "{\"<stream>\":{\"stop\":{}}}")
    p.add_argument("--path", default=STREAM_PATH, help="request path")
    p.add_argument("--quiet", action="store_true", help="no event lines on stderr")
    sub = p.add_subparsers(dest="command", required=True)

    s = sub.add_parser("probe", help="authenticate, print the Key-Exchange")
    s.add_argument("--show-key", action="store_true")

    def media_opts(s, seconds=10.0):
        s.add_argument("--seconds", type=float, default=seconds)
        s.add_argument("--out", help="TS output (default: stdout)")
        s.add_argument("--audio-out", help="audio elementary stream (G.711)")
        s.add_argument("--video-out", help="video elementary stream (Annex B)")

    s = sub.add_parser("preview", help="live video and audio")
    s.add_argument("stream", choices=("main", "minor"))
    media_opts(s)
    s.add_argument("--switch", choices=("main", "minor"),
                   help="change the resolution while streaming")
    s.add_argument("--switch-after", type=float, default=2.0)

    def client_opts(s):
        s.add_argument("--client-id", type=int)
        s.add_argument("--player-id")

    s = sub.add_parser("playback", help="recorded video from a start time")
    s.add_argument("--start-time", type=int, required=True)
    s.add_argument("--scale", default="1/1")
    s.add_argument("--event-type", default="", help="comma-separated integers")
    s.add_argument("--vod-type", type=int, default=0)
    s.add_argument("--auto-seek", type=int, default=0)
    client_opts(s)
    media_opts(s, 30.0)

    s = sub.add_parser("download", help="recorded video between two times")
    s.add_argument("--start-time", type=int, required=True)
    s.add_argument("--end-time", type=int, required=True)
    s.add_argument("--media-type", type=int)
    client_opts(s)
    media_opts(s, 60.0)

    s = sub.add_parser("picture", help="one stored picture")
    s.add_argument("--start-time", type=int, required=True)
    s.add_argument("--client-id", type=int, default=0)
    s.add_argument("--seconds", type=float, default=10.0)
    s.add_argument("--out", help="JPEG output")

    def audio_opts(s):
        s.add_argument("--file", required=True, help="raw G.711 file")
        s.add_argument("--frame-bytes", type=int, default=320,
                       help="bytes of G.711 per PES frame (8 per ms)")
        s.add_argument("--frames-per-part", type=int, default=1)
        s.add_argument("--stream-type", default="0x90",
                       help="PMT stream type (0x90 A-law, 0x91 mu-law)")
        s.add_argument("--psi-every", type=int, default=25,
                       help="PAT and PMT before every n-th frame")
        s.add_argument("--encrypt-audio", action="store_true")

    s = sub.add_parser("talk", help="send G.711 audio to the speaker")
    audio_opts(s)
    s.add_argument("--mode", choices=("half_duplex", "aec"), default="half_duplex")
    s.add_argument("--no-realtime", action="store_true", help="do not pace")
    s.add_argument("--linger", type=float, default=0.5,
                   help="seconds to wait before stopping")

    s = sub.add_parser("upload", help="store a user audio file")
    audio_opts(s)
    g = s.add_mutually_exclusive_group(required=True)
    g.add_argument("--name", help="new file with this display name")
    g.add_argument("--id", help="replace the file of this audio_file_id")
    s.add_argument("--type", choices=("alarm", "quick_response"), default="alarm")
    s.add_argument("--realtime", action="store_true", help="pace like talk")
    s.add_argument("--settle", type=float, default=1.0,
                   help="seconds without progress before finishing")
    s.add_argument("--no-finish", action="store_true",
                   help="stop without \"finish\" (nothing is stored)")

    s = sub.add_parser("raw", help="send one JSON request, print the answers")
    s.add_argument("json")
    s.add_argument("--seconds", type=float, default=3.0)
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    c = StreamClient(args.host, args.port, args.user, args.password,
                     args.credential, args.tls, args.timeout,
                     realm=args.realm or None, strict=not args.lenient,
                     log=None if args.quiet else _log,
                     encrypt_json=args.encrypt_json, do_style=args.do_style,
                     path=args.path)
    c.checker.warn = _log   # mismatches are reported even with --quiet
    try:
        if args.command == "probe":
            rc = cmd_probe(c, args)
        elif args.command == "preview":
            res = "HD" if args.stream == "main" else "VGA"
            rc = _media_command(c, args, lambda c: c.get_preview(res))
        elif args.command == "playback":
            ev = [int(x) for x in args.event_type.split(",") if x.strip()]
            rc = _media_command(c, args, lambda c: c.get_playback(
                args.start_time, args.scale, ev, args.vod_type, args.auto_seek,
                args.client_id, args.player_id))
        elif args.command == "download":
            rc = _media_command(c, args, lambda c: c.get_download(
                args.start_time, args.end_time, args.client_id, args.player_id,
                args.media_type))
        elif args.command == "picture":
            rc = _media_command(c, args, lambda c: c.get_picture(
                args.start_time, args.client_id))
        elif args.command == "talk":
            rc = cmd_talk(c, args)
        elif args.command == "upload":
            rc = cmd_upload(c, args)
        else:
            rc = cmd_raw(c, args)
        if c.checker.problems:
            _log("httpstream: %d protocol mismatches" % len(c.checker.problems))
            rc = rc or 2
        return rc
    except Refused as e:
        _log("httpstream: refused: %s" % e)
        return 1
    except ProtocolError as e:
        _log("httpstream: protocol error: %s" % e)
        return 2
    except ClientError as e:
        _log("httpstream: %s" % e)
        return 2
    except BrokenPipeError:
        return 2
    finally:
        c.close()


if __name__ == "__main__":
    sys.exit(main())
