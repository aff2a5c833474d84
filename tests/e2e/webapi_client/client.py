#!/usr/bin/python3
"""Client of the camera's local HTTP/HTTPS JSON API, written from the protocol
text and the product data alone, so that the end-to-end tests check the
camera's server against the protocol rather than against itself.

Protocol, as this client speaks it:

  login, step 1   POST /   {"method":"login","params":{"username":U,
                  "encrypt_type":"3","cnonce":C}}
                  -> error_code -40413, result.data: code -40401, time,
                  max_time, encrypt_type ["3"], key, nonce N, device_confirm
  login, step 2   POST /   the same params plus "digest_passwd": app confirm
                  -> error_code 0 (or -40409), result: user_group, stok,
                  start_seq
  requests        POST /stok=<stok>/ds with the headers
                  seq: start_seq for the first request, then one more each
                  vorn_tag: h(session secret . raw body . seq)
                  body {"method":"securePassthrough","params":{"request":
                  base64(AES-128-CBC-PKCS#7(key, iv, request text))}}
                  a "multipleRequest" answer comes back as {"error_code",
                  "seq", "result":{"response": base64 of the encrypted plain
                  batch answer}}

  with h(x) = SHA-256 of x as 64 upper-case hex digits, P the stored "passwd"
  text of the account, and
      device confirm = h(C . P . N) . N . C
      app confirm    = h(P . C . N) . C . N        ("digest_passwd")
      session secret = h(P . C)
      s              = C . N . h(C . P . N)
      session key    = SHA-256("ork" . s)[0:16]
      session IV     = SHA-256("ori" . s)[0:16]

In factory mode the login is a plain {"username","password"} check and
requests carry neither "seq" nor "vorn_tag" and are neither encrypted nor
answered encrypted (--factory).

Command line (the session lives in a small state file, --state, by default
orva-webapi-<host>-<port>.json in $TMPDIR; parallel tests must give their own):

  client.py [--host H] [--port N] [--https] [--user U] [--password P]
            [--state FILE] [--timeout S] [--factory] [--compact] COMMAND
    login                      two-step login; prints the token length and
                               start_seq, never the secrets
    request JSON               one API method in a "multipleRequest" inside
                               "securePassthrough"; prints the decrypted answer
    batch FILE                 the API methods of FILE ("-": standard input):
                               a JSON array, or an object with "requests"
    raw JSON [--encrypt] [--token T | --no-token] [--seq N | --no-seq]
             [--tag T | --no-tag] [--path P]
                               the object as it is (or wrapped in
                               "securePassthrough" with --encrypt) to the
                               token URL; prints the HTTP status to stderr and
                               the answer (and its decryption) to stdout
    logout                     "system"."logout"; removes the state file

Exit status: 0 success, 1 an answer with a non-zero error code, 2 usage,
transport or protocol failure.

As a library: Client(host, port, https=False, username=..., password=...)
with login(), request(method_obj), multiple(list), raw(obj, encrypt=False,
...), logout(); ApiError carries error_code (and code, the refusal reason of
"data"."code"), ProtocolError an answer that breaks the wire format.
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import secrets
import ssl
import string
import sys
import tempfile
import urllib.parse

try:
    from Cryptodome.Cipher import AES as _AES

    def _aes_cbc_raw(key, iv, data, encrypt):
        c = _AES.new(key, _AES.MODE_CBC, iv)
        return c.encrypt(data) if encrypt else c.decrypt(data)
except ImportError:  # python3-cryptography instead of python3-pycryptodome
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    def _aes_cbc_raw(key, iv, data, encrypt):
        c = Cipher(algorithms.AES(key), modes.CBC(iv))
        op = c.encryptor() if encrypt else c.decryptor()
        return op.update(data) + op.finalize()


# Product values (docs/product-data.md); the self-test compares them with it.
HTTP_PORT = 80
HTTPS_PORT = 443
LOGIN_PATH = "/"
API_PATH = "/stok=%s/ds"
NO_TOKEN_PATH = "/ds"
CONTENT_TYPE = "application/json"
KDF_KEY_LABEL = "ork"
KDF_IV_LABEL = "ori"
DIGEST_HEX_CASE = "upper"
GUEST_PASSWORD_WORD = "orvaguest"
ENCRYPT_TYPE = "3"
CNONCE_LENGTH = 16
CNONCE_ALPHABET = string.digits + string.ascii_uppercase + string.ascii_lowercase
TOKEN_LENGTH = 32
SEQ_HEADER = "seq"
TAG_HEADER = "vorn_tag"
# The default root account (root_username, root_passwd); None until the
# product data names them, then read from that file when it is at hand.
ROOT_USERNAME = None
ROOT_PASSWD = None

# Error codes of the JSON API that the client itself looks at.
E_SEQ_ORDER = -40214
E_LOGIN_FAILED = -40401
E_LOCKED = -40404
E_NO_TOKEN_FACTORY = -40405
E_NO_CONTEXT = -40406
E_BAD_TOKEN = -40407
E_TEMP_PASSWD = -40409
E_NOT_ROOT = -40411
E_CHALLENGE = -40413

PRODUCT_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "..", "..", "..", "docs", "product-data.md")


class ClientError(Exception):
    """Transport failure or an answer that breaks the protocol."""


class ProtocolError(ClientError):
    """The answer breaks the wire format (not JSON, bad padding, wrong seq,
    wrong device confirm, ...). `reply` is the Reply when there was one."""

    def __init__(self, message, reply=None):
        super().__init__(message)
        self.reply = reply


class ApiError(ClientError):
    """An answer with a non-zero error code. `error_code` is the answer's
    "error_code", `code` the refusal reason in "data"."code" (or
    "result"."data"."code") when there is one, `answer` the JSON object,
    `status` the HTTP status."""

    def __init__(self, error_code, answer=None, status=None, what="request"):
        self.error_code = error_code
        self.answer = answer
        self.status = status
        self.code = refusal_code(answer)
        msg = "%s failed: error_code %s" % (what, error_code)
        if self.code is not None:
            msg += " (data.code %s)" % self.code
        if status is not None and status != 200:
            msg += ", HTTP %d" % status
        super().__init__(msg)


def refusal_code(answer):
    if not isinstance(answer, dict):
        return None
    for holder in (answer, answer.get("result")):
        if isinstance(holder, dict) and isinstance(holder.get("data"), dict):
            code = holder["data"].get("code")
            if isinstance(code, int):
                return code
    return None


# ---- crypto helpers -------------------------------------------------------

def _b(x):
    return x if isinstance(x, bytes) else str(x).encode("utf-8")


def h(*parts):
    """SHA-256 of the concatenated texts as 64 hex digits in the product's case."""
    d = hashlib.sha256(b"".join(_b(p) for p in parts)).hexdigest()
    return d.upper() if DIGEST_HEX_CASE == "upper" else d.lower()


