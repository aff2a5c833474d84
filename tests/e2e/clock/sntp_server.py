#!/usr/bin/python3
"""A small SNTP server for replies the camera must refuse. Serves UDP 123 on
ADDR; the n-th request gets the n-th behaviour of the list, the last one
repeats. Behaviours: v4 (version 4), li3 (leap indicator 3), zero (transmit
seconds 0), other (a good reply sent from OTHER_ADDR), good:UNIX (a good
reply with that transmit time). Each request is logged as
"<monotonic> <peer> <len> <first byte hex> <behaviour>".
Usage: sntp_server.py ADDR OTHER_ADDR LOG BEHAVIOUR..."""
import socket
import struct
import sys
import time

NTP_DIFF = 2208988800


def reply(first, tx):
    b = bytearray(48)
    b[0] = first
    b[1] = 1  # stratum
    struct.pack_into(">II", b, 40, tx, 0)
    return bytes(b)


def main():
    addr, other, log = sys.argv[1], sys.argv[2], sys.argv[3]
    plan = sys.argv[4:]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 123))
    o = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    o.bind((other, 123))
    n = 0
    with open(log, "a", buffering=1) as f:
        print("ready", file=f)
        while True:
            data, peer = s.recvfrom(512)
            what = plan[min(n, len(plan) - 1)]
            n += 1
            f.write("%.3f %s %d %02x %s\n" % (time.monotonic(), peer[0], len(data), data[0] if data else 0, what))
            now = int(time.time()) + NTP_DIFF
            if what == "v4":
                s.sendto(reply(0x24, now), peer)
            elif what == "li3":
                s.sendto(reply(0xDC, now), peer)
            elif what == "zero":
                s.sendto(reply(0x1C, 0), peer)
            elif what == "other":
                o.sendto(reply(0x1C, now), peer)
            elif what.startswith("good:"):
                s.sendto(reply(0x1C, (int(what[5:]) + NTP_DIFF) & 0xFFFFFFFF), peer)


if __name__ == "__main__":
    main()
