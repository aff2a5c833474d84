#!/usr/bin/python3
"""Checks of the API client that need no camera: its crypto helpers against
values computed elsewhere (openssl, NIST SP 800-38A), its product constants
against docs/product-data.md, and its wire behaviour against a small stand-in
server in this process that does the server's side of the computations on
its own (hashlib and AES directly, not the client's helpers)."""
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True   # nothing written into the source tree
import client as C  # noqa: E402

from Cryptodome.Cipher import AES  # noqa: E402

SRC = os.environ.get("ORVA_SOURCE_DIR") or os.path.join(HERE, "..", "..", "..")
PRODUCT_DATA = os.path.join(SRC, "docs", "product-data.md")

# Reference values computed with `openssl dgst -sha256` and `openssl enc
# -aes-128-cbc` from the formulas of the login, for these three texts.
CNONCE = "Ab3dEf7hIj1lMn0p"
NONCE = "1A2B3C4D5E6F7081"
PASSWD = "TestPasswd"
REF = {
    "inner": "75B35498EA7D6FA5DB0C66BB452FAD535353EAE7E49B2A771673F07AC1C0DC0A",
    "key": "799f430836e9a94106d40a2a77c61fdc",
    "iv": "da5d4e36ab9422b28d3e154af7b69aa1",
    "secret": "6FB6486D0FA18FFEF7FA0152424DAF39E40D5ED4B656DF403C51E7FC1A8FD749",
    "app": "FD042DB7E07572F1BA09D029598AEA5EDCF49F001F0F170F8D5E322F3FF3BA49",
    # h(secret . '{"method":"securePassthrough"}' . "501")
    "tag": "19D74D9D5EA79404164DBB9F685255774BDF6FD0331849CF75E0552C095634DC",
    "guest_AABBCCDDEEFF": "19767488B61107215CC4B2581201087E0CAE09073A5025A20A7111FCFB6A5B14",
    "batch_text": '{"method":"multipleRequest","params":{"requests":[]}}',
    "batch_b64": "6sOCG7/SR4b1CWOYbT+P2HnvozgJ0q6E2uZm/MF8H0r+P/riSkR6zQWVSBK4E8JMZe/gjXAq3vuCxHm/QJd/0Q==",
}


