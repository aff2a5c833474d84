#!/usr/bin/python3
"""Checks of the HTTP streaming reference client that need no camera: the
product values against docs/product-data.md, published Digest, SHA-256,
AES and CRC vectors, the key derivation, PKCS#7, the challenge and
Key-Exchange checks, the multipart parser over hand-made byte streams cut
at every position, TS mux and demux, and whole sessions against a small
stand-in device on loopback (library and command line)."""
import hashlib
import json
import os
import re
import secrets
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import httpstream as hs  # noqa: E402

from Cryptodome.Cipher import AES  # noqa: E402

PRODUCT_DATA = os.path.join(HERE, "..", "..", "..", "docs", "product-data.md")
CLIENT = os.path.join(HERE, "httpstream.py")


def product_values():
    vals = {}
    with open(PRODUCT_DATA, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"([a-z0-9_]+): (\S+)", line)
            if m:
                vals.setdefault(m.group(1), m.group(2))
    return vals


class ProductValues(unittest.TestCase):
    def test_constants_match_product_data(self):
        v = product_values()
        self.assertEqual(v["root_username"], hs.ROOT_USERNAME)
        self.assertEqual(v["root_passwd"], hs.ROOT_PASSWD)
        self.assertEqual(int(v["http_stream_port"]), hs.DEFAULT_PORT)
        self.assertEqual(v["manufacturer"], hs.MANUFACTURER)
        self.assertEqual(v["http_digest_opaque"], hs.DIGEST_OPAQUE)
        self.assertEqual(v["http_no_account_credential"], hs.NO_ACCOUNT_CREDENTIAL)
        self.assertEqual(int(v["usr_def_start_file_id"]), hs.USR_DEF_START_FILE_ID)
        self.assertEqual(v["digest_hex_case"], "upper")

    def test_factory_credential_has_the_credential_form(self):
        self.assertRegex(hs.ROOT_PASSWD, r"^[0-9A-F]{64}$")


