#!/usr/bin/python3
"""The payloads between rtspd and the RTSP server module, as hex for
orva-msg, written from the message layouts alone:

  RTSPD_STREAM_MSG (588 bytes): session id 65 @0, node host 131 @65,
  node port u32 @196, request URL 257 @200, token 129 @457, 2 zero bytes.
  RTSPD_SESSION_INFO_MSG (72 bytes): prepared u32 @0, session id 64 @4,
  4 bytes after it.

  rtspd_msg.py stream SID HOST PORT URL TOKEN   -> hex
  rtspd_msg.py info PREPARED SID                -> hex
  rtspd_msg.py decode HEX                       -> JSON of a stream message
"""
import json
import struct
import sys


def field(text, size):
    b = text.encode()
    assert len(b) < size
    return b + b"\0" * (size - len(b))


def stream(sid, host, port, url, token):
    p = field(sid, 65) + field(host, 131) + struct.pack("<I", port) + field(url, 257) + field(token, 129) + b"\0\0"
    assert len(p) == 588
    return p


def info(prepared, sid):
    p = struct.pack("<I", prepared) + sid.encode().ljust(64, b"\0") + b"\0" * 4
    assert len(p) == 72
    return p


def text(b):
    return b.split(b"\0", 1)[0].decode()


def decode(h):
    p = bytes.fromhex(h)
    assert len(p) == 588, len(p)
    return {"sid": text(p[0:65]), "host": text(p[65:196]), "port": struct.unpack("<I", p[196:200])[0],
            "url": text(p[200:457]), "token": text(p[457:586]), "tail": p[586:].hex()}


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "stream":
        print(stream(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]).hex())
    elif cmd == "info":
        print(info(int(sys.argv[2]), sys.argv[3]).hex())
    elif cmd == "decode":
        print(json.dumps(decode(sys.argv[2]), sort_keys=True))
    else:
        sys.exit(2)