def pkcs7_pad(data):
    p = 16 - len(data) % 16
    return data + bytes([p]) * p


def pkcs7_unpad(data):
    """The data without its padding; ProtocolError unless the padding is
    sound (at least one block, last byte p in 1..16, the p-1 before it p)."""
    if len(data) < 16 or len(data) % 16:
        raise ProtocolError("encrypted data of %d bytes" % len(data))
    p = data[-1]
    if p < 1 or p > 16 or data[-p:] != bytes([p]) * p:
        raise ProtocolError("bad PKCS#7 padding")
    return data[:-p]


def aes_encrypt(key, iv, plain):
    return _aes_cbc_raw(key, iv, pkcs7_pad(_b(plain)), True)


def aes_decrypt(key, iv, data):
    if len(data) == 0 or len(data) % 16:
        raise ProtocolError("encrypted data of %d bytes" % len(data))
    return pkcs7_unpad(_aes_cbc_raw(key, iv, data, False))


def seal(key, iv, text):
    """base64 (standard alphabet, padded) of the encrypted text."""
    return base64.b64encode(aes_encrypt(key, iv, text)).decode("ascii")


def unseal(key, iv, b64text):
    try:
        raw = base64.b64decode(b64text, validate=True)
    except (ValueError, TypeError) as e:
        raise ProtocolError("answer is not base64: %s" % e) from None
    return aes_decrypt(key, iv, raw)


def device_confirm(cnonce, passwd, nonce):
    return h(cnonce, passwd, nonce) + nonce + cnonce


def app_confirm(cnonce, passwd, nonce):
    return h(passwd, cnonce, nonce) + cnonce + nonce


def session_secret(cnonce, passwd):
    return h(passwd, cnonce)