class CryptoHelpers(unittest.TestCase):
    def test_digest_is_upper_hex_sha256(self):
        self.assertEqual(C.h("abc"),
                         "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
        self.assertEqual(C.h("a", b"b", "c"), C.h("abc"))

    def test_login_values_match_reference(self):
        self.assertEqual(C.device_confirm(CNONCE, PASSWD, NONCE), REF["inner"] + NONCE + CNONCE)
        self.assertEqual(C.app_confirm(CNONCE, PASSWD, NONCE), REF["app"] + CNONCE + NONCE)
        self.assertEqual(len(C.app_confirm(CNONCE, PASSWD, NONCE)), 96)
        self.assertEqual(C.session_secret(CNONCE, PASSWD), REF["secret"])
        key, iv = C.session_key_iv(CNONCE, NONCE, PASSWD)
        self.assertEqual((key.hex(), iv.hex()), (REF["key"], REF["iv"]))
        self.assertEqual(C.vorn_tag(REF["secret"], b'{"method":"securePassthrough"}', 501),
                         REF["tag"])
        self.assertEqual(C.guest_password("aa:bb:cc:dd:ee:ff"), REF["guest_AABBCCDDEEFF"])
        self.assertEqual(C.guest_password("AA-BB-CC-DD-EE-FF"), REF["guest_AABBCCDDEEFF"])

    def test_session_key_by_hand(self):
        # The derivation spelled out step by step, as the product data gives it.
        inner = hashlib.sha256((CNONCE + PASSWD + NONCE).encode()).hexdigest().upper()
        s = CNONCE + NONCE + inner
        key = hashlib.sha256(("ork" + s).encode()).digest()[:16]
        iv = hashlib.sha256(("ori" + s).encode()).digest()[:16]
        self.assertEqual(C.session_key_iv(CNONCE, NONCE, PASSWD), (key, iv))

    def test_aes_cbc_nist_vector(self):
        key = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
        iv = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
        pt = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")
        ct = bytes.fromhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                           "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")
        out = C.aes_encrypt(key, iv, pt)
        self.assertEqual(len(out), 80)          # a whole block of padding is always added
        self.assertEqual(out[:64], ct)
        self.assertEqual(AES.new(key, AES.MODE_CBC, iv).decrypt(out)[64:], b"\x10" * 16)
        self.assertEqual(C.aes_decrypt(key, iv, out), pt)

    def test_envelope_matches_openssl(self):
        key, iv = bytes.fromhex(REF["key"]), bytes.fromhex(REF["iv"])
        self.assertEqual(C.seal(key, iv, REF["batch_text"]), REF["batch_b64"])
        self.assertEqual(C.unseal(key, iv, REF["batch_b64"]).decode(), REF["batch_text"])
        self.assertEqual(len(C.aes_encrypt(key, iv, b"x" * 48)), 64)
        for n in (0, 1, 15, 16, 17, 31, 32, 100):
            self.assertEqual(C.aes_decrypt(key, iv, C.aes_encrypt(key, iv, b"y" * n)), b"y" * n)

    def test_padding_table(self):
        ok = [(b"A" * 15 + b"\x01", b"A" * 15), (b"\x10" * 16, b""),
              (b"A" * 14 + b"\x02\x02", b"A" * 14), (b"B" * 16 + b"C" * 13 + b"\x03" * 3, b"B" * 16 + b"C" * 13)]
        for data, want in ok:
            self.assertEqual(C.pkcs7_unpad(data), want, data)
        bad = [b"A" * 15 + b"\x00", b"A" * 15 + b"\x11", b"A" * 13 + b"\x02\x03\x03",
               b"\x05" * 5, b"", b"A" * 16 + b"\x01", b"A" * 15 + b"\xff"]
        for data in bad:
            with self.assertRaises(C.ProtocolError, msg=data):
                C.pkcs7_unpad(data)

    def test_undecodable_answers(self):
        key, iv = bytes.fromhex(REF["key"]), bytes.fromhex(REF["iv"])
        for text in ("not base64!", base64.b64encode(b"short").decode(),
                     base64.b64encode(b"\0" * 32).decode()):
            with self.assertRaises(C.ProtocolError, msg=text):
                C.unseal(key, iv, text)


class ProductData(unittest.TestCase):
    def value(self, name):
        v = C.product_value(name, PRODUCT_DATA)
        self.assertIsNotNone(v, "%s missing from %s" % (name, PRODUCT_DATA))
        return v

    def test_constants_follow_product_data(self):
        table = [
            ("http_port", str(C.HTTP_PORT)), ("https_port", str(C.HTTPS_PORT)),
            ("login_path", C.LOGIN_PATH), ("api_path", C.API_PATH % "<token>"),
            ("content_type", C.CONTENT_TYPE),
            ("kdf_key_label", C.KDF_KEY_LABEL), ("kdf_iv_label", C.KDF_IV_LABEL),
            ("digest_hex_case", C.DIGEST_HEX_CASE),
            ("guest_password_word", C.GUEST_PASSWORD_WORD),
            ("encrypt_type", C.ENCRYPT_TYPE), ("cnonce_length", str(C.CNONCE_LENGTH)),
            ("token_length", str(C.TOKEN_LENGTH)),
            ("seq_header", C.SEQ_HEADER), ("tag_header", C.TAG_HEADER),
        ]
        for name, ours in table:
            self.assertEqual(self.value(name), ours, name)
        self.assertEqual(len(self.value("token_alphabet")), 221)

    def test_default_root_account(self):
        user = C.product_value("root_username", PRODUCT_DATA)
        passwd = C.product_value("root_passwd", PRODUCT_DATA)
        if user is None or passwd is None:
            self.skipTest("the product data does not name the root account yet")
        # The client falls back on the product data for what it does not fix itself.
        self.assertEqual(C.default_credentials(), (user, passwd))
        self.assertTrue(user and passwd)


# ---- a stand-in server ----------------------------------------------------

def sha_hex(text):
    return hashlib.sha256(text.encode()).hexdigest().upper()


