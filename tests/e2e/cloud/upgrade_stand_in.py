#!/usr/bin/python3
"""The upgrade module's part of the cloud firmware hand-over, until the
device's own upgrade module runs: takes message 0x5012 {type, id, length,
key} from the bus (orva-msg listen), attaches the segment of that key,
saves its bytes and mode, and answers on message 147 {type, id, RESULT}.

    upgrade_stand_in.py ORVA_MSG RESULT DIR

DIR/handover.json: {"type", "id", "length", "key", "mode", "size"} and
DIR/segment.bin the segment's bytes (the first hand-over only).
"""
import json
import os
import signal
import struct
import subprocess
import sys

import sysv_ipc

MSG, RESULT, DIR = sys.argv[1], int(sys.argv[2]), sys.argv[3]
p = subprocess.Popen([MSG, "listen", "0x5012"], stdout=subprocess.PIPE, text=True)


def end(*_a):
    p.terminate()
    p.wait()
    sys.exit(0)


signal.signal(signal.SIGTERM, end)
print("ready", flush=True)
for line in p.stdout:
    parts = line.split()
    if len(parts) < 3 or parts[0] != str(0x5012):
        continue
    raw = bytes.fromhex(parts[2])
    typ, mid, length, key = struct.unpack("<4I", raw[:16])
    shm = sysv_ipc.SharedMemory(key)
    data = shm.read(length)
    info = {"type": typ, "id": mid, "length": length, "key": key, "mode": shm.mode & 0o777, "size": shm.size,
            "payload_len": len(raw), "rest_zero": raw[16:] == bytes(96)}
    shm.detach()
    with open(os.path.join(DIR, "segment.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(DIR, "handover.json"), "w") as f:
        json.dump(info, f)
    subprocess.run([MSG, "send", "147", struct.pack("<IIi", typ, mid, RESULT).hex()], check=True)
    print("answered", flush=True)
