#!/usr/bin/python3
"""Cases of the factory management protocol against a running camera, with
the station of zmp.py. Usage: zmp_cases.py CASE ROOT (ROOT: the camera's
root, for its flash images and the stand-ins' records). Prints what it
checks; exits 1 at the first mismatch."""

import hashlib
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zmp  # noqa: E402

HOST = os.environ.get("ZMP_HOST", "127.0.0.1")
ROOT = ""


def short(v):
    t = repr(v)
    return t if len(t) <= 160 else t[:150] + "...(%d)" % len(t)


def check(what, got, want):
    if got != want:
        print("FAIL: %s: got %s, want %s" % (what, short(got), short(want)))
        sys.exit(1)
    print("ok: %s: %s" % (what, short(got)))


def station():
    return zmp.Station(HOST)


def associated():
    s = station()
    s.associate()
    return s


# ---------------------------------------------------------------- sessions

def case_sessions():
    # Peers that go away before sending anything, or that speak no TLS, leave
    # no session behind: two stations still get the two sessions.
    for _ in range(2):
        station().close()
        raw = socket.create_connection((HOST, 20002), timeout=5)
        raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            raw.recv(100)
        except OSError:
            pass
        raw.close()
    time.sleep(0.3)
    pair = [associated(), associated()]
    check("both sessions after peers that left", [s.hello()[0][2] for s in pair], [zmp.HELLO, zmp.HELLO])
    for s in pair:
        s.bye()
        s.close()
    time.sleep(0.3)

    # The client's accept completes the association; HELLO is answered with
    # the request's header.
    a = associated()
    req = zmp.packet(zmp.HELLO, b"", seq=0x01020304)
    a.send(req)
    hdr, body = a.recv_packet()
    check("HELLO answer equals the request", hdr, req)

    # A first packet that is not a request: refused, then closed.
    r = station()
    r.send(bytes([1, 0, 2, 0]))
    check("first {1,0,2,0} answered", r.recv_exact(4), bytes([1, 0, 3, 0]))
    check("then closed", r.closed_by_peer(), True)
    r.close()

    # A wrong client accept closes without an answer.
    w = station()
    w.send(bytes([1, 0, 1, 0]))
    check("request accepted", w.recv_exact(4), bytes([1, 0, 2, 0]))
    w.send(bytes([1, 0, 3, 0]))
    check("bad accept closes", w.closed_by_peer(), True)
    w.close()

    # Two sessions open: a third is closed at once, the two go on.
    b = associated()
    third_closed = False
    try:
        c = station()
        c.send(bytes([1, 0, 1, 0]))
        third_closed = c.closed_by_peer()
        c.close()
    except (OSError, zmp.Closed):
        third_closed = True   # the TLS handshake itself was cut
    check("third connection closed", third_closed, True)
    for name, s in (("first", a), ("second", b)):
        hdr, _ = s.hello()
        check("%s session still answers" % name, hdr[2], zmp.HELLO)

    # A bad checksum closes without a reply.
    b.send(zmp.packet(zmp.HELLO, b"", seq=9, bad_sum=True))
    check("bad checksum closes", b.closed_by_peer(), True)
    b.close()

    # A payload of 5 bytes is summed over 20: its last byte is not covered.
    pkt = bytearray(zmp.packet(zmp.HELLO, b"ABCDE", seq=7))
    pkt[-1] ^= 0x5A
    a.send(bytes(pkt))
    hdr, body = a.recv_packet()
    check("uncovered byte changed, HELLO still answered", (hdr[2], body), (zmp.HELLO, b""))
    # ... while its first four bytes are: the fourth changed closes.
    f = associated()
    pkt = bytearray(zmp.packet(zmp.HELLO, b"ABCDE", seq=8))
    pkt[19] ^= 0x5A
    f.send(bytes(pkt))
    check("covered byte 19 changed closes", f.closed_by_peer(), True)
    f.close()

    # A packet split into several TLS records, and two packets in one write.
    whole = zmp.packet(zmp.HELLO, bytes(range(40)), seq=21)
    for i in range(0, len(whole), 7):
        a.send(whole[i:i + 7])
    hdr, body = a.recv_packet()
    check("split packet answered", (hdr[2], struct.unpack(">I", hdr[8:12])[0]), (zmp.HELLO, 21))
    a.send(zmp.packet(zmp.HELLO, b"", seq=31) + zmp.packet(zmp.HELLO, b"", seq=32))
    seqs = [struct.unpack(">I", a.recv_packet()[0][8:12])[0] for _ in range(2)]
    check("two packets in one write, in order", seqs, [31, 32])

    # BYE is answered, then the connection closes.
    hdr, _ = a.bye()
    check("BYE answered", hdr[2], zmp.BYE)
    check("closed after BYE", a.closed_by_peer(), True)
    a.close()

    # DATA for an application that is not registered closes.
    d = associated()
    d.send(zmp.packet(zmp.DATA, zmp.app_payload(d.key, 7, 1, 1), seq=1))
    check("application 7 closes", d.closed_by_peer(), True)
    d.close()

    # An oversized length closes ("header plus payload at most 16384").
    e = associated()
    e.send(zmp.packet(zmp.HELLO, b"", seq=1, length=16369))
    check("length above the buffer closes", e.closed_by_peer(), True)
    e.close()