class StubState:
    passwd = PASSWD
    max_time = 3

    def __init__(self):
        self.fault = None
        self.log = []            # (path, headers dict, body bytes)
        self.token = None
        self.highest = None
        self.failures = 0

    def challenge(self, cnonce):
        self.cnonce = cnonce
        self.nonce = "".join(secrets.choice("0123456789ABCDEF") for _ in range(16))
        self.failures += 1
        return {"code": -40401, "time": self.max_time - self.failures, "max_time": self.max_time,
                "encrypt_type": ["3"], "key": "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJB", "nonce": self.nonce,
                "device_confirm": sha_hex(cnonce + self.passwd + self.nonce) + self.nonce + cnonce}

    def login(self, params):
        if "digest_passwd" not in params:
            return {"result": {"data": self.challenge(params["cnonce"])}, "error_code": -40413}
        want = sha_hex(self.passwd + self.cnonce + self.nonce) + self.cnonce + self.nonce
        if params["digest_passwd"] != want or params["cnonce"] != self.cnonce:
            return {"result": {"data": self.challenge(self.cnonce)}, "error_code": -40413}
        s = self.cnonce + self.nonce + sha_hex(self.cnonce + self.passwd + self.nonce)
        self.key = hashlib.sha256(("ork" + s).encode()).digest()[:16]
        self.iv = hashlib.sha256(("ori" + s).encode()).digest()[:16]
        self.secret = sha_hex(self.passwd + self.cnonce)
        self.token = "".join(secrets.choice(C.CNONCE_ALPHABET + "-_") for _ in range(32))
        self.highest = secrets.randbelow(1000) + 1
        self.failures = 0
        return {"result": {"user_group": "root", "stok": self.token,
                           "start_seq": self.highest + 1}, "error_code": 0}

    def encrypt(self, text):
        data = text.encode()
        p = 16 - len(data) % 16
        if self.fault == "padding":
            data += bytes([p]) * (p - 1) + b"\x00"
        else:
            data += bytes([p]) * p
        return base64.b64encode(AES.new(self.key, AES.MODE_CBC, self.iv).encrypt(data)).decode()

    def decrypt(self, b64):
        data = AES.new(self.key, AES.MODE_CBC, self.iv).decrypt(base64.b64decode(b64))
        return json.loads(data[:-data[-1]])

    def api(self, path, headers, body):
        auth_error = {"data": {"code": -40407}, "error_code": -40401}
        if self.token is None or path != "/stok=%s/ds" % self.token:
            return auth_error
        seq = int(headers.get("seq", "0"))
        if seq <= self.highest:
            return {"error_code": -40214}
        self.highest = seq
        req = json.loads(body)
        if req["method"] == "securePassthrough":
            if headers.get("vorn_tag") != sha_hex(self.secret + body.decode() + str(seq)):
                return auth_error
            req = self.decrypt(req["params"]["request"])
        if req["method"] == "do" and "logout" in req.get("system", {}):
            self.token = None
            return {"error_code": 0}
        if req["method"] != "multipleRequest":
            return {"plain": req, "error_code": 0}
        table = {"get": {"method": "get"}, "getEcho": {"method": "get", "echo": {}}}
        out = []
        for el in req["params"]["requests"]:
            if el["method"] in table:
                out.append({"method": el["method"], "result": el.get("params", {}), "error_code": 0})
            else:
                out.append({"method": el["method"], "result": {}, "error_code": -40210})
        if self.fault == "count":
            out = out[:-1]
        plain = json.dumps({"result": {"responses": out}, "error_code": 0})
        return {"error_code": 0, "seq": seq + 1 if self.fault == "seq" else seq,
                "result": {"response": self.encrypt(plain)}}


class StubHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        st = self.server.state
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        hdrs = {k: v for k, v in self.headers.items()}
        st.log.append((self.path, hdrs, body))
        if self.path == "/":
            answer = st.login(json.loads(body)["params"])
        else:
            answer = st.api(self.path, hdrs, body)
        data = json.dumps(answer).encode()
        # Answers of the JSON API come chunked, as the camera sends them.
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        half = len(data) // 2
        for piece in (data[:half], data[half:]):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")
        self.close_connection = True