def session_key_iv(cnonce, nonce, passwd):
    s = _b(cnonce) + _b(nonce) + _b(h(cnonce, passwd, nonce))
    key = hashlib.sha256(_b(KDF_KEY_LABEL) + s).digest()[:16]
    iv = hashlib.sha256(_b(KDF_IV_LABEL) + s).digest()[:16]
    return key, iv


def vorn_tag(secret, body, seq):
    return h(secret, body, "%d" % seq)


def guest_password(mac):
    """The soft-access-point guest password for a MAC in any usual notation."""
    digits = "".join(c for c in mac if c in string.hexdigits).upper()
    if len(digits) != 12:
        raise ValueError("a MAC address has 12 hex digits")
    return h(digits, GUEST_PASSWORD_WORD)


def new_cnonce():
    return "".join(secrets.choice(CNONCE_ALPHABET) for _ in range(CNONCE_LENGTH))


def to_json(obj):
    return json.dumps(obj, separators=(",", ":"))


def product_value(name, path=PRODUCT_DATA):
    """The value of a `name: value` line of the product data, or None."""
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line.startswith("- "):
                    line = line[2:]
                if line.startswith(name + ":"):
                    value = line[len(name) + 1:].strip()
                    # A value may be followed by an explanation in parentheses.
                    if " (" in value:
                        value = value[:value.index(" (")]
                    return value.strip("`")
    except OSError:
        pass
    return None


def default_credentials():
    user = ROOT_USERNAME if ROOT_USERNAME is not None else product_value("root_username")
    passwd = ROOT_PASSWD if ROOT_PASSWD is not None else product_value("root_passwd")
    return user, passwd


# ---- transport ------------------------------------------------------------

class Reply:
    """One HTTP answer: status, reason, headers (list of pairs), body (bytes),
    json (the parsed body or None), plain (the decrypted "result"."response"
    or None), seq (the "seq" sent, or None)."""

    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body
        self.seq = None
        self.plain = None
        try:
            self.json = json.loads(body.decode("utf-8")) if body else None
        except (UnicodeDecodeError, ValueError):
            self.json = None

    @property
    def answer(self):
        """The decrypted answer when there is one, else the body's JSON."""
        return self.plain if self.plain is not None else self.json

    @property
    def error_code(self):
        a = self.answer
        return a.get("error_code") if isinstance(a, dict) else None

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


_SESSION = object()   # "take it from the session" for raw()'s overrides