class Crypto(unittest.TestCase):
    def test_rfc2617_digest_vector(self):
        r = hs.digest_response("Mufasa", "testrealm@host.com", "Circle Of Life",
                               "GET", "/dir/index.html",
                               "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                               "00000001", "0a4f113b")
        self.assertEqual(r, "6629fae49393a05397450978507c4ef1")

    def test_authorization_value_fields_and_length(self):
        nonce = "0123456789abcdef0123456789abcdef"
        v = hs.authorization_value(hs.ROOT_USERNAME, hs.REALM, hs.ROOT_PASSWD,
                                   nonce, hs.DIGEST_OPAQUE, cnonce="00112233aabbccdd")
        self.assertTrue(v.startswith("Digest "))
        self.assertLessEqual(len(v), hs.AUTH_VALUE_MAX)
        fields = dict(re.findall(r'(\w+)=("[^"]*"|[^,]*)', v[7:]))
        fields = {k: val.strip('"') for k, val in fields.items()}
        # the device refuses any parameter it does not know
        self.assertLessEqual(set(fields), {"username", "realm", "nonce", "uri",
                                           "algorithm", "qop", "cnonce", "nc",
                                           "opaque", "response"})
        self.assertEqual(fields["uri"], "/stream")
        self.assertEqual(fields["qop"], "auth")
        self.assertEqual(fields["opaque"], hs.DIGEST_OPAQUE)
        ha1 = hashlib.md5(("%s:%s:%s" % (hs.ROOT_USERNAME, hs.REALM,
                                         hs.ROOT_PASSWD)).encode()).hexdigest()
        ha2 = hashlib.md5(b"POST:/stream").hexdigest()
        want = hashlib.md5(("%s:%s:00000001:00112233aabbccdd:auth:%s"
                            % (ha1, nonce, ha2)).encode()).hexdigest()
        self.assertEqual(fields["response"], want)

    def test_long_user_drops_spaces_to_fit(self):
        v = hs.authorization_value("u" * 12, hs.REALM, "x", "a" * 32, hs.DIGEST_OPAQUE)
        self.assertLessEqual(len(v), hs.AUTH_VALUE_MAX)
        self.assertNotIn(", ", v)

    def test_credential_is_sha256_upper(self):
        self.assertEqual(hs.credential_from_password("abc"),
                         "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")

    def test_media_key_and_iv(self):
        # values computed with md5sum(1)
        key, iv = hs.media_key("0123456789abcdef0123456789abcdef",
                               hs.credential_from_password("abc"), "admin")
        self.assertEqual(key.hex(), "b57e6705a6fbb630bf708969a0eaa3e3")
        self.assertEqual(iv.hex(), "7dd2ae34d7265dafa853acf7c531aa67")

    def test_aes_cbc_vector(self):
        # NIST SP 800-38A F.2.1, first block
        key = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
        iv = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
        pt = bytes.fromhex("6bc1bee22e409f96e93d7e117393172a")
        ct = hs.encrypt_part(key, iv, pt)
        self.assertEqual(ct[:16].hex(), "7649abac8119b246cee98e9b12e9197d")
        self.assertEqual(len(ct), 32)      # an aligned input grows by a block
        self.assertEqual(hs.decrypt_part(key, iv, ct), pt)

    def test_every_part_from_the_same_iv(self):
        key, iv = os.urandom(16), os.urandom(16)
        a = hs.encrypt_part(key, iv, b"x" * 40)
        b = hs.encrypt_part(key, iv, b"x" * 40)
        self.assertEqual(a, b)

    def test_pkcs7_unpad(self):
        good = [(b"A" * 15 + b"\x01", b"A" * 15),
                (b"A" * 12 + b"\x04" * 4, b"A" * 12),
                (b"\x10" * 16, b""),
                (b"B" * 16 + b"\x10" * 16, b"B" * 16)]
        for data, want in good:
            self.assertEqual(hs.pkcs7_unpad(data), want, data)
        bad = [b"A" * 15 + b"\x00",            # zero pad value
               b"A" * 15 + b"\x11",            # above the block size
               b"A" * 13 + b"\x02\x03\x03",    # inconsistent bytes
               b"A" * 15,                      # not whole blocks
               b""]
        for data in bad:
            with self.assertRaises(hs.ProtocolError, msg=data):
                hs.pkcs7_unpad(data)
        for n in range(0, 40):
            self.assertEqual(hs.pkcs7_unpad(hs.pkcs7_pad(b"z" * n)), b"z" * n)

    def test_decrypt_rejects_partial_blocks(self):
        with self.assertRaises(hs.ProtocolError):
            hs.decrypt_part(b"k" * 16, b"i" * 16, b"x" * 20)

    def test_crc32_mpeg2_check_value(self):
        self.assertEqual(hs.crc32_mpeg2(b"123456789"), 0x0376E6E7)

    def test_mute_frame(self):
        f = hs.mute_frame(320)
        self.assertTrue(hs.is_mute_frame(f))
        self.assertFalse(hs.is_mute_frame(b"\xd5" * 320))
        bits = "".join(str(f[2 * k] & 1) for k in range(32))
        want = "".join(str((c >> i) & 1) for c in b"MUTE" for i in range(8))
        self.assertEqual(bits, want)


DATE = "Mon, 01 Jan 2024 00:00:00 GMT"
NONCE = "0123456789abcdef0123456789abcdef"


def challenge_text(realm=hs.REALM, nonce=NONCE, opaque=hs.DIGEST_OPAQUE,
                   server="Radovoz", status="HTTP/1.0 401 Unauthorized",
                   www=None):
    www = www or ('Digest realm="%s",algorithm="MD5",encrypt_type="3",qop="auth",'
                  'nonce="%s",opaque="%s"' % (realm, nonce, opaque))
    return ("%s\r\nServer: %s\r\nDate: %s\r\nPragma: no-cache\r\n"
            "Cache-Control: no-cache\r\nContent-Length: 0\r\n"
            "WWW-Authenticate: %s\r\nConnection: close\r\n\r\n"
            % (status, server, DATE, www)).encode()


def ok_text(user="admin", nonce=NONCE, boundary=hs.DEVICE_BOUNDARY, kx=None):
    kx = kx or ('cipher="AES_128_CBC" username="%s" padding="PKCS7_16" '
                'algorithm="MD5" encrypt_type="3" nonce="%s"' % (user, nonce))
    return ("HTTP/1.0 200 OK\r\nServer: Radovoz\r\nDate: %s\r\n"
            "Content-Type: multipart/mixed;boundary=%s\r\nPragma: no-cache\r\n"
            "Cache-Control: no-cache\r\nKey-Exchange: %s\r\nConnection: close\r\n\r\n"
            % (DATE, boundary, kx)).encode()


def parse_one(raw):
    items = hs.DeviceStreamParser().feed(raw)
    assert len(items) == 1, items
    return items[0]


class Texts(unittest.TestCase):
    def test_described_challenge_passes(self):
        ch = hs.check_challenge(parse_one(challenge_text()), hs.Checker())
        self.assertEqual((ch.realm, ch.nonce, ch.opaque),
                         (hs.REALM, NONCE, hs.DIGEST_OPAQUE))

    def test_challenge_mismatches(self):
        cases = {
            "realm": challenge_text(realm="Ostrel IP-Camera"),
            "nonce case": challenge_text(nonce=NONCE.upper()),
            "nonce length": challenge_text(nonce=NONCE[:31]),
            "opaque": challenge_text(opaque="1" * 26),
            "server": challenge_text(server="other"),
            "status": challenge_text(status="HTTP/1.1 401 Unauthorized"),
            "order": challenge_text(www='Digest realm="%s",qop="auth",algorithm='
                                    '"MD5",encrypt_type="3",nonce="%s",opaque="%s"'
                                    % (hs.REALM, NONCE, hs.DIGEST_OPAQUE)),
            "spaces": challenge_text(www='Digest realm="%s", algorithm="MD5", '
                                     'encrypt_type="3", qop="auth", nonce="%s", '
                                     'opaque="%s"' % (hs.REALM, NONCE, hs.DIGEST_OPAQUE)),
        }
        for what, raw in cases.items():
            with self.assertRaises(hs.ProtocolError, msg=what):
                hs.check_challenge(parse_one(raw), hs.Checker())
            lenient = hs.Checker(strict=False)
            ch = hs.check_challenge(parse_one(raw), lenient)
            self.assertTrue(lenient.problems, what)
            self.assertTrue(ch.nonce, what)

    def test_described_ok_passes(self):
        kx = hs.check_ok(parse_one(ok_text()), hs.Checker(), "admin")
        self.assertEqual((kx.username, kx.nonce, kx.boundary),
                         ("admin", NONCE, hs.DEVICE_BOUNDARY))

    def test_ok_mismatches(self):
        cases = {
            "user": (ok_text(user="root"), "admin"),
            "boundary": (ok_text(boundary="--other--"), "admin"),
            "cipher": (ok_text(kx='cipher="AES_256_CBC" username="admin" padding='
                               '"PKCS7_16" algorithm="MD5" encrypt_type="3" nonce="%s"'
                               % NONCE), "admin"),
            "nonce": (ok_text(nonce="xyz"), "admin"),
        }
        for what, (raw, user) in cases.items():
            with self.assertRaises(hs.ProtocolError, msg=what):
                hs.check_ok(parse_one(raw), hs.Checker(), user)

    def test_refusals(self):
        for code, text in hs.REFUSAL_LINES.items():
            cseq = "" if code == 400 else "CSeq: 0\r\n"
            st = parse_one(("%s\r\n%sDate: %s\r\n\r\n" % (text, cseq, DATE)).encode())
            self.assertEqual(st.code, code)
            hs.check_refusal(st, hs.Checker())
        # A 400 with an RTSP sequence header is not the described answer.
        st = parse_one(("HTTP/1.0 400 Bad Request\r\nCSeq: 0\r\nDate: %s\r\n\r\n"
                        % DATE).encode())
        with self.assertRaises(hs.ProtocolError):
            hs.check_refusal(st, hs.Checker())
        st = parse_one(("HTTP/1.0 429 Too Many\r\nCSeq: 0\r\nDate: %s\r\n\r\n"
                        % DATE).encode())
        with self.assertRaises(hs.ProtocolError):
            hs.check_refusal(st, hs.Checker())


def dpart(headers, body):
    head = "----device-stream-boundary--\r\n" + "".join(
        "%s: %s\r\n" % h for h in headers) + "\r\n"
    return head.encode() + body + b"\r\n"


def json_part(obj, session_id=None):
    body = json.dumps(obj).encode()
    hdr = [("Content-Type", "application/json"), ("Content-Length", len(body))]
    if session_id is not None:
        hdr.append(("X-Session-Id", session_id))
    hdr.append(("X-If-Encrypt", 0))
    return dpart(hdr, body)


def media_part(ts, session_id, seq, key=None, iv=None):
    enc = key is not None
    body = AES.new(key, AES.MODE_CBC, iv).encrypt(pad16(ts)) if enc else ts
    return dpart([("Content-Type", "video/mp2t"), ("Content-Length", len(body)),
                  ("X-Session-Id", session_id), ("X-If-Encrypt", int(enc)),
                  ("X-Data-Sequence", seq)], body)


def pad16(b):
    n = 16 - len(b) % 16
    return b + bytes([n]) * n


class Multipart(unittest.TestCase):
    def stream(self):
        resp = {"type": "response", "seq": 1,
                "params": {"error_code": 0, "session_id": "7"}}
        note = {"type": "notification", "params": {
            "event_type": "channel_lens_mask_info", "channels": 0, "enabled": "off"}}
        ts = bytes([0x47]) + bytes(187)
        jpeg = b"\xff\xd8jpegdata\xff\xd9"
        raw = (json_part(resp) + json_part(note, 7) + media_part(ts, 7, 0)
               + b"HTTP/1.0 400 Bad Request\r\nDate: %s\r\n\r\n" % DATE.encode()
               + dpart([("Content-Type", "image/jpeg"), ("Content-Length", len(jpeg)),
                        ("X-Session-Id", 7), ("X-If-Encrypt", 0),
                        ("Snapshot_ts", 1700000000)], jpeg)
               + b"----device-stream-boundary----\r\n")
        return raw, resp, note, ts, jpeg

    def check_items(self, items, resp, note, ts, jpeg):
        kinds = [type(i).__name__ for i in items]
        self.assertEqual(kinds, ["Part", "Part", "Part", "StatusReply", "Part",
                                 "EndOfStream"])
        self.assertEqual(json.loads(items[0].body), resp)
        self.assertEqual(json.loads(items[1].body), note)
        self.assertEqual(items[1].get("x-session-id"), "7")
        self.assertEqual(items[2].body, ts)
        self.assertEqual(items[2].int_header("X-Data-Sequence"), 0)
        self.assertEqual(items[3].code, 400)
        self.assertEqual(items[4].body, jpeg)
        self.assertEqual(items[4].get("Snapshot_ts"), "1700000000")

    def test_whole_and_cut_at_every_byte(self):
        raw, *want = self.stream()
        self.check_items(hs.DeviceStreamParser().feed(raw), *want)
        for cut in range(1, len(raw)):
            p = hs.DeviceStreamParser()
            items = p.feed(raw[:cut]) + p.feed(raw[cut:])
            self.check_items(items, *want)
            self.assertEqual(p.pending(), 0)

    def test_byte_by_byte(self):
        raw, *want = self.stream()
        p = hs.DeviceStreamParser()
        items = []
        for i in range(len(raw)):
            items += p.feed(raw[i:i + 1])
        self.check_items(items, *want)

    def test_body_holding_boundary_text(self):
        body = b"----device-stream-boundary--\r\n\r\n" * 3
        raw = dpart([("Content-Type", "video/mp2t"), ("Content-Length", len(body)),
                     ("X-Session-Id", 1), ("X-If-Encrypt", 0),
                     ("X-Data-Sequence", 3)], body)
        items = hs.DeviceStreamParser().feed(raw)
        self.assertEqual(len(items), 1)
        self.assertEqual(items[0].body, body)

    def test_broken_streams(self):
        good = json_part({"type": "response", "seq": 1, "params": {}})
        cases = {
            "wrong boundary": good.replace(b"device-stream", b"client-stream", 1),
            "no CRLF after the body": good[:-2] + b"XX",
            "no Content-Length": b"----device-stream-boundary--\r\n"
                                 b"Content-Type: application/json\r\n\r\n{}\r\n",
            "bad Content-Length": b"----device-stream-boundary--\r\n"
                                  b"Content-Length: 12x\r\n\r\n{}\r\n",
            "garbage": b"hello world\r\n\r\n",
        }
        for what, raw in cases.items():
            with self.assertRaises(hs.ProtocolError, msg=what):
                hs.DeviceStreamParser().feed(raw + good)


# ---- TS built by hand, the way the device lays out a key frame ---------------

def t_pts(v):
    return bytes([0x21 | ((v >> 29) & 0x0E), (v >> 22) & 0xFF, ((v >> 14) & 0xFE) | 1,
                  (v >> 7) & 0xFF, ((v << 1) & 0xFE) | 1])


def t_packets(pid, data, cc, pcr=None):
    """Cuts data into packets: PUSI on the first, stuffing in the adaptation
    field of the last, optional PCR on the first."""
    out = []
    first = True
    while data or first:
        af = b""
        if first and pcr is not None:
            af = b"\x10" + bytes([(pcr >> 25) & 0xFF, (pcr >> 17) & 0xFF,
                                  (pcr >> 9) & 0xFF, (pcr >> 1) & 0xFF,
                                  ((pcr & 1) << 7) | 0x7E, 0])
        room = 184 - (len(af) + 1 if af else 0)
        take = data[:room]
        data = data[room:]
        if len(take) < room:
            if af:
                af += b"\xff" * (room - len(take))
            else:
                n = 183 - len(take)
                af = (b"\x00" + b"\xff" * (n - 1)) if n else b""
                af = bytes([n]) + af
                out.append(bytes([0x47, (0x40 if first else 0) | pid >> 8, pid & 0xFF,
                                  0x30 | cc]) + af + take)
                cc = (cc + 1) & 15
                first = False
                continue
        if af:
            af = bytes([len(af)]) + af
        out.append(bytes([0x47, (0x40 if first else 0) | pid >> 8, pid & 0xFF,
                          (0x30 if af else 0x10) | cc]) + af + take)
        cc = (cc + 1) & 15
        first = False
    for p in out:
        assert len(p) == 188, len(p)
    return b"".join(out), cc


def t_section(pid, table_id, ext, version, body):
    length = 5 + len(body) + 4
    sec = bytes([table_id, 0xB0 | length >> 8, length & 0xFF, ext >> 8, ext & 0xFF,
                 0xC1 | version << 1, 0, 0]) + body
    sec += hs.crc32_mpeg2(sec).to_bytes(4, "big")
    pkt = bytes([0x47, 0x40 | pid >> 8, pid & 0xFF, 0x10]) + b"\x00" + sec
    return pkt + b"\xff" * (188 - len(pkt))


def t_marker(kind, since, value):
    b = bytes([0x47, 0x1F, 0xFF, 0x10, kind]) + since.to_bytes(2, "big")
    b += value.to_bytes(8, "big", signed=True) if kind == 1 else b"\xff" * 8
    return b + b"\xff" * (188 - len(b))


def t_pes(sid, payload, pts):
    n = len(payload) + 8
    return bytes([0, 0, 1, sid, n >> 8, n & 0xFF, 0x80, 0x80, 5]) + t_pts(pts) + payload


VIDEO = b"\x00\x00\x00\x01\x67" + b"S" * 20 + b"\x00\x00\x00\x01\x68" + b"P" * 4 \
    + b"\x00\x00\x00\x01\x65" + bytes(range(256)) * 3
AUDIO = bytes([0xD5]) * 320


def device_key_frame_ts(key_time=1700000000):
    pat = t_section(0, 0, 0x2E66, 7, bytes([0, 1, 0xE0, 0x12]))
    pmt = t_section(0x12, 2, 1, 24, bytes([0xE0, 0x44, 0xF0, 0, 0x1B, 0xE0, 0x44, 0xF0, 0,
                                          0x90, 0xE0, 0x45, 0xF0, 0]))
    video, _ = t_packets(0x44, t_pes(0xE0, VIDEO, 90000), 0, pcr=90000)
    audio, _ = t_packets(0x45, t_pes(0xC0, AUDIO, 90360), 0, pcr=90360)
    return t_marker(0, 0, 0) + t_marker(1, 0, key_time) + pat + pmt + video + audio


class Ts(unittest.TestCase):
    def test_device_layout_demux(self):
        got = []
        d = hs.TsDemuxer(lambda *a: got.append(a))
        d.feed(device_key_frame_ts())
        d.flush()
        self.assertEqual(d.streams, {0x44: 0x1B, 0x45: 0x90})
        self.assertEqual(d.ts_id, 0x2E66)
        self.assertEqual((d.pat_version, d.pmt_version), (7, 24))
        self.assertEqual(d.key_markers, [1700000000])
        self.assertEqual(d.interval_markers, 1)
        self.assertEqual(d.pcrs, 2)
        self.assertEqual(d.cc_errors, 0)
        self.assertEqual([(g[0], g[1], g[2], g[3], g[4]) for g in got],
                         [(0x44, 0x1B, 0xE0, 90000, VIDEO), (0x45, 0x90, 0xC0, 90360, AUDIO)])
        self.assertTrue(hs.is_key_frame(VIDEO))

    def test_sink_writes_audio_and_video(self):
        import io
        a, v, t = io.BytesIO(), io.BytesIO(), io.BytesIO()
        sink = hs.MediaSink(t, a, v)
        ts = device_key_frame_ts()
        part = hs.Part([("X-If-Encrypt", "0"), ("X-Data-Sequence", "0")], ts, b"")
        part.plain = ts
        sink.media(part)
        sink.finish()
        self.assertEqual(a.getvalue(), AUDIO)
        self.assertEqual(v.getvalue(), VIDEO)
        self.assertEqual(t.getvalue(), ts)
        s = sink.summary()
        self.assertTrue(s["first_part_has_psi"])
        self.assertTrue(s["first_video_frame_is_key"])
        self.assertEqual(s["key_frame_markers"], 1)

    def test_demux_faults(self):
        good = device_key_frame_ts()
        bad_crc = bytearray(good)
        bad_crc[188 * 2 + 10] ^= 1                     # a byte of the PAT
        no_sync = bytearray(good)
        no_sync[188 * 4] = 0x46
        no_start = bytearray(good)
        no_start[188 * 4 + 4 + 8] = 0x02               # the video PES start code
        for what, data in (("crc", bad_crc), ("sync", no_sync), ("start", no_start)):
            with self.assertRaises(hs.ProtocolError, msg=what):
                hs.TsDemuxer().feed(bytes(data))

    def test_continuity_gap_is_counted(self):
        ts = device_key_frame_ts()
        pkts = [ts[i:i + 188] for i in range(0, len(ts), 188)]
        video = [i for i, p in enumerate(pkts) if ((p[1] & 0x1F) << 8 | p[2]) == 0x44]
        del pkts[video[1]]                              # lose a middle packet
        d = hs.TsDemuxer(checker=hs.Checker(strict=False))
        d.feed(b"".join(pkts))
        self.assertEqual(d.cc_errors, 1)

    def test_mux_demux_round_trip(self):
        # sizes around the packet room: 184 - 14 = 170 and 176 - 14 = 162
        sizes = [1, 161, 162, 163, 169, 170, 171, 320, 354, 355, 2400, 7]
        frames = [bytes((i * 7 + k) & 0xFF for k in range(n)) for i, n in enumerate(sizes)]
        mux = hs.TsMuxer(psi_every=5, pcr_every=3)
        ts = b"".join(mux.frame(f, 3600 * i) for i, f in enumerate(frames))
        self.assertEqual(len(ts) % 188, 0)
        got = []
        d = hs.TsDemuxer(lambda *a: got.append(a))
        d.feed(ts)
        d.flush()
        self.assertEqual(d.cc_errors, 0)
        self.assertEqual(d.streams, {hs.PID_AUDIO: hs.ST_G711A})
        self.assertEqual(d.pat_seen, 3)
        self.assertEqual(d.pcrs, 4)
        self.assertEqual([g[4] for g in got], frames)
        self.assertEqual([g[3] for g in got], [3600 * i for i in range(len(frames))])
        self.assertTrue(all(g[2] == 0xC0 for g in got))

    def test_mux_pes_length_and_packets(self):
        mux = hs.TsMuxer(psi_every=0, pcr_every=0)
        ts = mux.frame(b"a" * 170, 0)          # 14 + 170 = 184: one full packet
        self.assertEqual(len(ts), 188)
        self.assertEqual(ts[3] & 0x30, 0x10)
        self.assertEqual(ts[4:7], b"\x00\x00\x01")
        self.assertEqual(int.from_bytes(ts[8:10], "big"), 178)
        ts = mux.frame(b"a" * 169, 0)          # one byte short: length-0 field
        self.assertEqual(ts[3] & 0x30, 0x30)
        self.assertEqual(ts[4], 0)


# ---- a stand-in device on loopback -------------------------------------------------

PASSWORD = "s3cret-pass"
CRED = hashlib.sha256(PASSWORD.encode()).hexdigest().upper()


def md5h(s):
    return hashlib.md5(s.encode()).hexdigest()


class StandIn(threading.Thread):
    """Speaks the device's side of one session as the protocol describes it,
    recording what the client sent. opts: 'server' (Server header),
    'preview_error', 'media' (count of media parts), 'encrypt'."""

    def __init__(self, **opts):
        super().__init__(daemon=True)
        self.opts = opts
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(4)
        self.port = self.ls.getsockname()[1]
        self.posts = []
        self.parts = []
        self.audio = bytearray()
        self.error = None
        self.start()

    def run(self):
        try:
            self.ls.settimeout(10)
            c, _ = self.ls.accept()
            c.settimeout(10)
            self.c = c
            self.buf = b""
            self.session()
        except Exception as e:   # reported by the test
            self.error = e
        finally:
            try:
                self.c.close()
            except Exception:
                pass
            self.ls.close()

    def read_until(self, mark):
        while mark not in self.buf:
            d = self.c.recv(65536)
            if not d:
                raise EOFError
            self.buf += d
        i = self.buf.index(mark) + len(mark)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_n(self, n):
        while len(self.buf) < n:
            d = self.c.recv(65536)
            if not d:
                raise EOFError
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, b):
        self.c.sendall(b)

    def session(self):
        o = self.opts
        head = self.read_until(b"\r\n\r\n").decode()
        self.posts.append(head)
        m = re.search(r"boundary=(\S+)", head)
        self.boundary = m.group(1)
        nonce = secrets.token_hex(16)
        self.send(challenge_text(nonce=nonce))
        head = self.read_until(b"\r\n\r\n").decode()
        self.posts.append(head)
        auth = re.search(r"Authorization: (.*)\r\n", head).group(1)
        f = {k: v.strip('"') for k, v in re.findall(r'(\w+)=("[^"]*"|[^,]*)', auth[7:])}
        ha1 = md5h("%s:%s:%s" % (f["username"], f["realm"], CRED))
        ha2 = md5h("POST:%s" % f["uri"])
        want = md5h("%s:%s:%s:%s:%s:%s" % (ha1, nonce, f["nc"], f["cnonce"], f["qop"], ha2))
        if f["response"] != want or f["nonce"] != nonce or f["username"] != "admin":
            self.send(challenge_text(nonce=secrets.token_hex(16)))
            try:
                self.read_until(b"never")
            except EOFError:
                pass
            return
        ok = ok_text(nonce=nonce)
        if o.get("server"):
            ok = ok.replace(b"Radovoz", o["server"].encode())
        # The session's key before the answer: the client compares it as
        # soon as it has read the answer.
        self.key = hashlib.md5(("%s:%s" % (nonce, CRED)).encode()).digest()
        self.iv = hashlib.md5(("admin:%s" % nonce).encode()).digest()
        self.send(ok)
        sid = 41
        progress = 0
        demux = hs.TsDemuxer()      # one for the session, as PSI comes now and then
        while True:
            try:
                line = self.read_until(b"\r\n")
            except (EOFError, ConnectionResetError):
                return
            if line == b"\r\n":
                continue
            if line.startswith(b"POST "):
                self.posts.append(line.decode() + self.read_until(b"\r\n\r\n").decode())
                self.send(ok)
                continue
            assert line == ("--%s\r\n" % self.boundary).encode(), line
            hdrs = self.read_until(b"\r\n\r\n").decode()
            h = dict((k.lower(), v) for k, v in re.findall(r"([\w-]+): ([^\r]*)", hdrs))
            body = self.read_n(int(h["content-length"]))
            assert self.read_n(2) == b"\r\n"
            if h.get("x-if-encrypt") == "1":
                body = AES.new(self.key, AES.MODE_CBC, self.iv).decrypt(body)
                body = body[:-body[-1]]
            self.parts.append((hdrs, body))
            if h["content-type"] == "audio/mp2t":
                got = []
                demux.on_pes = lambda *a: got.append(a[4])
                demux.feed(body)
                for g in got:
                    self.audio += g
                    progress += len(g)
                self.send(json_part({"type": "notification", "params": {
                    "event_type": "stream_sequence", "processed_len": str(progress),
                    "audio_file_id": "20"}}, sid))
                continue
            req = json.loads(body)
            seq, params = req["seq"], req["params"]

            def respond(code=0, extra=None):
                p = {"error_code": code, "session_id": str(sid)}
                p.update(extra or {})
                self.send(json_part({"type": "response", "seq": seq, "params": p}))
            if params["method"] == "get" and "preview" in params:
                code = o.get("preview_error", 0)
                respond(code)
                if code:
                    continue
                self.send(json_part({"type": "notification", "params": {
                    "event_type": "channel_lens_mask_info", "channels": 0,
                    "enabled": "off"}}, sid))
                ts = device_key_frame_ts()
                key = self.key if o.get("encrypt", True) else None
                for i in range(o.get("media", 3)):
                    self.send(media_part(ts, sid, i, key, self.iv))
            elif params["method"] == "get" and "talk" in params:
                respond()
            elif params["method"] == "get" and "usr_def_audio" in params:
                respond(0, {"audio_file_id": "20", "index": "1"})
            elif params["method"] == "do" and "finish" in params:
                respond(0, {"audio_file_id": "20", "index": "1"})
            elif params["method"] == "do" and "stop" in params:
                respond()
                # back at its start, the session answers the part like a POST;
                # the client may have gone already
                try:
                    self.send(ok)
                except OSError:
                    return
            else:
                self.send(b"HTTP/1.0 400 Bad Request\r\nDate: %s\r\n\r\n"
                          % DATE.encode())


