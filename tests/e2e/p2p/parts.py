#!/usr/bin/python3
"""The HTTP streaming reply a P2P peer received over UDT: the status lines,
then the device's multipart parts. Media parts are decrypted with the
media key and IV (AES-128-CBC from the same IV for every part, PKCS#7) and
their MPEG-TS bytes written out, so that ffprobe can read them.

  parts.py REPLY KEY_HEX IV_HEX TS_OUT
prints "statuses <codes> json <n> media <n> encrypted <n> ts <bytes>".
"""
import re
import sys

from Cryptodome.Cipher import AES

BOUNDARY = b"----device-stream-boundary--\r\n"


def main():
    data = open(sys.argv[1], "rb").read()
    key, iv = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    statuses = [m.group(1).decode() for m in re.finditer(rb"HTTP/1\.[01] (\d{3}) ", data)]
    pos = data.find(BOUNDARY)
    json_parts = media = encrypted = 0
    ts = b""
    while pos >= 0:
        head_end = data.find(b"\r\n\r\n", pos)
        if head_end < 0:
            break
        head = data[pos + len(BOUNDARY):head_end].decode("latin-1")
        fields = dict(l.split(":", 1) for l in head.split("\r\n") if ":" in l)
        fields = {k.strip().lower(): v.strip() for k, v in fields.items()}
        length = int(fields.get("content-length", "0"))
        body = data[head_end + 4:head_end + 4 + length]
        if len(body) < length:
            break   # cut off by the end of the capture
        if fields.get("content-type") == "video/mp2t":
            media += 1
            if fields.get("x-if-encrypt") == "1":
                encrypted += 1
                plain = AES.new(key, AES.MODE_CBC, iv).decrypt(body)
                pad = plain[-1]
                if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
                    sys.exit("bad padding in media part %d" % media)
                body = plain[:-pad]
            if len(body) % 188 or body[:1] != b"\x47":
                sys.exit("media part %d is not MPEG-TS (%d bytes)" % (media, len(body)))
            ts += body
        elif fields.get("content-type") == "application/json":
            json_parts += 1
        pos = data.find(BOUNDARY, head_end + 4 + length)
    open(sys.argv[4], "wb").write(ts)
    print("statuses %s json %d media %d encrypted %d ts %d" % (",".join(statuses), json_parts, media, encrypted, len(ts)))


main()
