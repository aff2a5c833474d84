"""A hand-written pull-point client: what a video management system's event
loop does, without any ONVIF library.

  pull_loop.py HOST USER PASSWORD SOURCE SECONDS [TIMEOUT]

Binds to SOURCE, creates a pull point on HOST (motion topic), prints
"ready PORT", then sends PullMessages (Timeout TIMEOUT, PT10S unless given)
one after another for SECONDS seconds, each with a fresh UsernameToken, and
prints "REQ <ms since 1970>" for each PullMessages it sends, one line per
message it is handed, "EVENT <ms since ready> <Name>=<Value>", and at the end
"REQUESTS <count>".
"""
import datetime
import http.client
import os
import sys
import time

from lxml import etree
from zeep.wsse.username import UsernameToken

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import envelope  # noqa: E402


def signed(user, password, body):
    env = envelope.envelope(body)
    when = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    UsernameToken(user, password, use_digest=True, nonce=os.urandom(12).hex(), created=when).apply(env, {})
    return etree.tostring(env)


def post(host, port, source, data, timeout):
    c = http.client.HTTPConnection(host, port, timeout=timeout, source_address=(source, 0))
    try:
        c.request("POST", "/", body=data, headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def main(argv):
    host, user, password, source, seconds = argv[0], argv[1], argv[2], argv[3], float(argv[4])
    timeout = argv[5] if len(argv) > 5 else "PT10S"
    create = ("<tev:CreatePullPointSubscription><tev:InitialTerminationTime>PT600S</tev:InitialTerminationTime>"
              "</tev:CreatePullPointSubscription>")
    status, body = post(host, 2020, source, signed(user, password, create), 10)
    if status != 200:
        print("FAIL create %d %s" % (status, body[:300]), flush=True)
        return 1
    doc = etree.fromstring(body)
    addr = doc.xpath("string(//*[local-name()='SubscriptionReference']/*[local-name()='Address'])")
    port = int(addr.split(":")[2].split("/")[0])
    print("ready %d" % port, flush=True)
    t0 = time.monotonic()
    requests = 0
    pull = ("<tev:PullMessages><tev:Timeout>%s</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit>"
            "</tev:PullMessages>" % timeout)
    while time.monotonic() - t0 < seconds:
        requests += 1
        print("REQ %d" % (time.time() * 1000), flush=True)
        status, body = post(host, port, source, signed(user, password, pull), 75)
        if status != 200:
            print("FAIL pull %d %s" % (status, body[:300]), flush=True)
            return 1
        doc = etree.fromstring(body)
        for item in doc.xpath("//*[local-name()='Data']/*[local-name()='SimpleItem']"):
            print("EVENT %d %s=%s" % ((time.monotonic() - t0) * 1000, item.get("Name"), item.get("Value")), flush=True)
    print("REQUESTS %d" % requests, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