def case_keepalive():
    # One wait for both: HELLO at 50 s keeps a session past 60 s, DATA alone
    # does not.
    h = associated()
    d = associated()
    time.sleep(50)
    h.hello()
    r = d.read(zmp.MACTOOL, 1)
    check("DATA answered at 50 s", r.status, 0)
    time.sleep(14)
    hdr, _ = h.hello()
    check("session with HELLO alive after 64 s", hdr[2], zmp.HELLO)
    check("session with DATA only freed", d.closed_by_peer(1.0), True)


# ---------------------------------------------------------------- MacTool

def factory_record(root):
    """The text of the factory record of partition 1, checked as the store
    writes it: magic, length, MD5 of the L text bytes."""
    img = open(os.path.join(root, "dev/flash/part1.bin"), "rb").read()
    check("record magic", img[:4], b"M1CT")
    n = struct.unpack(">H", img[4:6])[0]
    text = img[8:8 + n]
    check("record digest", img[8 + n:24 + n], hashlib.md5(text).digest())
    return text.rstrip(b"\0").decode()


def case_mactool_a():
    s = associated()
    r = s.read(zmp.MACTOOL, 1)
    check("read 1 status", r.status, 0)
    check("read 1 authenticated", r.auth_ok, True)
    check("read 1 is the default MAC for an all-zero record", r.tlvs, [(1, b"02-4F-52-56-41-01")])
    r = s.read(zmp.MACTOOL, 2)
    check("shipped PIN fails its check digit", (r.status, r.tlvs), (1, []))
    r = s.write(zmp.MACTOOL, 2, b"12345670")
    check("write PIN", r.status, 0)
    check("PIN in the record", '"pin":"12345670"' in factory_record(ROOT), True)
    r = s.write(zmp.MACTOOL, 2, b"12345670")
    check("second PIN write in the boot", r.status, 3)
    r = s.read(zmp.MACTOOL, 2)
    check("read 2 now", (r.status, r.tlvs), (0, [(2, b"12345670")]))
    # A wrong authenticator: 24 bytes, status 2, authenticated over 18..23.
    hdr, body = s.exchange(zmp.DATA, zmp.app_payload(s.key, zmp.MACTOOL, 1, 1, bad_auth=True))
    r = zmp.Reply(s.key, body)
    check("wrong authenticator: length", len(body), 24)
    check("wrong authenticator: status", r.status, 2)
    check("wrong authenticator: reply authenticated", zmp.authenticator(s.key, body[18:24]) == body[2:18], True)
    # Bad lengths and unknown types.
    check("write 1 of 16 characters", s.write(zmp.MACTOOL, 1, b"02-4F-52-56-41-0").status, 1)
    check("write of type 200", s.write(zmp.MACTOOL, 200, b"x").status, 1)
    check("read of type 150 closes", _closes(s, zmp.app_payload(s.key, zmp.MACTOOL, 1, 150)), True)


