#!/usr/bin/python3
"""A ZDP client: finds cameras on the LAN (UDP 20002) and opens the
information block of their answers.

  zdp.py --to ADDR discover [--key PEM] [--now] [--delay N] [--ext ENTRY]...
  zdp.py --to ADDR raw --size N [--no-zero]

discover sends one version-2 discovery request (a broadcast address works)
and prints each answer as a JSON line: the header, whether its CRC holds, the
"result" object and, with --key (an RSA private key made by `openssl
genrsa`), the decrypted "encrypt_info" data under "info". The key pair's
public half travels in the request; the answer's AES key and IV are wrapped
with it (RSA-OAEP, SHA-1), the data is AES-128-CBC. Both are opened with the
openssl command.

Extension entries (--ext, in order; any --ext, --now or --delay adds the
extension block after the JSON text's zero):
  mac:02-4F-52-56-41-01[,MAC...]   type 1, answer at once when listed
  ips:10.77.0.2[,IP...]            type 2, stay silent when listed
  range16:BASE:OFF[,OFF...]        type 3, base plus 16-bit offsets
  range8:BASE:OFF[,OFF...]         type 4, base plus 8-bit offsets
  bitmap:OCTET[,OCTET...][/LEN]    type 5, bit per last octet (LEN bytes, 32)
  raw:TYPE:HEX                     any entry as it stands

Exit status: 0 when at least one answer came, 1 when none did.
"""
import argparse
import base64
import binascii
import json
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time

PORT = 20002
# The word that stands in the checksum field while the sum is taken
# (docs/product-data.md, zdp_checksum_constant).
CHECKSUM_CONSTANT = 0x5A445032


def checksum(pkt, version):
    """The checksum of header + payload with the constant in the field."""
    body = pkt[:12] + struct.pack(">I", CHECKSUM_CONSTANT) + pkt[16:]
    if version == 1:
        n = len(body) // 4 * 4
        return sum(struct.unpack(">%dI" % (n // 4), body[:n])) & 0xFFFFFFFF
    return binascii.crc32(body) & 0xFFFFFFFF


def header(version, opcode, length, flags, flag2, serial, csum=0, reserved=0):
    return struct.pack(">BBHHBBII", version, reserved, opcode, length, flags, flag2, serial, csum)


def packet(payload, version=2, opcode=1, flags=0x01, serial=None, reserved=0, bad_sum=False):
    serial = random.getrandbits(32) if serial is None else serial
    pkt = header(version, opcode, len(payload), flags, 0, serial, 0, reserved) + payload
    csum = checksum(pkt, version)
    if bad_sum:
        csum ^= 1
    return pkt[:12] + struct.pack(">I", csum) + pkt[16:], serial


def ip_bytes(text):
    return socket.inet_aton(text)


def entry(spec):
    kind, _, rest = spec.partition(":")
    if kind == "mac":
        value = b"".join(bytes.fromhex(m.replace("-", "").replace(":", "")) for m in rest.split(","))
        return 1, value
    if kind == "ips":
        return 2, b"".join(ip_bytes(a) for a in rest.split(","))
    if kind in ("range16", "range8"):
        base, _, offs = rest.partition(":")
        fmt = ">H" if kind == "range16" else ">B"
        value = ip_bytes(base) + b"".join(struct.pack(fmt, int(o)) for o in offs.split(",") if o)
        return (3 if kind == "range16" else 4), value
    if kind == "bitmap":
        octets, _, size = rest.partition("/")
        bits = bytearray(int(size) if size else 32)
        for o in octets.split(","):
            if o:
                o = int(o)
                if o // 8 < len(bits):
                    bits[o // 8] |= 0x80 >> (o % 8)
        return 5, bytes(bits)
    if kind == "raw":
        t, _, hexv = rest.partition(":")
        return int(t), bytes.fromhex(hexv)
    raise SystemExit("unknown extension entry: " + spec)


def extension(entries, delay=0, now=False, unicast=False, version=1, magic=(0x07, 0xE7)):
    body = b"".join(struct.pack(">BH", t, len(v)) + v for t, v in entries)
    flags = (0x40 if now else 0) | (0x80 if unicast else 0)
    return bytes([0, magic[0], magic[1], version, 0, 0, delay & 0xFF, flags, 0, 0]) + struct.pack(">H", len(body)) + body


def public_pem(key_path):
    return subprocess.run(["openssl", "pkey", "-in", key_path, "-pubout"], check=True,
                          capture_output=True).stdout.decode()


def open_info(info, key_path):
    """The decrypted data of an encrypt_info object, as (key||iv, JSON text)."""
    with tempfile.TemporaryDirectory() as d:
        wrapped = os.path.join(d, "key.bin")
        with open(wrapped, "wb") as f:
            f.write(base64.b64decode(info["key"]))
        secret = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", key_path, "-in", wrapped,
                                 "-pkeyopt", "rsa_padding_mode:oaep"], check=True, capture_output=True).stdout
        data = os.path.join(d, "data.bin")
        with open(data, "wb") as f:
            f.write(base64.b64decode(info["data"]))
        plain = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", secret[:16].hex(), "-iv",
                                secret[16:32].hex(), "-in", data], check=True, capture_output=True).stdout
    return secret, plain.decode()


