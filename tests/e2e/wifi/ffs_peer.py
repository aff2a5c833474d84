#!/usr/bin/python3
"""Test peers of Frustration-Free Setup, run in the router namespace: the
device setup service (DSS) on one TLS port and the camera's cloud service
(the bind exchange) on another, both with a certificate of the test's CA.

DSS: the JSON messages of our provisionee SDK stand-in (see
platform/ffs_sdk/ffs_sdk.cpp). Each request's "X-Ffs-Signature" is checked
with the device certificate's key, the PIN proof with the ECDH key of the
service key and the device key; each answer is signed with the service key.
--short-once PATH: the first answer on PATH promises more body than it
sends and the connection closes.

--fail PATH:LIST: the answers on PATH whose numbers (from 1) are in LIST
("1-5,7-": the first five and every one from the seventh) are 500.

Cloud: /v1/public/ffs/sdae answers {"status":0}; /v1/public/ffs/state
answers (chunked) LINKING, then LINKED with the owner (--linking: always
LINKING); /v1/public/ffs/finished answers DONE. Every request is written as
one JSON line (path, headers, body) to --log."""
import argparse
import base64
import hashlib
import hmac
import http.server
import json
import socketserver
import ssl
import sys
import threading

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography import x509
from cryptography.exceptions import InvalidSignature

A = None
LOCK = threading.Lock()
STATE = {"session": "sess-1", "nonce": "bm9uY2Utb2YtZHNz", "short_done": False, "polls": 0, "calls": {}}


def failing(path):
    """Counts the request on PATH and says whether --fail makes it a 500."""
    with LOCK:
        n = STATE["calls"][path] = STATE["calls"].get(path, 0) + 1
    for rule in A.fail:
        p, _, ranges = rule.rpartition(":")
        if p != path:
            continue
        for r in ranges.split(","):
            lo, dash, hi = r.partition("-")
            if int(lo) <= n and (int(hi) >= n if hi else bool(dash) or int(lo) == n):
                return True
    return False


def log(entry):
    with LOCK:
        with open(A.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n)

    def send(self, code, body, headers=(), chunked=False):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = len(body) // 2
            for part in (body[:half], body[half:]):
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        self.wfile.flush()


class Dss(Handler):
    def do_POST(self):
        raw = self.body()
        entry = {"side": "dss", "path": self.path, "headers": dict(self.headers), "body": raw.decode("utf-8", "replace")}
        log(entry)
        dev_key = x509.load_pem_x509_certificate(open(A.device_cert, "rb").read()).public_key()
        try:
            dev_key.verify(base64.b64decode(self.headers.get("X-Ffs-Signature", "")), raw, ec.ECDSA(hashes.SHA256()))
        except (InvalidSignature, ValueError):
            log({"side": "dss", "path": self.path, "error": "bad device signature"})
            return self.send(401, b"{}")
        req = json.loads(raw)
        if A.short_once == self.path and not STATE["short_done"]:
            STATE["short_done"] = True
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"sessionId"')
            self.wfile.flush()
            self.close_connection = True
            return
        p = self.path
        if failing(p):
            return self.send(500, b"{}")
        if p == "/v1/session/start":
            ans = {"sessionId": STATE["session"], "nonce": STATE["nonce"]}
        elif p == "/v1/session/authenticate":
            pub = serialization.load_der_public_key(base64.b64decode(req["devicePublicKey"]))
            key = hashlib.sha256(A.dss_key.exchange(ec.ECDH(), pub)).digest()
            want = hmac.new(key, (A.pin + STATE["nonce"]).encode(), hashlib.sha256).hexdigest()
            ans = {"authenticated": hmac.compare_digest(want, req.get("pinProof", ""))}
        elif p == "/v1/device/report":
            ans = {}
        elif p == "/v1/wifi/scan":
            found = any(n["ssid"] == A.user_ssid for n in req.get("networks", []))
            ans = {"credentialsFound": 1 if found else 0, "allCredentialsFound": found}
        elif p == "/v1/wifi/credentials":
            ans = {"credentials": [{"ssid": A.user_ssid, "key": A.user_key, "security": 1, "priority": 1}],
                   "allCredentialsReturned": True}
        elif p == "/v1/wifi/result":
            ans = {}
        elif p == "/v1/session/complete":
            ans = {"sessionToken": A.session_token, "alexaEventGatewayEndpoint": "https://gw.ffs.test/events"}
        else:
            return self.send(404, b"{}")
        body = json.dumps(ans).encode()
        sig = base64.b64encode(A.dss_key.sign(body, ec.ECDSA(hashes.SHA256()))).decode()
        self.send(200, body, [("Content-Type", "application/json"), ("X-Ffs-Signature", sig)])


class Cloud(Handler):
    def answer(self, raw):
        log({"side": "cloud", "method": self.command, "path": self.path, "headers": dict(self.headers),
             "body": raw.decode("utf-8", "replace")})
        p = self.path.split("?")[0]
        if p == "/v1/public/ffs/sdae":
            return self.send(200, b'{"status":0}')
        if p == "/v1/public/ffs/state":
            STATE["polls"] += 1
            if A.linking or STATE["polls"] == 1:
                return self.send(200, b'{"state":"LINKING"}', chunked=True)
            if STATE["polls"] == 2:
                ans = {"state": "LINKED", "accountToken": "acct-token-42", "email": "owner@example.com",
                       "friendlyName": "Hall_camera"}
                return self.send(200, json.dumps(ans).encode(), chunked=True)
            return self.send(200, b'{"state":"DONE"}')
        if p == "/v1/public/ffs/finished":
            return self.send(200, b'{"state":"DONE"}')
        return self.send(404, b"{}")

    def do_POST(self):
        self.answer(self.body())

    def do_GET(self):
        self.answer(b"")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler, port):
    srv = Server((A.addr, port), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(A.cert, A.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.serve_forever()


def main():
    global A
    p = argparse.ArgumentParser()
    p.add_argument("--addr", default="0.0.0.0")
    p.add_argument("--dss-port", type=int, default=8443)
    p.add_argument("--cloud-port", type=int, default=8444)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--dss-key", required=True)
    p.add_argument("--device-cert", required=True)
    p.add_argument("--pin", required=True)
    p.add_argument("--user-ssid", default="HomeNet")
    p.add_argument("--user-key", default="password123")
    p.add_argument("--session-token", default="ffs-session-token-0001")
    p.add_argument("--short-once", default="")
    p.add_argument("--linking", action="store_true")
    p.add_argument("--fail", action="append", default=[])
    p.add_argument("--log", required=True)
    A = p.parse_args()
    A.dss_key = serialization.load_pem_private_key(open(A.dss_key, "rb").read(), None)
    threading.Thread(target=serve, args=(Dss, A.dss_port), daemon=True).start()
    print("ready", flush=True)
    serve(Cloud, A.cloud_port)


if __name__ == "__main__":
    sys.exit(main())