def _closes(s, payload):
    s.seq += 1
    s.send(zmp.packet(zmp.DATA, payload, s.seq))
    return s.closed_by_peer()


def case_mactool_b():
    s = associated()
    check("PIN write after the restart", s.write(zmp.MACTOOL, 2, b"00000000").status, 0)
    # The MAC: 0x5502 and factory mode are checked by the driver.
    check("write MAC", s.write(zmp.MACTOOL, 1, b"10-20-30-40-50-6A").status, 0)
    check("read MAC", s.read(zmp.MACTOOL, 1).tlvs, [(1, b"10-20-30-40-50-6A")])
    check("MAC in the record", '"mac":"10-20-30-40-50-6A"' in factory_record(ROOT), True)
    # Device id: 40 characters exactly; the unreadable-id read gives zeros.
    check("write device id", s.write(zmp.MACTOOL, 3, b"A" * 40).status, 0)
    check("read device id", s.read(zmp.MACTOOL, 3).tlvs, [(3, b"A" * 40)])
    check("read 5", s.read(zmp.MACTOOL, 5).tlvs, [(5, b"1.0.0 Build 240101 Rel.1\n1.0")])
    check("read 88 before any screen test", s.read(zmp.MACTOOL, 88).tlvs, [(88, b"0;" + b"-1;" * 10)])
    check("read 89 without USB disk", s.read(zmp.MACTOOL, 89).tlvs, [(89, b"0" + b"\0" * 20)])
    r = s.read(zmp.MACTOOL, 63)
    check("read 63 without calibration status", (r.status, b'"progress": 0' in r.tlvs[0][1]), (0, True))
    check("read 77 without alarm input", s.read(zmp.MACTOOL, 77).status, 1)
    check("write 76 without alarm output", s.write(zmp.MACTOOL, 76, b"1").status, 1)
    check("write 54 matching nothing", s.write(zmp.MACTOOL, 54, b"ls -l").status, 1)


def case_mactool_c():
    s = associated()
    # Factory reset: 8 bytes, no authenticator, partition 3 erased.
    r = s.request(zmp.MACTOOL, 3)
    check("operation 3 reply length", r.length, 8)
    check("operation 3 status", r.status, 0)
    part3 = open(os.path.join(ROOT, "dev/flash/part3.bin"), "rb").read()
    check("partition 3 erased", set(part3), {0xFF})
    # Reboot: answered, then the simulated reboot (the driver sees it).
    check("operation 6", s.request(zmp.MACTOOL, 6).status, 0)


def _isp_image(data_len):
    data = bytes((i * 7) & 0xFF for i in range(data_len))
    hdr = bytearray(256)
    struct.pack_into(">II", hdr, 72, 77, data_len)
    hdr[80:96] = hashlib.md5(data).digest()
    return bytes(hdr) + data


def case_isp():
    s = associated()
    # Three chunks of 15361 bytes with flag 1, then the last with flag 0.
    last = 1000
    image = _isp_image(46080 + last - 1 - 256)
    chunks = [image[i * 15360:(i + 1) * 15360] for i in range(3)]
    for i, c in enumerate(chunks):
        check("chunk %d" % i, s.write(zmp.MACTOOL, 14, b"\1" + c).status, 0)
    check("last chunk", s.write(zmp.MACTOOL, 14, b"\0" + image[46080:]).status, 0)
    part2 = open(os.path.join(ROOT, "dev/flash/part2.bin"), "rb").read()
    check("partition 2 holds the image", part2[:len(image)], image)
    check("then erased bytes", set(part2[len(image):]), {0xFF})
    check("read 43 ISP version", s.read(zmp.MACTOOL, 43).tlvs, [(43, b"77")])
    # A middle chunk of another length aborts the transfer.
    check("first chunk again", s.write(zmp.MACTOOL, 14, b"\1" + chunks[0]).status, 0)
    check("middle chunk of 100 bytes", s.write(zmp.MACTOOL, 14, b"\1" + b"x" * 99).status, 1)
    check("a second image in the boot", s.write(zmp.MACTOOL, 14, b"\0" + _isp_image(1000)).status, 3)