def parse_reply(data):
    if len(data) < 16:
        return {"short": len(data)}
    version, reserved, opcode, length, flags, flag2, serial, csum = struct.unpack(">BBHHBBII", data[:16])
    out = {"header": {"version": version, "reserved": reserved, "opcode": opcode, "length": length,
                      "flags": flags, "flag2": flag2, "serial": serial},
           "crc_ok": checksum(data[:16 + length], version) == csum and len(data) >= 16 + length}
    text = data[16:16 + length].split(b"\0", 1)[0]
    try:
        out.update(json.loads(text))
    except ValueError:
        out["text"] = text.decode(errors="replace")
    return out


def receive(sock, wait, count):
    replies = []
    end = time.monotonic() + wait
    while time.monotonic() < end and (count == 0 or len(replies) < count):
        sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            data, addr = sock.recvfrom(65536)
        except socket.timeout:
            break
        replies.append((data, addr, time.monotonic()))
    return replies


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--to", required=True, help="camera or broadcast address")
    ap.add_argument("--port", type=int, default=PORT)
    ap.add_argument("--bind", default="0.0.0.0:0", help="local address:port")
    ap.add_argument("--wait", type=float, default=1.5, help="seconds to wait for answers")
    ap.add_argument("--count", type=int, default=0, help="stop after this many answers (0: wait)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    d = sub.add_parser("discover")
    d.add_argument("--key", help="RSA private key (PEM) whose public half is sent")
    d.add_argument("--ext", action="append", default=[])
    d.add_argument("--now", action="store_true", help="ask for an answer without delay")
    d.add_argument("--unicast", action="store_true")
    d.add_argument("--delay", type=int, default=0, help="maximum delay byte (100 ms units)")
    d.add_argument("--ext-version", type=int, default=1)
    d.add_argument("--magic", default="07e7")
    d.add_argument("--version", type=int, default=2)
    d.add_argument("--opcode", type=int, default=1)
    d.add_argument("--flags", type=lambda v: int(v, 0), default=0x01)
    d.add_argument("--serial", type=lambda v: int(v, 0))
    d.add_argument("--bad-sum", action="store_true")
    d.add_argument("--repeat", type=int, default=1, help="send the request this many times")
    r = sub.add_parser("raw")
    r.add_argument("--size", type=int, required=True, help="datagram size")
    r.add_argument("--no-zero", action="store_true", help="payload without any zero byte")
    a = ap.parse_args()

    host, _, port = a.bind.rpartition(":")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind((host, int(port)))
    if a.cmd == "raw":
        payload = (b"A" if a.no_zero else b"{}\0").ljust(a.size - 16, b"A")
        pkt, _ = packet(payload)
        sock.sendto(pkt, (a.to, a.port))
    else:
        req = {"method": "discovery", "params": {}}
        if a.key:
            req["params"]["rsa_key"] = public_pem(a.key)
        payload = json.dumps(req).encode() + b"\0"
        if a.ext or a.now or a.delay or a.unicast or a.ext_version != 1 or a.magic != "07e7":
            m = bytes.fromhex(a.magic)
            payload += extension([entry(e) for e in a.ext], a.delay, a.now, a.unicast, a.ext_version, (m[0], m[1]))
        pkt, serial = packet(payload, a.version, a.opcode, a.flags, a.serial, bad_sum=a.bad_sum)
        for _ in range(a.repeat):
            sock.sendto(pkt, (a.to, a.port))
    sent = time.monotonic()
    replies = receive(sock, a.wait, a.count)
    for data, addr, when in replies:
        out = parse_reply(data)
        out["from"] = [addr[0], addr[1]]
        out["after_ms"] = int((when - sent) * 1000)
        if a.cmd == "discover":
            out["serial_ok"] = out.get("header", {}).get("serial") == serial
            info = (out.get("result") or {}).get("encrypt_info")
            if a.key and info:
                secret, text = open_info(info, a.key)
                out["secret_len"] = len(secret)
                out["info"] = json.loads(text)
        print(json.dumps(out, sort_keys=True))
    return 0 if replies else 1


if __name__ == "__main__":
    sys.exit(main())
