#!/usr/bin/python3
"""A factory station for the camera's factory management protocol (ZMP).

Speaks TLS to TCP 20002, associates ({1,0,1,0} -> {1,0,2,0} -> {1,0,2,0}),
sends HELLO / DATA / BYE packets with their checksum, and builds the
application payloads of MacTool (2), the wireless tool (4) and the script
tool (0x10) with their authenticator.

Packet header (big-endian): version 1, 0, type (4 HELLO, 5 DATA, 6 BYE), 0,
u16 payload length, u16 0, u32 sequence, u32 checksum. The checksum: the
field set to the shared constant, then the sum modulo 2^32 of the whole
32-bit words of the first (16 + length) & ~3 bytes.

Application payload: id, version 1, authenticator (16), u16 operation,
two bytes (request 0 0, reply 1 status), u16 data type, TLV records (u16
type, u16 length, value, 1..4 zero bytes). Authenticator: MD5(key ||
payload[18:]), key = MD5 of root's stored credential text.

As a tool:
  zmp.py --host H mactool read 1
  zmp.py --host H mactool write 2 12345670
  zmp.py --host H mactool op 3
  zmp.py --host H wireless read 2
  zmp.py --host H wireless write 47 --u32 36
  zmp.py --host H script /echo.sh "a;b"
Each prints one JSON line: the reply's status, operation, whether its
authenticator checks out, and its TLV records.
"""

import argparse
import hashlib
import json
import socket
import ssl
import struct
import sys

CHECKSUM_CONSTANT = 0x5A4D5021
ROOT_CREDENTIAL = "5C0FFEE1D2E3F40516273849AB5CDE6F708192A3B4C5D6E7F8091A2B3C4D5E6F"
HELLO, DATA, BYE = 4, 5, 6
MACTOOL, WIRELESS, SCRIPT = 2, 4, 0x10


