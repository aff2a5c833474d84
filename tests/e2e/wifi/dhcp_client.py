#!/usr/bin/python3
"""A DHCP client over a packet socket, for the cases a stock client does not
send: it writes whole Ethernet frames and reads every reply frame with its
destination MAC and IP, so the test sees where the server sent it.

    dhcp_client.py IFACE MAC STEP...

Steps (each waits up to 3 s for one reply and prints it as JSON):
    discover[:VENDOR]          DISCOVER (option 60 VENDOR when given)
    request:IP[:SERVER]        REQUEST of IP (option 54 SERVER when given)
    release:IP:SERVER          RELEASE of IP (no reply awaited)
A printed reply: {"type", "yiaddr", "dst_mac", "dst_ip", "options": [codes
in order], "router", "dns", "netmask", "lease", "server"}; no reply: {"type": null}.
"""
import json
import os
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def frame(mac, payload, src_ip="0.0.0.0", dst_ip="255.255.255.255"):
    udp_len = 8 + len(payload)
    src = socket.inet_aton(src_ip)
    dst = socket.inet_aton(dst_ip)
    udp = struct.pack("!HHHH", 68, 67, udp_len, 0) + payload
    pseudo = src + dst + struct.pack("!BBH", 0, 17, udp_len)
    c = csum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", c) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 64, 17, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return b"\xff" * 6 + mac + struct.pack("!H", ETH_P_IP) + ip + udp


def message(mac, xid, mtype, opts, ciaddr="0.0.0.0"):
    m = struct.pack("!BBBBIHH4s4s4s4s", 1, 1, 6, 0, xid, 0, 0, socket.inet_aton(ciaddr), b"\0" * 4, b"\0" * 4,
                    b"\0" * 4)
    m += mac + b"\0" * 10 + b"\0" * 192 + struct.pack("!I", 0x63825363)
    m += bytes([53, 1, mtype])
    for code, val in opts:
        m += bytes([code, len(val)]) + val
    return m + b"\xff" + b"\0" * 16


def parse(raw, xid):
    if len(raw) < 14 + 20 + 8 + 240 or struct.unpack("!H", raw[12:14])[0] != ETH_P_IP:
        return None
    ihl = (raw[14] & 0x0F) * 4
    ip = raw[14:14 + ihl]
    if ip[9] != 17:
        return None
    udp = raw[14 + ihl:14 + ihl + 8]
    sport, dport = struct.unpack("!HH", udp[:4])
    if sport != 67 or dport != 68:
        return None
    d = raw[14 + ihl + 8:]
    if d[0] != 2 or struct.unpack("!I", d[4:8])[0] != xid:
        return None
    out = {"yiaddr": socket.inet_ntoa(d[16:20]), "dst_mac": raw[0:6].hex(":"), "dst_ip": socket.inet_ntoa(ip[16:20]),
           "options": []}
    i = 240
    names = {1: "netmask", 3: "router", 6: "dns", 54: "server"}
    while i < len(d) and d[i] != 255:
        if d[i] == 0:
            i += 1
            continue
        code, ln = d[i], d[i + 1]
        val = d[i + 2:i + 2 + ln]
        if code == 53:
            out["type"] = val[0]
        else:
            out["options"].append(code)
        if code in names:
            out[names[code]] = socket.inet_ntoa(val[:4])
        if code == 51:
            out["lease"] = struct.unpack("!I", val)[0]
        i += 2 + ln
    return out


def main():
    ifname, mac = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", ""))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
    s.bind((ifname, 0))
    for step in sys.argv[3:]:
        parts = step.split(":")
        xid = struct.unpack("!I", os.urandom(4))[0]
        kind = parts[0]
        if kind == "discover":
            opts = [(60, parts[1].encode())] if len(parts) > 1 else []
            s.send(frame(mac, message(mac, xid, 1, opts)))
        elif kind == "request":
            opts = [(50, socket.inet_aton(parts[1]))]
            if len(parts) > 2:
                opts.append((54, socket.inet_aton(parts[2])))
            s.send(frame(mac, message(mac, xid, 3, opts)))
        elif kind == "release":
            s.send(frame(mac, message(mac, xid, 7, [(54, socket.inet_aton(parts[2]))], ciaddr=parts[1]),
                         src_ip=parts[1], dst_ip=parts[2]))
            print(json.dumps({"type": None}))
            continue
        else:
            sys.exit("unknown step " + step)
        end = time.time() + 3
        got = {"type": None}
        while time.time() < end:
            s.settimeout(max(0.05, end - time.time()))
            try:
                raw = s.recv(2048)
            except socket.timeout:
                break
            r = parse(raw, xid)
            if r:
                got = r
                break
        print(json.dumps(got), flush=True)


if __name__ == "__main__":
    main()
