#!/usr/bin/python3
"""Helpers of the speaker's end-to-end tests.

  spk.py request OUT kind=1 priority=0x500 volume=0 interrupt=0 unlock=0 lock=0 offset=0 path=/lib/... [data=FILE rate=8000 codec=0 talk=0]
      writes one 2428-byte play request (the layout of media/speaker/speaker.h)
  spk.py expect WAV OFFSET G711 DB
      checks that the speaker WAV, from data byte OFFSET on, starts with the
      A-law file decoded and scaled by DB decibels (as the output plays it);
      prints the number of samples compared
  spk.py wavlen WAV         data bytes of a WAV file (0 when missing)
  spk.py db PARAMS VOLUME   decibels of the volume curve {max,min,default,knee}
  spk.py tone OUT SECONDS RATE   16-bit PCM sine (music stand-in)
  spk.py alaw OUT SECONDS   an A-law tone file (a cloud voice stand-in)
  spk.py states LOG         the play states of an "orva-msg listen" log, one
                            "PATH STATE POSITION" line each ("-" for no path)
  spk.py msg OUT KIND ...   other payloads: server TOKEN HOST PORT (0x600a),
                            update SLOT ID (0x600b), clock ID REPEAT VOLUME
                            PRIORITY (0x6009)
"""
import math
import struct
import sys


def alaw2linear(a):
    a ^= 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t += 0x108
        t <<= seg - 1
    return t if a & 0x80 else -t


def linear2alaw(v):
    seg_end = [0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF]
    v >>= 3
    if v >= 0:
        mask = 0xD5
    else:
        mask = 0x55
        v = -v - 1
    seg = 8
    for i, e in enumerate(seg_end):
        if v <= e:
            seg = i
            break
    if seg >= 8:
        return 0x7F ^ mask
    aval = seg << 4
    aval |= (v >> 1) & 0xF if seg < 2 else (v >> seg) & 0xF
    return aval ^ mask


def wav_data(path):
    try:
        b = open(path, "rb").read()
    except FileNotFoundError:
        return b""
    return b[44:]


def lround(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def db_of(params, volume):
    M, m, D, K = params
    if volume == 0:
        return -60
    import ctypes
    f = lambda x: ctypes.c_float(x).value
    v = f(volume)
    if K in (0, 100):
        db = f(m + f(f(M - m) * v) / 100.0)
    elif volume <= K:
        db = f(m + f(f(f(D - m) * v) / f(K)))
    else:
        db = f(D + f(f(f(M - D) * f(v - K)) / f(100.0 - K)))
    db = min(db, M)
    db = max(db, m)
    return int(db)


def main():
    cmd = sys.argv[1]
    if cmd == "request":
        out = sys.argv[2]
        kv = dict(a.split("=", 1) for a in sys.argv[3:])
        num = lambda k, d=0: int(kv.get(k, str(d)), 0)
        kind = num("kind", 1)
        b = bytearray(2428)
        struct.pack_into("<IIHB", b, 0, kind, num("priority") & 0xFFFFFFFF, num("volume"), num("interrupt"))
        struct.pack_into("<I", b, 12, num("offset"))
        b[18] = num("flag")
        if kind == 2:
            data = open(kv["data"], "rb").read()[:2400]
            b[16] = num("talk")
            b[17] = num("codec")
            struct.pack_into("<II", b, 20, num("rate", 8000), len(data))
            b[28:28 + len(data)] = data
        else:
            b[16] = num("unlock")
            b[17] = num("lock")
            p = kv.get("path", "").encode()
            b[19:19 + len(p)] = p
        open(out, "wb").write(bytes(b))
    elif cmd == "wavlen":
        print(len(wav_data(sys.argv[2])))
    elif cmd == "db":
        params = [int(x) for x in sys.argv[2].split(",")]
        print(db_of(params, int(sys.argv[3])))
    elif cmd == "expect":
        wav, off, g711, db = sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
        got = wav_data(wav)[off:]
        src = open(g711, "rb").read()
        gain = 0.0 if db <= -60 else 10 ** (db / 20.0)
        n = len(src)
        if len(got) < 2 * n:
            print(f"speaker holds {len(got) // 2} samples, prompt has {n}", file=sys.stderr)
            sys.exit(1)
        for i in range(n):
            want = max(-32768, min(32767, lround(alaw2linear(src[i]) * gain)))
            have = struct.unpack_from("<h", got, 2 * i)[0]
            if abs(want - have) > 1:
                print(f"sample {i}: {have}, expected {want}", file=sys.stderr)
                sys.exit(1)
        print(n)
    elif cmd == "tone":
        out, secs, rate = sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
        n = int(secs * rate)
        frame = bytearray()
        step = 2 * math.pi * 440 / rate
        one = struct.pack("<%dh" % rate, *[int(8000 * math.sin(step * i)) for i in range(rate)])
        with open(out, "wb") as f:
            full, rest = divmod(n, rate)
            for _ in range(full):
                f.write(one)
            f.write(one[:2 * rest])
    elif cmd == "alaw":
        out, secs = sys.argv[2], float(sys.argv[3])
        n = int(secs * 8000)
        step = 2 * math.pi * 600 / 8000
        open(out, "wb").write(bytes(linear2alaw(int(9000 * math.sin(step * i))) for i in range(n)))
    elif cmd == "states":
        for line in open(sys.argv[2]):
            parts = line.split()
            if len(parts) != 3 or parts[0] != str(0x5007):
                continue
            b = bytes.fromhex(parts[2])
            path = b[:132].split(b"\0", 1)[0].decode() or "-"
            state, pos = struct.unpack_from("<II", b, 132)
            print(path, state, pos)
    elif cmd == "msg":
        out, kind, args = sys.argv[2], sys.argv[3], sys.argv[4:]
        if kind == "server":
            b = bytearray(772)
            t, h = args[0].encode(), args[1].encode()
            b[:len(t)] = t
            b[256:256 + len(h)] = h
            struct.pack_into("<I", b, 768, int(args[2]))
        elif kind == "update":
            b = bytearray(68)
            struct.pack_into("<I", b, 0, int(args[0]))
            i = args[1].encode()
            b[4:4 + len(i)] = i
        elif kind == "clock":
            b = bytearray(80)
            i = args[0].encode()
            b[:len(i)] = i
            struct.pack_into("<iiII", b, 64, int(args[1]), int(args[2]), int(args[3], 0), 0)
        else:
            sys.exit(2)
        open(out, "wb").write(bytes(b))
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