def checksum(pkt: bytes) -> int:
    b = bytearray(pkt)
    struct.pack_into(">I", b, 12, CHECKSUM_CONSTANT)
    n = len(b) // 4 * 4
    return sum(struct.unpack(">%dI" % (n // 4), bytes(b[:n]))) & 0xFFFFFFFF


def packet(ptype: int, payload: bytes = b"", seq: int = 1, length=None, bad_sum=False) -> bytes:
    hdr = struct.pack(">BBBBHHII", 1, 0, ptype, 0, len(payload) if length is None else length, 0, seq, 0)
    pkt = bytearray(hdr + payload)
    s = checksum(bytes(pkt))
    struct.pack_into(">I", pkt, 12, (s + 1) & 0xFFFFFFFF if bad_sum else s)
    return bytes(pkt)


def tlv(ptype: int, value: bytes) -> bytes:
    return struct.pack(">HH", ptype, len(value)) + value + b"\0" * (4 - len(value) % 4)


def parse_tlvs(data: bytes):
    out = []
    while len(data) >= 4:
        t, n = struct.unpack(">HH", data[:4])
        if 4 + n > len(data):
            break
        out.append((t, data[4:4 + n]))
        data = data[4 + n + 4 - n % 4:]
    return out


def auth_key(credential: str) -> bytes:
    return hashlib.md5(credential.encode()).digest()


def authenticator(key: bytes, tail: bytes) -> bytes:
    return hashlib.md5(key + tail).digest()


def app_payload(key: bytes, app: int, op: int, data_type: int = 0, tlvs: bytes = b"",
                version: int = 1, bad_auth=False) -> bytes:
    tail = struct.pack(">HBBH", op, 0, 0, data_type) + tlvs
    a = authenticator(key, tail)
    if bad_auth:
        a = bytes(x ^ 0xFF for x in a)
    return bytes([app, version]) + a + tail


class Reply:
    def __init__(self, key: bytes, payload: bytes):
        self.raw = payload
        self.app = payload[0] if payload else None
        self.length = len(payload)
        self.auth_ok = len(payload) >= 24 and authenticator(key, payload[18:]) == payload[2:18]
        if len(payload) >= 24:
            self.op = struct.unpack(">H", payload[18:20])[0]
            self.flag, self.status = payload[20], payload[21]
            self.tlvs = parse_tlvs(payload[24:])
        elif len(payload) >= 8:
            # The reply without authenticator (factory reset).
            self.op = struct.unpack(">H", payload[2:4])[0]
            self.flag, self.status = payload[4], payload[5]
            self.tlvs = parse_tlvs(payload[8:])
        else:
            self.op = self.flag = self.status = None
            self.tlvs = []

    def as_dict(self):
        return {"status": self.status, "op": self.op, "length": self.length, "auth_ok": self.auth_ok,
                "tlvs": [{"type": t, "hex": v.hex(), "text": v.decode("latin-1")} for t, v in self.tlvs]}


class Closed(Exception):
    pass


class Station:
    def __init__(self, host="127.0.0.1", port=20002, credential=ROOT_CREDENTIAL, timeout=10.0, cafile=None):
        self.key = auth_key(credential)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        if cafile:
            ctx.load_verify_locations(cafile)
            ctx.check_hostname = False
        else:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection((host, port), timeout=timeout)
        self.sock = ctx.wrap_socket(raw)
        self.sock.settimeout(timeout)
        self.seq = 0

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data: bytes):
        self.sock.sendall(data)

    def recv_exact(self, n: int) -> bytes:
        buf = b""
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except (ssl.SSLError, ConnectionResetError, OSError) as e:
                if isinstance(e, socket.timeout):
                    raise
                raise Closed(str(e))
            if not chunk:
                raise Closed("closed after %d bytes" % len(buf))
            buf += chunk
        return buf

    def closed_by_peer(self, wait=3.0) -> bool:
        """True when the server ends the connection (within `wait` s) without sending."""
        self.sock.settimeout(wait)
        try:
            data = self.sock.recv(1)
            return data == b""
        except socket.timeout:
            return False
        except (ssl.SSLError, OSError):
            return True

    def associate(self):
        self.send(bytes([1, 0, 1, 0]))
        got = self.recv_exact(4)
        if got != bytes([1, 0, 2, 0]):
            raise Closed("association answered %s" % got.hex())
        self.send(bytes([1, 0, 2, 0]))

    def recv_packet(self):
        hdr = self.recv_exact(16)
        n = struct.unpack(">H", hdr[4:6])[0]
        body = self.recv_exact(n) if n else b""
        pkt = hdr + body
        # HELLO and BYE answers carry the request's checksum word as it came.
        if hdr[2] == DATA and checksum(pkt) != struct.unpack(">I", hdr[12:16])[0]:
            raise Closed("reply checksum wrong")
        return hdr, body

    def exchange(self, ptype: int, payload: bytes = b""):
        self.seq += 1
        self.send(packet(ptype, payload, self.seq))
        hdr, body = self.recv_packet()
        if struct.unpack(">I", hdr[8:12])[0] != self.seq:
            raise Closed("sequence word not copied")
        return hdr, body

    def hello(self):
        return self.exchange(HELLO)

    def bye(self):
        return self.exchange(BYE)

    def request(self, app: int, op: int, data_type: int = 0, tlvs: bytes = b"", **kw) -> Reply:
        hdr, body = self.exchange(DATA, app_payload(self.key, app, op, data_type, tlvs, **kw))
        return Reply(self.key, body)

    # MacTool, wireless tool and script tool.
    def read(self, app: int, data_type: int) -> Reply:
        return self.request(app, 1, data_type)

    def write(self, app: int, data_type: int, value: bytes) -> Reply:
        return self.request(app, 2, 0, tlv(data_type, value))

    def script(self, name: str, params: str) -> Reply:
        inner = tlv(1, name.encode()) + tlv(2, params.encode())
        hdr, body = self.exchange(DATA, app_payload(self.key, SCRIPT, 2, 0, tlv(1, inner)))
        if body and len(body) >= 24 and body[18:20] == b"\0\2":
            return Reply(self.key, body)   # refused at once
        return Reply(self.key, body)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=20002)
    ap.add_argument("--credential", default=ROOT_CREDENTIAL, help="root's stored credential text")
    ap.add_argument("--cafile", help="verify the server's certificate with this file")
    ap.add_argument("--timeout", type=float, default=20.0)
    sub = ap.add_subparsers(dest="app", required=True)
    for name in ("mactool", "wireless"):
        p = sub.add_parser(name)
        s2 = p.add_subparsers(dest="action", required=True)
        r = s2.add_parser("read")
        r.add_argument("type", type=int)
        w = s2.add_parser("write")
        w.add_argument("type", type=int)
        w.add_argument("value", nargs="?", default="")
        w.add_argument("--u32", type=int, help="a 32-bit big-endian value in place of text")
        w.add_argument("--hexvalue", help="the value as hexadecimal bytes")
        o = s2.add_parser("op")
        o.add_argument("code", type=int)
    sc = sub.add_parser("script")
    sc.add_argument("name")
    sc.add_argument("params", nargs="?", default="")
    a = ap.parse_args(argv)
    st = Station(a.host, a.port, a.credential, a.timeout, a.cafile)
    try:
        st.associate()
        if a.app == "script":
            st.seq += 1
            st.send(packet(DATA, app_payload(st.key, SCRIPT, 2, 0, tlv(1, tlv(1, a.name.encode()) + tlv(2, a.params.encode()))), st.seq))
            hdr, body = st.recv_packet()
            rep = Reply(st.key, body)
        else:
            app = MACTOOL if a.app == "mactool" else WIRELESS
            if a.action == "read":
                rep = st.read(app, a.type)
            elif a.action == "op":
                rep = st.request(app, a.code)
            else:
                if a.u32 is not None:
                    value = struct.pack(">I", a.u32 & 0xFFFFFFFF)
                elif a.hexvalue is not None:
                    value = bytes.fromhex(a.hexvalue)
                else:
                    value = a.value.encode()
                rep = st.write(app, a.type, value)
        print(json.dumps(rep.as_dict()))
        return 0
    except Closed as e:
        print(json.dumps({"closed": str(e)}))
        return 2
    finally:
        st.close()


if __name__ == "__main__":
    sys.exit(main())
