#!/usr/bin/python3
"""The scripted broker for the CONNACK cases: refuses the first CONNECT with
code 4 (bad user name or password) and the next with code 5, recording
each CONNECT's client id, user name and password.

    connack_broker.py CERT KEY ADDR OUT.jsonl
"""
import json
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))
import broker as B  # noqa: E402

cert, key, addr, out = sys.argv[1:5]
br = B.Broker(cert, key, 8883, host=addr)
print("listening", flush=True)


def field(body, i):
    n = int.from_bytes(body[i:i + 2], "big")
    return body[i + 2:i + 2 + n].decode("latin-1"), i + 2 + n


for code in (4, 5):
    c = br.accept(timeout=120)
    _, p = c.wait_type(1, timeout=20)
    b = p.body
    flags = b[7]
    i = 10
    client_id, i = field(b, i)
    if flags & 0x04:
        _, i = field(b, i)
        _, i = field(b, i)
    user, i = field(b, i) if flags & 0x80 else ("", i)
    password, i = field(b, i) if flags & 0x40 else ("", i)
    with open(out, "a") as f:
        f.write(json.dumps({"client_id": client_id, "user": user, "password": password, "code": code}) + "\n")
    c.send(bytes([0x20, 2, 0, code]))
# Later connections are not answered; the camera must not make any.
time.sleep(600)
