"""A small WS-Discovery peer for the tests.

  wsd.py probe OUTDIR [--types T] [--scopes S] [--match-by M] [--wait SECS]
      multicasts one Probe to 239.255.255.250:3702 and writes every reply
      datagram to OUTDIR/reply-N.xml; prints the number of replies.
  wsd.py listen OUT SECS
      joins the group on port 3702, prints "ready", then writes every
      datagram it receives in SECS seconds (from --source only, when given)
      to OUT-N.xml; prints the count.
"""
import argparse
import os
import socket
import struct
import sys
import time
import uuid

GROUP, PORT = "239.255.255.250", 3702


def probe_text(types, scopes, match_by):
    body = ""
    if types is not None:
        body += "<d:Types>%s</d:Types>" % types
    if scopes is not None:
        attr = ' MatchBy="%s"' % match_by if match_by else ""
        body += "<d:Scopes%s>%s</d:Scopes>" % (attr, scopes)
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
        'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
        'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
        'xmlns:dn="http://www.onvif.org/ver10/network/wsdl" '
        'xmlns:tdn="http://www.onvif.org/ver10/network/wsdl">'
        "<s:Header><a:MessageID>uuid:%s</a:MessageID>"
        "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
        "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>"
        "<s:Body><d:Probe>%s</d:Probe></s:Body></s:Envelope>" % (uuid.uuid4(), body)
    ).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode")
    ap.add_argument("out")
    ap.add_argument("secs", nargs="?", type=float, default=0)
    ap.add_argument("--types")
    ap.add_argument("--scopes")
    ap.add_argument("--match-by")
    ap.add_argument("--raw", help="file whose bytes are sent as the probe")
    ap.add_argument("--wait", type=float, default=1.0)
    ap.add_argument("--source", help="listen: keep only datagrams from this address")
    a = ap.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if a.mode == "listen":
        s.bind(("", PORT))
        mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        print("ready", flush=True)
        end, wait, prefix = time.time() + a.secs, None, a.out
    else:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
        data = open(a.raw, "rb").read() if a.raw else probe_text(a.types, a.scopes, a.match_by)
        s.sendto(data, (GROUP, PORT))
        end, prefix = time.time() + a.wait, os.path.join(a.out, "reply")
    n = 0
    while True:
        left = end - time.time()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, peer = s.recvfrom(65536)
        except socket.timeout:
            break
        if a.source and peer[0] != a.source:
            continue
        n += 1
        with open("%s-%d.xml" % (prefix, n), "wb") as f:
            f.write(data)
        sys.stderr.write("from %s:%d %d bytes\n" % (peer[0], peer[1], len(data)))
    print(n, flush=True)


if __name__ == "__main__":
    main()