class Client:
    def __init__(self, host="127.0.0.1", port=None, https=False, username=None,
                 password=None, timeout=10.0, factory=False):
        self.host = host
        self.https = https
        self.port = port if port else (HTTPS_PORT if https else HTTP_PORT)
        du, dp = default_credentials()
        self.username = username if username is not None else du
        self.password = password if password is not None else dp
        self.timeout = timeout
        self.factory = factory
        self.clear_session()

    # -- session state
    def clear_session(self):
        self.token = None
        self.seq = None          # the next "seq" to send
        self.key = None
        self.iv = None
        self.secret = None
        self.user_group = None
        self.start_seq = None

    def state(self):
        """The session as a JSON-able dict (holds secrets: keep it private)."""
        return {
            "host": self.host, "port": self.port, "https": self.https,
            "username": self.username, "factory": self.factory,
            "token": self.token, "seq": self.seq, "start_seq": self.start_seq,
            "user_group": self.user_group, "secret": self.secret,
            "key": self.key.hex() if self.key else None,
            "iv": self.iv.hex() if self.iv else None,
        }

    def load_state(self, st):
        self.token = st.get("token")
        self.seq = st.get("seq")
        self.start_seq = st.get("start_seq")
        self.user_group = st.get("user_group")
        self.secret = st.get("secret")
        self.key = bytes.fromhex(st["key"]) if st.get("key") else None
        self.iv = bytes.fromhex(st["iv"]) if st.get("iv") else None
        self.factory = bool(st.get("factory", self.factory))

    # -- HTTP
    def _connection(self):
        if self.https:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE   # the device's certificate is self-signed
            return http.client.HTTPSConnection(self.host, self.port, timeout=self.timeout,
                                               context=ctx)
        return http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)

    def send(self, method, path, body=b"", headers=None):
        """One request on a connection of its own (the server closes every
        connection after its answer); returns a Reply."""
        conn = self._connection()
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            hdrs = list((headers or {}).items())
            if body or method == "POST":
                hdrs.append(("Content-Length", str(len(body))))
            hdrs.append(("Connection", "close"))
            for k, v in hdrs:
                conn.putheader(k, v)
            conn.endheaders(body if body else None)
            resp = conn.getresponse()
            data = resp.read()
            return Reply(resp.status, resp.reason, resp.getheaders(), data)
        except (OSError, http.client.HTTPException) as e:
            raise ClientError("%s %s:%d%s: %s %s" % (method, self.host, self.port, path,
                                                    e.__class__.__name__, e)) from None
        finally:
            conn.close()

    def post(self, path, body, headers=None):
        hd = {"Content-Type": CONTENT_TYPE}
        hd.update(headers or {})
        return self.send("POST", path, _b(body), hd)

    def get(self, path, headers=None):
        return self.send("GET", path, b"", headers)

    def token_path(self, token=_SESSION):
        if token is _SESSION:
            token = self.token
            if token is None:
                raise ClientError("not logged in")
        if token is None:
            return NO_TOKEN_PATH
        return API_PATH % urllib.parse.quote(token, safe="-_.~")

    # -- login
    def _login_post(self, params):
        reply = self.post(LOGIN_PATH, to_json({"method": "login", "params": params}))
        if not isinstance(reply.json, dict) or not isinstance(reply.json.get("error_code"), int):
            raise ProtocolError("login answer (HTTP %d) is not a JSON object with an error_code"
                                % reply.status, reply)
        return reply

    def login_challenge(self, username=None, cnonce=None):
        """First step: returns a dict with cnonce, nonce, device_confirm, key,
        time, max_time, encrypt_type, answer and status; ApiError unless the
        answer is -40413 with the challenge."""
        username = self.username if username is None else username
        if username is None:
            raise ClientError("no user name (give --user, or root_username in the product data)")
        cnonce = new_cnonce() if cnonce is None else cnonce
        reply = self._login_post({"username": username, "encrypt_type": ENCRYPT_TYPE,
                                  "cnonce": cnonce})
        j = reply.json
        if j["error_code"] != E_CHALLENGE:
            if j["error_code"] in (0, E_TEMP_PASSWD):
                raise ProtocolError("login without digest succeeded (error_code %d)"
                                    % j["error_code"], reply)
            raise ApiError(j["error_code"], j, reply.status, "login")
        data = (j.get("result") or {}).get("data")
        if not isinstance(data, dict):
            raise ProtocolError("challenge without result.data", reply)
        nonce, dc = data.get("nonce"), data.get("device_confirm")
        if not isinstance(nonce, str) or len(nonce) != 16:
            raise ProtocolError("challenge nonce is not 16 characters", reply)
        if not isinstance(dc, str) or len(dc) != 96:
            raise ProtocolError("device_confirm is not 96 characters", reply)
        return {"username": username, "cnonce": cnonce, "nonce": nonce, "device_confirm": dc,
                "key": data.get("key"), "time": data.get("time"),
                "max_time": data.get("max_time"), "encrypt_type": data.get("encrypt_type"),
                "code": data.get("code"), "answer": j, "status": reply.status}

    def login_digest(self, challenge, password=None, digest=None, verify_device=True):
        """Second step. `digest` overrides the computed app confirm (tests of
        wrong digests); with verify_device the device confirm is checked first
        and a mismatch (a wrong password) stops before the second request."""
        password = self.password if password is None else password
        if password is None and digest is None:
            raise ClientError("no password (give --password, or root_passwd in the product data)")
        cn, nonce = challenge["cnonce"], challenge["nonce"]
        if digest is None:
            if verify_device and device_confirm(cn, password, nonce) != challenge["device_confirm"]:
                raise ProtocolError("device_confirm does not match this password")
            digest = app_confirm(cn, password, nonce)
        reply = self._login_post({"username": challenge["username"],
                                  "encrypt_type": ENCRYPT_TYPE, "cnonce": cn,
                                  "digest_passwd": digest})
        j = reply.json
        if j["error_code"] not in (0, E_TEMP_PASSWD):
            raise ApiError(j["error_code"], j, reply.status, "login")
        res = j.get("result")
        if not isinstance(res, dict):
            raise ProtocolError("login answer without result", reply)
        token, start = res.get("stok"), res.get("start_seq")
        if not isinstance(token, str) or len(token) != TOKEN_LENGTH:
            raise ProtocolError("stok is not %d characters" % TOKEN_LENGTH, reply)
        if not isinstance(start, int) or isinstance(start, bool):
            raise ProtocolError("start_seq is not an integer", reply)
        self.token = token
        self.start_seq = start
        self.seq = start
        self.user_group = res.get("user_group")
        self.key, self.iv = session_key_iv(cn, nonce, password)
        self.secret = session_secret(cn, password)
        self.factory = False
        return res

    def login_factory(self, username=None, password=None):
        """The factory-mode login: a plain password check, no challenge."""
        username = self.username if username is None else username
        password = self.password if password is None else password
        reply = self._login_post({"username": username, "password": password})
        j = reply.json
        if j["error_code"] not in (0, E_TEMP_PASSWD):
            raise ApiError(j["error_code"], j, reply.status, "login")
        res = j.get("result")
        if not isinstance(res, dict) or not isinstance(res.get("stok"), str):
            raise ProtocolError("login answer without stok", reply)
        self.clear_session()
        self.factory = True
        self.token = res["stok"]
        self.user_group = res.get("user_group")
        return res

    def login(self, attempts=10):
        """The login; a digest step answered with E_BAD_TOKEN as its refusal
        code (another login of this address replaced the challenge) starts
        the login again, up to `attempts` times."""
        if self.factory:
            return self.login_factory()
        for i in range(attempts):
            try:
                return self.login_digest(self.login_challenge())
            except ApiError as e:
                if e.error_code != E_CHALLENGE or e.code != E_BAD_TOKEN or i + 1 == attempts:
                    raise
                self.restarts = getattr(self, "restarts", 0) + 1

    # -- requests
    def take_seq(self):
        """The seq for the next request; every number is used once, also when
        the request is refused, so the next one is always above it."""
        if self.seq is None:
            raise ClientError("no session seq (log in first)")
        s = self.seq
        self.seq += 1
        return s

    def tag_for(self, body, seq):
        if self.secret is None:
            raise ClientError("no session secret (log in first)")
        return vorn_tag(self.secret, _b(body), seq)

    def envelope(self, obj):
        text = obj if isinstance(obj, (str, bytes)) else to_json(obj)
        if self.key is None or self.iv is None:
            raise ClientError("no session key (log in first)")
        return to_json({"method": "securePassthrough",
                        "params": {"request": seal(self.key, self.iv, text)}})

    def raw(self, obj, encrypt=False, token=_SESSION, seq=_SESSION, tag=_SESSION,
            path=None, body=None, headers=None, check=False):
        """POST one object to the token URL, unchanged or (encrypt) inside
        "securePassthrough". Overrides for tests: token (None: no token),
        seq (None: no header, an int: that value), tag (None: no header, a
        text: that value), path, body (bytes sent as they are), headers.
        An answer carrying "result"."response" is decrypted into reply.plain.
        Without a session no "seq" or "vorn_tag" is sent. Refusals are
        returned, not raised, unless check."""
        if body is None:
            body = self.envelope(obj) if encrypt else (
                obj if isinstance(obj, (str, bytes)) else to_json(obj))
        body = _b(body)
        hd = {}
        if seq is _SESSION:
            seq = None if self.factory or self.seq is None else self.take_seq()
        if seq is not None:
            hd[SEQ_HEADER] = "%d" % seq if isinstance(seq, int) else str(seq)
        if tag is _SESSION:
            tag = None
            if not self.factory and isinstance(seq, int) and self.secret is not None:
                tag = self.tag_for(body, seq)
        if tag is not None:
            hd[TAG_HEADER] = tag
        hd.update(headers or {})
        reply = self.post(path if path is not None else self.token_path(token), body, hd)
        reply.seq = seq if isinstance(seq, int) else None
        j = reply.json
        if isinstance(j, dict) and isinstance(j.get("result"), dict) \
                and isinstance(j["result"].get("response"), str) and self.key is not None:
            text = unseal(self.key, self.iv, j["result"]["response"])
            try:
                reply.plain = json.loads(text.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                raise ProtocolError("decrypted answer is not JSON", reply) from None
        if check:
            a = reply.answer
            if not isinstance(a, dict) or not isinstance(a.get("error_code"), int):
                raise ProtocolError("answer (HTTP %d) is not a JSON object with an error_code"
                                    % reply.status, reply)
            if a["error_code"] != 0:
                raise ApiError(a["error_code"], a, reply.status)
        return reply

    @staticmethod
    def element(method_obj):
        """One batch element {"method": API method, "params": {...}}. A request
        in data-store form ({"method":"get","module":{...}}, no "params") is
        sent as {"method":"get","params":{"module":{...}}}."""
        if not isinstance(method_obj, dict) or not isinstance(method_obj.get("method"), str):
            raise ClientError("an API method is an object with a \"method\" text")
        if "params" in method_obj:
            return method_obj
        rest = {k: v for k, v in method_obj.items() if k != "method"}
        return {"method": method_obj["method"], "params": rest}

    def batch_reply(self, elements):
        """POST one "multipleRequest" of the elements (encrypted outside
        factory mode) and check the answer's form; returns the Reply, whose
        .answer is the plain batch answer."""
        elements = [self.element(e) for e in elements]
        batch = {"method": "multipleRequest", "params": {"requests": elements}}
        reply = self.raw(batch, encrypt=not self.factory)
        j = reply.json
        if not isinstance(j, dict) or not isinstance(j.get("error_code"), int):
            raise ProtocolError("batch answer (HTTP %d) is not a JSON object with an error_code"
                                % reply.status, reply)
        if reply.plain is None:
            if j["error_code"] != 0:
                raise ApiError(j["error_code"], j, reply.status, "multipleRequest")
            if not self.factory:
                raise ProtocolError("batch answer is not encrypted", reply)
            plain = j
        else:
            if j.get("seq") != reply.seq:
                raise ProtocolError("answer seq %r, request seq %r" % (j.get("seq"), reply.seq),
                                    reply)
            plain = reply.plain
            if not isinstance(plain, dict) or plain.get("error_code") != j["error_code"]:
                raise ProtocolError("inner and outer error_code differ", reply)
            if j["error_code"] != 0:
                raise ApiError(j["error_code"], plain, reply.status, "multipleRequest")
        responses = (plain.get("result") or {}).get("responses")
        if not isinstance(responses, list) or len(responses) != len(elements):
            raise ProtocolError("batch answer has no \"responses\" entry for every request",
                                reply)
        for el, r in zip(elements, responses):
            if not isinstance(r, dict) or r.get("method") != el["method"] \
                    or not isinstance(r.get("result"), dict) \
                    or not isinstance(r.get("error_code"), int):
                raise ProtocolError("bad batch entry %r" % (r,), reply)
        return reply

    def multiple(self, elements):
        """The "responses" entries ({"method","result","error_code"}) of one
        batch; ApiError when the whole batch is refused."""
        return self.batch_reply(elements).answer["result"]["responses"]

    def request(self, method_obj):
        """The "result" of one API method sent as a batch of one; ApiError
        with the entry's error code when it failed."""
        r = self.multiple([method_obj])[0]
        if r["error_code"] != 0:
            raise ApiError(r["error_code"], r, 200, r["method"])
        return r["result"]

    def logout(self):
        """Action "system"."logout"; the session is forgotten either way."""
        try:
            reply = self.raw({"method": "do", "system": {"logout": {}}},
                             encrypt=not self.factory, check=True)
        finally:
            self.clear_session()
        return reply.answer


# ---- command line ---------------------------------------------------------

def default_state_path(host, port):
    return os.path.join(tempfile.gettempdir(), "orva-webapi-%s-%d.json" % (host, port))


def read_state(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as e:
        raise ClientError("state file %s: %s" % (path, e))


def write_state(path, st):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(st, f)
    os.replace(tmp, path)


def _parse_json_arg(text, what):
    try:
        return json.loads(text)
    except ValueError as e:
        raise ClientError("%s is not JSON: %s" % (what, e))


def _batch_elements(obj):
    if isinstance(obj, list):
        return obj
    if isinstance(obj, dict):
        if isinstance(obj.get("requests"), list):
            return obj["requests"]
        params = obj.get("params")
        if isinstance(params, dict) and isinstance(params.get("requests"), list):
            return params["requests"]
    raise ClientError("a batch is a JSON array of API methods or an object with \"requests\"")


def main(argv=None):
    ap = argparse.ArgumentParser(description="Client of the camera's local JSON API.")
    ap.add_argument("--host", default=None)
    ap.add_argument("--port", type=int, default=None)
    ap.add_argument("--https", action="store_true", default=None)
    ap.add_argument("--user", default=None)
    ap.add_argument("--password", default=None)
    ap.add_argument("--state", default=None, help="session state file")
    ap.add_argument("--timeout", type=float, default=10.0)
    ap.add_argument("--factory", action="store_true",
                    help="factory mode: plain password login, nothing encrypted")
    ap.add_argument("--compact", action="store_true", help="print JSON on one line")
    sub = ap.add_subparsers(dest="command", required=True)
    sub.add_parser("login")
    p = sub.add_parser("request")
    p.add_argument("json")
    p = sub.add_parser("batch")
    p.add_argument("file")
    p = sub.add_parser("raw")
    p.add_argument("json")
    p.add_argument("--encrypt", action="store_true")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--token")
    g.add_argument("--no-token", action="store_true")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--seq", type=int)
    g.add_argument("--no-seq", action="store_true")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--tag")
    g.add_argument("--no-tag", action="store_true")
    p.add_argument("--path")
    sub.add_parser("logout")
    a = ap.parse_args(argv)

    def show(obj):
        print(json.dumps(obj, separators=(",", ":")) if a.compact
              else json.dumps(obj, indent=2, ensure_ascii=False))

    try:
        host = a.host or "127.0.0.1"
        https = bool(a.https)
        port = a.port or (HTTPS_PORT if https else HTTP_PORT)
        state_path = a.state or default_state_path(host, port)
        st = None if a.command == "login" else read_state(state_path)
        if st is not None:
            # What the login stored holds unless the command line says otherwise.
            host = a.host or st.get("host", host)
            https = True if a.https else bool(st.get("https", https))
            port = a.port or st.get("port", port)
        c = Client(host, port, https, a.user if a.user is not None else (st or {}).get("username"),
                   a.password, a.timeout, a.factory)
        if a.command == "login":
            res = c.login()
            write_state(state_path, c.state())
            if c.factory:
                print("logged in (factory mode): token length %d, user_group %s"
                      % (len(c.token), c.user_group))
            else:
                print("logged in: token length %d, start_seq %d, user_group %s"
                      % (len(c.token), res["start_seq"], c.user_group))
            return 0
        if st is None and not (a.command == "raw" and (a.no_token or a.token or a.path)):
            raise ClientError("not logged in (no state file %s)" % state_path)
        if st is not None:
            c.load_state(st)
        if a.factory:
            c.factory = True
        try:
            if a.command == "logout":
                try:
                    show(c.logout())
                finally:
                    os.unlink(state_path)
                return 0
            if a.command == "request":
                elements = [_parse_json_arg(a.json, "the request")]
            elif a.command == "batch":
                text = sys.stdin.read() if a.file == "-" else open(a.file, encoding="utf-8").read()
                elements = _batch_elements(_parse_json_arg(text, a.file))
            else:
                elements = None
            if elements is not None:
                reply = c.batch_reply(elements)
                show(reply.answer)
                bad = [r["error_code"] for r in reply.answer["result"]["responses"]
                       if r["error_code"] != 0]
                return 1 if bad else 0
            # raw
            # The text goes out as typed, so that malformed requests can be sent too.
            reply = c.raw(a.json, encrypt=a.encrypt,
                          token=None if a.no_token else (a.token if a.token is not None else _SESSION),
                          seq=None if a.no_seq else (a.seq if a.seq is not None else _SESSION),
                          tag=None if a.no_tag else (a.tag if a.tag is not None else _SESSION),
                          path=a.path)
            print("HTTP %d %s" % (reply.status, reply.reason), file=sys.stderr)
            if reply.json is not None:
                show(reply.json)
            else:
                sys.stdout.write(reply.body.decode("utf-8", "replace"))
            if reply.plain is not None:
                show(reply.plain)
            return 0 if reply.error_code == 0 else 1
        finally:
            if a.command != "logout" and os.path.exists(state_path):
                write_state(state_path, c.state())   # the seq moved on
    except ApiError as e:
        if e.answer is not None:
            show(e.answer)
        print("client.py: %s" % e, file=sys.stderr)
        return 1
    except (ClientError, OSError) as e:
        print("client.py: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