def case_tools():
    s = associated()
    rec = os.path.join(ROOT, "tmp/ubus.calls")
    check("write 54 af_reload_cfg", s.write(zmp.MACTOOL, 54, b"ubus call CET af_reload_cfg").status, 0)
    check("ubus stand-in arguments", open(rec).read(), "[call] [CET] [af_reload_cfg]\n")
    check("write 54 with another command first",
          s.write(zmp.MACTOOL, 54, b"touch /tmp/x ubus call CET af_reload_cfg").status, 1)
    check("nothing else ran", (open(rec).read(), os.path.exists(os.path.join(ROOT, "tmp/x"))),
          ("[call] [CET] [af_reload_cfg]\n", False))
    cmd = (b"ubus call CET af_ubus_set_backlash  '{\"zoom\":3,\"focus\":-4}'")
    check("write 54 backlash", s.write(zmp.MACTOOL, 54, cmd).status, 0)
    check("backlash arguments", open(rec).read().splitlines()[-1],
          '[call] [CET] [af_ubus_set_backlash] [{"zoom":3,"focus":-4}]')
    check("write 18 Wi-Fi device id", s.write(zmp.MACTOOL, 18, b"B" * 40).status, 0)
    check("iwpriv arguments", open(os.path.join(ROOT, "tmp/iwpriv.calls")).read(),
          "[wlan0] [efuse_set] [wmap,e8,%s]\n" % ("B" * 40))
    check("read 18 from the efuse command", s.read(zmp.MACTOOL, 18).tlvs, [(18, b"0A1B")])
    check("read 87 GPIO test", s.read(zmp.MACTOOL, 87).tlvs, [(87, b"1")])
    check("multi-sensor offsets", s.write(zmp.MACTOOL, 130, b"1,2,3;4,5,6").status, 0)
    check("multi-sensor offsets short group", s.write(zmp.MACTOOL, 130, b"1,2").status, 1)
    check("screen test start", s.write(zmp.MACTOOL, 88, b"1;2;3;4;5;").status, 0)


def case_tftp():
    s = associated()
    check("write 56 fw.bin", s.write(zmp.MACTOOL, 56, b"fw.bin").status, 0)
    check("fw.bin in the root's /tmp", open(os.path.join(ROOT, "tmp/fw.bin"), "rb").read(), b"FIRMWARE-1\n")
    with open(os.path.join(ROOT, "tmp/up.txt"), "w") as f:
        f.write("UPLOAD\n")
    check("write 55 up.txt", s.write(zmp.MACTOOL, 55, b"up.txt").status, 0)
    for bad in (b"../x", b"/etc/passwd", b"a/b", b".."):
        check("name %r refused" % bad, s.write(zmp.MACTOOL, 56, bad).status, 1)
    check("a missing file is a failure", s.write(zmp.MACTOOL, 56, b"missing.bin").status, 1)


# ---------------------------------------------------------------- wireless tool

def calls(name):
    p = os.path.join(ROOT, "tmp/%s.calls" % name)
    return open(p).read().splitlines() if os.path.exists(p) else []


def u32(v):
    return struct.pack(">I", v)


