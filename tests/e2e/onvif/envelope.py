"""Request envelopes for the ONVIF test camera.

  envelope.py plain BODY_XML [HEADER_XML]
  envelope.py token USER PASSWORD BODY_XML [--skew S] [--nonce TEXT] [--no-created] [--plain-text]
              [--header HEADER_XML]

The body is the request element's text; "token" adds a WS-Security
UsernameToken made by zeep (digest form unless --plain-text), Created at the
host's time plus S seconds, the nonce given or a fresh one.
"""
import datetime
import os
import sys

from lxml import etree
from zeep.wsse.username import UsernameToken

ENV = "http://www.w3.org/2003/05/soap-envelope"
DEVICE = "http://www.onvif.org/ver10/device/wsdl"
# Prefixes the event and analytics requests use, declared on the envelope.
EXTRA_NS = {
    "wsa5": "http://www.w3.org/2005/08/addressing",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "tan": "http://www.onvif.org/ver20/analytics/wsdl",
}


def envelope(body_xml, header_xml=""):
    extra = "".join(' xmlns:%s="%s"' % kv for kv in EXTRA_NS.items())
    text = ('<env:Envelope xmlns:env="%s" xmlns:d="%s"%s><env:Header>%s</env:Header>'
            '<env:Body>%s</env:Body></env:Envelope>') % (ENV, DEVICE, extra, header_xml, body_xml)
    return etree.fromstring(text.encode())


def main(argv):
    if argv[0] == "plain":
        env = envelope(argv[1], argv[2] if len(argv) > 2 else "")
    elif argv[0] == "token":
        user, password, body = argv[1:4]
        opts = argv[4:]
        skew, nonce, created, plain, header = 0, os.urandom(12).hex(), True, False, ""
        i = 0
        while i < len(opts):
            if opts[i] == "--skew":
                skew = int(opts[i + 1]); i += 1
            elif opts[i] == "--nonce":
                nonce = opts[i + 1]; i += 1
            elif opts[i] == "--no-created":
                created = False
            elif opts[i] == "--plain-text":
                plain = True
            elif opts[i] == "--header":
                header = opts[i + 1]; i += 1
            i += 1
        when = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(seconds=skew)
        tok = UsernameToken(user, password, use_digest=not plain, nonce=nonce, created=when)
        env = envelope(body, header)
        tok.apply(env, {})
        if not created:
            for c in env.iter("{http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd}Created"):
                c.getparent().remove(c)
    else:
        raise SystemExit(__doc__)
    sys.stdout.write(etree.tostring(env).decode())


if __name__ == "__main__":
    main(sys.argv[1:])
