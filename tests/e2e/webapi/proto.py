"""A small client of the camera's local JSON API for the end-to-end tests:
raw HTTP over sockets (so malformed requests can be sent as they are), the
two-step login, "seq" and "vorn_tag", and the encrypted envelope.

Product values come from docs/product-data.md (labels, hex case, the
default root account)."""
import hashlib
import json
import os
import re
import secrets
import socket
import ssl
import base64

from Cryptodome.Cipher import AES
from Cryptodome.Util.Padding import pad, unpad

SRC = os.environ.get("ORVA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def product_data():
    values = {}
    with open(os.path.join(SRC, "docs", "product-data.md"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([a-z_0-9]+): (\S+)", line)
            if m:
                values[m.group(1)] = m.group(2)
    return values


PD = product_data()


def default_root():
    """The default root account's name and stored passwd text: the product
    data's, or else the shipped default configuration's."""
    if "root_username" in PD and "root_passwd" in PD:
        return PD["root_username"], PD["root_passwd"]
    folder = os.path.join(SRC, "rootfs", "etc", "default", "user_management")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            obj = json.load(f)
        if isinstance(obj, dict) and "root" in obj:
            return obj["root"]["username"], obj["root"]["passwd"]
    raise RuntimeError("no default root account")
UPPER = PD.get("digest_hex_case", "upper") == "upper"


def h(text):
    d = hashlib.sha256(text.encode()).hexdigest()
    return d.upper() if UPPER else d


class Answer:
    def __init__(self, status, reason, headers, body, raw):
        self.status, self.reason, self.headers, self.body, self.raw = status, reason, headers, body, raw

    def json(self):
        return json.loads(self.body.decode())


def parse_response(raw):
    if not raw:
        return Answer(0, "", {}, b"", raw)
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    if headers.get("transfer-encoding") == "chunked":
        out = b""
        while body:
            size_line, _, rest = body.partition(b"\r\n")
            n = int(size_line.strip() or b"0", 16)
            if n == 0:
                break
            out += rest[:n]
            body = rest[n + 2:]
        body = out
    return Answer(status, parts[2] if len(parts) > 2 else "", headers, body, raw)


def send_raw(data, port=80, tls=False, host="127.0.0.1", timeout=10):
    s = socket.create_connection((host, port), timeout=timeout)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    s.sendall(data)
    raw = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    except (ConnectionResetError, ssl.SSLError):
        pass
    s.close()
    return parse_response(raw)


def request(method, path, body=None, headers=None, port=80, tls=False, version="HTTP/1.1"):
    if isinstance(body, (dict, list)):
        body = json.dumps(body, separators=(",", ":"))
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} {version}", "Host: 127.0.0.1"]
    if body is not None:
        lines.append("Content-Type: application/json")
        lines.append(f"Content-Length: {len(body)}")
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")
    return send_raw(data, port=port, tls=tls)


class Session:
    """One logged-in client (the address is the loopback's)."""

    def __init__(self, port=80, tls=False, user=None, passwd=None):
        self.port, self.tls = port, tls
        root_user, root_passwd = default_root()
        self.user = user or root_user
        self.passwd = passwd or root_passwd
        self.cnonce = secrets.token_hex(8).upper()
        self.token = None
        self.seq = None

    def post(self, body, path="/", headers=None):
        return request("POST", path, body, headers=headers, port=self.port, tls=self.tls)

    def challenge(self):
        return self.post({"method": "login", "params": {"username": self.user, "encrypt_type": "3",
                                                         "cnonce": self.cnonce}})

    def digest_for(self, nonce):
        return h(self.passwd + self.cnonce + nonce) + self.cnonce + nonce

    def send_digest(self, digest):
        return self.post({"method": "login", "params": {"username": self.user, "encrypt_type": "3",
                                                         "cnonce": self.cnonce, "digest_passwd": digest}})

    def login(self):
        first = self.challenge().json()
        assert first["error_code"] == -40413, first
        data = first["result"]["data"]
        nonce = data["nonce"]
        assert data["device_confirm"] == h(self.cnonce + self.passwd + nonce) + nonce + self.cnonce, data
        second = self.send_digest(self.digest_for(nonce)).json()
        assert second["error_code"] == 0, second
        self.token = second["result"]["stok"]
        self.seq = second["result"]["start_seq"]
        s = self.cnonce + nonce + h(self.cnonce + self.passwd + nonce)
        self.key = hashlib.sha256((PD["kdf_key_label"] + s).encode()).digest()[:16]
        self.iv = hashlib.sha256((PD["kdf_iv_label"] + s).encode()).digest()[:16]
        self.secret = h(self.passwd + self.cnonce)
        return second

    def path(self, token=None):
        return f"/stok={self.token if token is None else token}/ds"

    def plain(self, obj, token=None, seq=None):
        """A request without the envelope (a seq header when given)."""
        headers = {}
        if seq is not None:
            headers["seq"] = str(seq)
        return self.post(obj, path=self.path(token), headers=headers)

    def encrypt(self, obj):
        text = json.dumps(obj, separators=(",", ":")).encode()
        c = AES.new(self.key, AES.MODE_CBC, self.iv).encrypt(pad(text, 16))
        return base64.b64encode(c).decode()

    def decrypt(self, b64):
        c = base64.b64decode(b64)
        return json.loads(unpad(AES.new(self.key, AES.MODE_CBC, self.iv).decrypt(c), 16).decode())

    def secure(self, inner, seq=None, tag=None, token=None):
        """An encrypted request; the answer's encrypted part is decrypted."""
        if seq is None:
            seq = self.seq
            self.seq += 1
        body = json.dumps({"method": "securePassthrough", "params": {"request": self.encrypt(inner)}},
                          separators=(",", ":"))
        if tag is None:
            tag = h(self.secret + body + str(seq))
        a = self.post(body, path=self.path(token), headers={"seq": str(seq), "vorn_tag": tag})
        return a

    def batch(self, requests, **kw):
        a = self.secure({"method": "multipleRequest", "params": {"requests": requests}}, **kw)
        out = a.json()
        if "result" in out and "response" in out["result"]:
            return out, self.decrypt(out["result"]["response"])
        return out, None