def case_wireless():
    s = associated()
    check("read 1 SSID", s.read(zmp.WIRELESS, 1).tlvs, [(1, b"Factory-AP")])
    check("read 3 ht40", s.read(zmp.WIRELESS, 3).tlvs, [(3, u32(2))])
    check("read 4 (no second access point)", s.read(zmp.WIRELESS, 4).status, 1)
    check("write 47 channel 14", s.write(zmp.WIRELESS, 47, u32(14)).status, 1)
    check("nothing ran for it", calls("wlan_operate"), [])
    r = s.write(zmp.WIRELESS, 47, u32(36))
    check("write 47 channel 36", (r.status, r.tlvs), (0, [(47, b"done")]))
    check("wlan_operate arguments", calls("wlan_operate"), ["[set_channel] [36]"])
    check("write 52 without the OK text", s.write(zmp.WIRELESS, 52, b"0011AABB").status, 3)
    check("write 52 argument", calls("wlan_operate")[-1], "[efuse_set_devid] [0011AABB]")
    check("write 46 text as one argument", s.write(zmp.WIRELESS, 46, b"MCS7; reboot").status, 0)
    check("write 46 argument", calls("wlan_operate")[-1], "[set_rate] [MCS7; reboot]")
    before = calls("wlan_operate")
    r = s.write(zmp.WIRELESS, 2, u32(6))
    check("write 2 channel 6", (r.status, r.tlvs, r.length), (0, [], 24))
    check("write 2 ran nothing", calls("wlan_operate"), before)
    check("read 2 channel", s.read(zmp.WIRELESS, 2).tlvs, [(2, u32(6))])
    check("write 2 channel 14", s.write(zmp.WIRELESS, 2, u32(14)).status, 1)
    check("read 5 temperature", s.read(zmp.WIRELESS, 5).tlvs, [(5, b"done")])


# ---------------------------------------------------------------- script tool

def case_scripts():
    s = associated()
    r = s.script("/echo.sh", "a;b 'c'")
    check("script status", (r.op, r.status, r.auth_ok), (1, 0, True))
    check("script output, one TLV and a zero byte", r.tlvs, [(1, b"[a;b]\n['c']\0")])
    # A station sends its next request as soon as a result is in: the
    # tool is free again by then, every time.
    got = [s.script("/echo.sh", "n%d" % i).tlvs for i in range(40)]
    check("40 requests back to back", got, [[(1, b"[n%d]\0" % i)] for i in range(40)])
    r = s.script("/../bin/x", "")
    check("non-canonical name", (r.op, r.status, r.length), (2, 1, 24))
    r = s.script("/missing.sh", "")
    check("missing script", r.status, 1)
    r = s.script("/fail.sh", "")
    check("exit status 1", (r.status, r.tlvs), (1, []))
    # A second request while one runs closes the session.
    s.seq += 1
    s.send(zmp.packet(zmp.DATA, zmp.app_payload(s.key, zmp.SCRIPT, 2, 0, zmp.tlv(1, zmp.tlv(1, b"/slow.sh") + zmp.tlv(2, b""))), s.seq))
    time.sleep(0.3)
    s.seq += 1
    s.send(zmp.packet(zmp.DATA, zmp.app_payload(s.key, zmp.SCRIPT, 2, 0, zmp.tlv(1, zmp.tlv(1, b"/echo.sh") + zmp.tlv(2, b"x"))), s.seq))
    check("second request while one runs closes", s.closed_by_peer(5), True)
    # A wrong authenticator closes without a reply.
    t = associated()
    t.send(zmp.packet(zmp.DATA, zmp.app_payload(t.key, zmp.SCRIPT, 2, 0, zmp.tlv(1, zmp.tlv(1, b"/echo.sh") + zmp.tlv(2, b"x")), bad_auth=True), 1))
    check("wrong authenticator closes", t.closed_by_peer(), True)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    ROOT = sys.argv[2] if len(sys.argv) > 2 else ""
    CASES[sys.argv[1]]()
    print("PASS", sys.argv[1])