class StubServerCase(unittest.TestCase):
    tls = False

    def setUp(self):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StubHandler)
        if self.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(SRC, "rootfs", "etc", "uhttpd.crt"),
                                os.path.join(SRC, "rootfs", "etc", "uhttpd.key"))
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.httpd.state = self.st = StubState()
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()
        self.tmp = tempfile.TemporaryDirectory(prefix="webapi-client-selftest-")

    def tearDown(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.tmp.cleanup()

    def client(self, **kw):
        return C.Client("127.0.0.1", self.port, https=self.tls, username="root",
                        password=PASSWD, **kw)


class LibraryAgainstStub(StubServerCase):
    def test_login_request_batch_logout(self):
        c = self.client()
        res = c.login()
        self.assertEqual(len(self.st.log), 2)
        first = json.loads(self.st.log[0][2])["params"]
        self.assertEqual(set(first), {"username", "encrypt_type", "cnonce"})
        self.assertEqual(first["encrypt_type"], "3")
        self.assertRegex(first["cnonce"], r"^[0-9A-Za-z]{16}$")
        self.assertNotIn("seq", self.st.log[0][1])
        self.assertEqual(c.seq, res["start_seq"])
        self.assertEqual((c.key, c.iv, c.secret), (self.st.key, self.st.iv, self.st.secret))

        start = c.seq
        self.assertEqual(c.request({"method": "get", "device_info": {"name": "basic_info"}}),
                         {"device_info": {"name": "basic_info"}})
        entries = c.multiple([{"method": "getEcho", "params": {"a": 1}},
                              {"method": "noSuchMethod", "params": {}},
                              {"method": "get", "params": {"b": 2}}])
        self.assertEqual([e["error_code"] for e in entries], [0, -40210, 0])
        self.assertEqual(c.multiple([]), [])
        with self.assertRaises(C.ApiError) as e:
            c.request({"method": "noSuchMethod", "params": {}})
        self.assertEqual(e.exception.error_code, -40210)

        api = self.st.log[2:]
        self.assertEqual([int(h["seq"]) for _, h, _ in api], list(range(start, start + 4)))
        for path, h, body in api:
            self.assertEqual(path, "/stok=%s/ds" % c.token)
            self.assertEqual(h["vorn_tag"], sha_hex(self.st.secret + body.decode() + h["seq"]))
            self.assertEqual(h["Content-Type"], "application/json")
            env = json.loads(body)
            self.assertEqual(list(env), ["method", "params"])
            self.assertEqual(env["method"], "securePassthrough")
            self.assertEqual(self.st.decrypt(env["params"]["request"])["method"], "multipleRequest")
        first_batch = self.st.decrypt(json.loads(api[0][2])["params"]["request"])
        self.assertEqual(first_batch["params"]["requests"],
                         [{"method": "get", "params": {"device_info": {"name": "basic_info"}}}])

        self.assertEqual(c.logout(), {"error_code": 0})
        self.assertIsNone(c.token)
        self.assertIsNone(self.st.token)

    def test_raw_overrides(self):
        c = self.client()
        c.login()
        r = c.raw({"method": "get", "x": {"name": "y"}})
        self.assertEqual(r.json, {"plain": {"method": "get", "x": {"name": "y"}}, "error_code": 0})
        r = c.raw({"method": "get", "x": {}}, encrypt=True)
        self.assertEqual(r.json["plain"], {"method": "get", "x": {}})
        cases = [  # overrides, expected error_code, refusal code
            ({"token": None}, -40401, -40407),
            ({"token": c.token[:31]}, -40401, -40407),
            ({"seq": 1}, -40214, None),
            ({"encrypt": True, "tag": "0" * 64}, -40401, -40407),
            ({"encrypt": True, "tag": None}, -40401, -40407),
        ]
        for kw, code, refusal in cases:
            kw = dict(kw)
            enc = kw.pop("encrypt", False)
            r = c.raw({"method": "multipleRequest", "params": {"requests": []}}, encrypt=enc, **kw)
            self.assertEqual(r.error_code, code, kw)
            self.assertEqual(C.refusal_code(r.json), refusal, kw)
            with self.assertRaises(C.ApiError) as e:
                c.raw({"method": "multipleRequest", "params": {"requests": []}}, encrypt=enc,
                      check=True, **kw)
            self.assertEqual((e.exception.error_code, e.exception.code), (code, refusal))
        paths = [p for p, _, _ in self.st.log]
        self.assertIn("/ds", paths)
        # A refused request still used up its number: the next one is accepted.
        self.assertEqual(c.multiple([]), [])

    def test_wrong_password_stops_before_the_digest(self):
        c = C.Client("127.0.0.1", self.port, username="root", password="wrong")
        with self.assertRaises(C.ProtocolError):
            c.login()
        self.assertEqual(len(self.st.log), 1)
        ch = c.login_challenge()
        with self.assertRaises(C.ApiError) as e:
            c.login_digest(ch, digest="0" * 96)
        self.assertEqual((e.exception.error_code, e.exception.code), (-40413, -40401))
        self.assertEqual(e.exception.answer["result"]["data"]["time"], 0)

    def test_broken_answers_are_caught(self):
        c = self.client()
        c.login()
        for fault in ("seq", "padding", "count"):
            self.st.fault = fault
            with self.assertRaises(C.ProtocolError, msg=fault):
                c.multiple([{"method": "get", "params": {}}])
        self.st.fault = None
        self.assertEqual(len(c.multiple([{"method": "get", "params": {}}])), 1)


class LibraryOverTls(StubServerCase):
    tls = True

    def test_login_and_batch_with_the_test_certificate(self):
        c = self.client()
        c.login()
        self.assertEqual(c.request({"method": "get", "a": {"name": "b"}}), {"a": {"name": "b"}})


class CommandLineAgainstStub(StubServerCase):
    def run_cli(self, *args, code=0):
        cmd = [sys.executable, os.path.join(HERE, "client.py"), "--port", str(self.port),
               "--state", self.state, "--user", "root", "--password", PASSWD, "--compact"]
        p = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, code, (args, p.stdout, p.stderr))
        return p

    def test_session_through_the_state_file(self):
        self.state = os.path.join(self.tmp.name, "state.json")
        p = self.run_cli("login")
        self.assertRegex(p.stdout, r"token length 32, start_seq %d" % (self.st.highest + 1))
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o600)
        secrets_shown = [self.st.token, self.st.secret, self.st.key.hex(), self.st.iv.hex()]
        for s in secrets_shown:
            self.assertNotIn(s, p.stdout + p.stderr)

        p = self.run_cli("request", '{"method":"get","m":{"name":"s"}}')
        answer = json.loads(p.stdout)
        self.assertEqual(answer, {"result": {"responses": [
            {"method": "get", "result": {"m": {"name": "s"}}, "error_code": 0}]}, "error_code": 0})

        batch = os.path.join(self.tmp.name, "batch.json")
        with open(batch, "w") as f:
            json.dump({"requests": [{"method": "getEcho", "params": {}},
                                    {"method": "missing", "params": {}}]}, f)
        p = self.run_cli("batch", batch, code=1)
        self.assertEqual([e["error_code"] for e in json.loads(p.stdout)["result"]["responses"]],
                         [0, -40210])

        p = self.run_cli("raw", '{"method":"get","a":{}}', "--no-token", code=1)
        self.assertIn("HTTP 200", p.stderr)
        self.assertEqual(json.loads(p.stdout)["data"]["code"], -40407)
        p = self.run_cli("raw", '{"method":"multipleRequest","params":{"requests":[]}}', "--encrypt")
        outer, inner = [json.loads(line) for line in p.stdout.splitlines()]
        self.assertIn("response", outer["result"])
        self.assertEqual(inner, {"result": {"responses": []}, "error_code": 0})
        p = self.run_cli("raw", '{"method":"get","a":{}}', "--seq", "3", code=1)
        self.assertEqual(json.loads(p.stdout), {"error_code": -40214})

        seqs = [int(h["seq"]) for path, h, _ in self.st.log if path != "/" and "seq" in h]
        self.assertEqual(seqs[:3], list(range(seqs[0], seqs[0] + 3)))
        for p_ in self.st.log[2:]:
            for s in secrets_shown:
                self.assertNotIn(s.encode(), p_[2])

        for s in secrets_shown:
            self.assertNotIn(s, p.stdout + p.stderr)
        self.run_cli("logout")
        self.assertFalse(os.path.exists(self.state))
        # Without a session a request without token still goes out, bare.
        p = self.run_cli("raw", '{"method":"get","a":{}}', "--no-token", code=1)
        self.assertEqual(json.loads(p.stdout)["data"]["code"], -40407)
        self.assertEqual(self.st.log[-1][0], "/ds")
        self.assertNotIn("seq", self.st.log[-1][1])
        self.assertNotIn("vorn_tag", self.st.log[-1][1])
        p = self.run_cli("request", '{"method":"get","m":{}}', code=2)
        self.assertIn("not logged in", p.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