class Sessions(unittest.TestCase):
    def finish(self, dev):
        dev.join(10)
        self.assertIsNone(dev.error)

    def test_preview_session(self):
        dev = StandIn()
        lines = []
        c = hs.StreamClient("127.0.0.1", dev.port, password=PASSWORD, timeout=5,
                            log=lines.append)
        sink = hs.MediaSink()
        c.on_media = sink.media
        kx = c.open()
        self.assertEqual(kx.username, "admin")
        self.assertEqual(c.key, dev.key)
        self.assertEqual(c.iv, dev.iv)
        self.assertIn("POST /stream HTTP/1.1\r\n", dev.posts[0])
        self.assertIn("Content-Type: multipart/mixed;boundary=--client-stream-boundary--",
                      dev.posts[0])
        self.assertNotIn("Content-Length", dev.posts[0])
        params = c.wait_response(c.get_preview("HD"))
        self.assertEqual(params["session_id"], "41")
        self.assertEqual(c.session_id, 41)
        c.pump(0.5, until=lambda ev: sink.parts == 3)
        c.wait_response(c.stop())
        c.close()
        self.finish(dev)
        sink.finish()
        self.assertEqual(sink.parts, 3)
        self.assertEqual(sink.encrypted_parts, 3)
        self.assertEqual(sink.audio_frames, 3)
        self.assertEqual(sink.sequences, [0, 1, 2])
        # the first request goes without X-Session-Id, the stop with the id
        first, stop = dev.parts
        self.assertNotIn("X-Session-Id", first[0])
        self.assertIn("X-Session-Id: 41", stop[0])
        self.assertEqual(json.loads(first[1]), {"type": "request", "seq": 1, "params": {
            "method": "get", "preview": {"resolutions": ["HD"]}}})
        self.assertEqual(json.loads(stop[1])["params"], {"method": "do", "stop": {}})
        self.assertTrue(any(x.startswith("< notification") for x in lines))

    def test_second_stream_after_stop(self):
        dev = StandIn(media=1)
        c = hs.StreamClient("127.0.0.1", dev.port, password=PASSWORD, timeout=5)
        sink = hs.MediaSink()
        c.on_media = sink.media
        c.queue_media = False
        c.open()
        key = c.key
        for res in ("HD", "VGA"):
            c.wait_response(c.get_preview(res))
            sink.new_stream()
            c.pump(0.3, until=lambda ev: sink.parts == 1)
            c.wait_response(c.stop())
            c.pump(0.2)                     # the unasked 200 OK comes here
            if res == "HD":
                c.restart()
            sink.parts = 0
        c.close()
        self.finish(dev)
        self.assertEqual(c.key, key)
        self.assertEqual(len(dev.posts), 3)  # challenged, answered, restarted
        self.assertNotIn("Authorization", dev.posts[2])
        self.assertEqual(c.ok_again, 2)
        self.assertEqual(c.checker.problems, [])

    def test_wrong_password(self):
        dev = StandIn()
        c = hs.StreamClient("127.0.0.1", dev.port, password="wrong", timeout=5)
        with self.assertRaises(hs.AuthRefused):
            c.open()
        c.close()
        self.finish(dev)

    def test_refused_preview(self):
        dev = StandIn(preview_error=-52405)
        c = hs.StreamClient("127.0.0.1", dev.port, credential=CRED, timeout=5)
        c.open()
        with self.assertRaises(hs.Refused) as cm:
            c.wait_response(c.get_preview("VGA"))
        self.assertEqual(cm.exception.error_code, -52405)
        c.close()
        self.finish(dev)

    def test_talk_and_upload_audio(self):
        data = bytes((i * 13) & 0xFF for i in range(3200))
        for encrypt in (False, True):
            dev = StandIn()
            c = hs.StreamClient("127.0.0.1", dev.port, password=PASSWORD, timeout=5)
            c.open()
            c.wait_response(c.get_upload(name="bell"))
            mux = hs.TsMuxer()
            for i, fr in enumerate(hs.g711_frames(data, 320)):
                c.send_audio(mux.frame(fr, i * 3600), encrypt)
            c.pump(2, until=lambda ev: c.upload_progress == len(data))
            self.assertEqual(c.upload_progress, len(data))
            c.wait_response(c.finish())
            c.wait_response(c.stop())
            c.close()
            self.finish(dev)
            self.assertEqual(bytes(dev.audio), data)
            audio_parts = [p for p in dev.parts if "audio/mp2t" in p[0]]
            self.assertEqual(len(audio_parts), 10)
            for hdrs, _ in audio_parts:
                self.assertIn("X-Session-Id: 41", hdrs)
                self.assertIn("X-If-Encrypt: %d" % encrypt, hdrs)

    def run_cli(self, *args):
        return subprocess.run([sys.executable, CLIENT, "--timeout", "5"] + list(args),
                              capture_output=True, timeout=60)

    def test_cli_preview_to_files(self):
        dev = StandIn()
        with tempfile.TemporaryDirectory() as d:
            out, aout = os.path.join(d, "o.ts"), os.path.join(d, "a.g711")
            r = self.run_cli("--port", str(dev.port), "--password", PASSWORD,
                             "preview", "main", "--seconds", "0.5", "--out", out,
                             "--audio-out", aout)
            self.finish(dev)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            with open(out, "rb") as f:
                self.assertEqual(f.read(), device_key_frame_ts() * 3)
            with open(aout, "rb") as f:
                self.assertEqual(f.read(), AUDIO * 3)
            s = json.loads(r.stdout)
            self.assertEqual((s["parts"], s["audio_frames"], s["video_frames"]), (3, 3, 3))

    def test_cli_preview_to_stdout(self):
        dev = StandIn(media=2, encrypt=False)
        r = self.run_cli("--port", str(dev.port), "--password", PASSWORD,
                         "preview", "minor", "--seconds", "0.5")
        self.finish(dev)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout, device_key_frame_ts() * 2)
        self.assertIn(b"summary ", r.stderr)

    def test_cli_exit_codes(self):
        cases = [({"preview_error": -52405}, PASSWORD, [], 1, b"-52405"),
                 ({}, "wrong", [], 1, b"401"),
                 ({"server": "Other"}, PASSWORD, [], 2, b"protocol error"),
                 # lenient: the session goes on, the mismatch still fails the run
                 ({"server": "Other"}, PASSWORD, ["--lenient"], 2, b'"parts": 3')]
        for opts, pw, extra, rc, text in cases:
            dev = StandIn(**opts)
            r = self.run_cli(*extra, "--port", str(dev.port), "--password", pw,
                             "preview", "main", "--seconds", "0.3", "--out", os.devnull)
            dev.join(10)
            self.assertEqual(r.returncode, rc, (opts, r.stderr))
            self.assertIn(text, r.stdout + r.stderr, opts)
            if opts.get("server"):
                self.assertIn(b"Server", r.stderr)

    def test_cli_talk(self):
        data = bytes((i * 5) & 0xFF for i in range(1600))
        with tempfile.NamedTemporaryFile(suffix=".g711") as f:
            f.write(data)
            f.flush()
            dev = StandIn()
            r = self.run_cli("--port", str(dev.port), "--password", PASSWORD, "talk",
                             "--file", f.name, "--no-realtime", "--linger", "0.3")
            self.finish(dev)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(bytes(dev.audio), data)
        talk = json.loads(dev.parts[0][1])
        self.assertEqual(talk["params"], {"method": "get", "talk": {"mode": "half_duplex"}})

    def test_usage_error(self):
        r = self.run_cli("upload", "--file", "x")      # neither --name nor --id
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
