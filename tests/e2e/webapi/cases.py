"""End-to-end cases of the local API that need the protocol (login, seq,
tag, envelope). Run inside the camera's network namespace by
webapi_test.sh: cases.py CASE [PORT]."""
import os
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(__file__))
import proto  # noqa: E402

BUILD = os.environ["ORVA_BUILD_DIR"]
CLI = os.path.join(BUILD, "tools", "orva-cli")


def check(cond, what):
    if not cond:
        print("FAIL:", what, file=sys.stderr)
        sys.exit(1)


def config_print(path):
    out = subprocess.run([CLI, "call", "ds", "config.print", path], capture_output=True, text=True, timeout=10)
    return "".join(out.stdout.split())


def case_login_batch(port):
    s = proto.Session(port=port)
    first = s.challenge().json()
    check(first["error_code"] == -40413, f"first step {first}")
    data = first["result"]["data"]
    for k in ("code", "time", "max_time", "encrypt_type", "key", "nonce", "device_confirm"):
        check(k in data, f"{k} in the challenge {data}")
    check(data["code"] == -40401 and data["encrypt_type"] == ["3"], f"challenge {data}")
    second = s.login()
    check(set(second["result"]) >= {"user_group", "stok", "start_seq"}, f"second step {second}")
    check(len(s.token) == 32, "token length")
    # A get and a set in one encrypted batch.
    outer, plain = s.batch([
        {"method": "getHttpConfig", "params": {}},
        {"method": "setLoginErrConfig", "params": {"abnormal_events": {"login_err": {"max_num_err": "7"}}}},
    ])
    check(outer["error_code"] == 0 and isinstance(outer["seq"], int), f"outer {outer}")
    check(plain is not None, f"no encrypted response {outer}")
    r = plain["result"]["responses"]
    check([x["method"] for x in r] == ["getHttpConfig", "setLoginErrConfig"], f"responses {plain}")
    check(r[0]["error_code"] == 0 and r[0]["result"]["uhttpd"]["main"]["listen_http"] == "80", f"get {r[0]}")
    check(r[1]["error_code"] == 0, f"set {r[1]}")
    printed = config_print("/abnormal_events/login_err")
    check('"max_num_err":"7"' in printed, f"config.print {printed}")
    # The empty batch.
    outer, plain = s.batch([])
    check(plain == {"result": {"responses": []}, "error_code": 0}, f"empty batch {plain}")
    # A plain batch outside the envelope is answered encrypted too.
    a = s.plain({"method": "multipleRequest", "params": {"requests": []}}, seq=s.seq).json()
    s.seq += 1
    check(s.decrypt(a["result"]["response"]) == {"result": {"responses": []}, "error_code": 0}, f"plain batch {a}")
    # An encrypted get is answered in clear.
    a = s.secure({"method": "get", "uhttpd": {"name": "main"}}).json()
    check(a["error_code"] == 0 and a["uhttpd"]["main"]["https_enabled"] == "on", f"inner get {a}")


def case_tokens(port):
    s = proto.Session(port=port)
    s.login()
    for t in (s.token[:31], s.token + "A", s.token[:-1] + ("B" if s.token[-1] == "A" else "A")):
        a = s.plain({"method": "get", "uhttpd": {"name": "main"}}, token=t)
        j = a.json()
        check(a.status == 200 and j["error_code"] == -40401 and j["data"]["code"] == -40407, f"token {t}: {j}")
    a = s.plain({"method": "get", "uhttpd": {"name": "main"}})
    check(a.json()["error_code"] == 0, f"good token {a.body}")
    # The web page under /pc needs the token too.
    a = proto.request("GET", "/pc/Setting.htm", port=port)
    check(a.status == 401 and a.json()["error_code"] == -40401, f"/pc without token {a.status} {a.body}")
    a = proto.request("GET", f"/pc/Setting.htm?stok={s.token}", port=port)
    check(a.status == 200 and b"orva-settings" in a.body, f"/pc with token {a.status}")
    # Key material is never served, token or not.
    a = proto.request("GET", f"/cert/onvif/private_key.pem?stok={s.token}", port=port)
    check(a.status == 404, f"key file {a.status}")


def case_seq_tag(port):
    s = proto.Session(port=port)
    s.login()
    start = s.seq
    body = {"method": "multipleRequest", "params": {"requests": [{"method": "getHttpConfig", "params": {}}]}}
    outer, plain = s.batch(body["params"]["requests"], seq=start + 20)
    check(outer["error_code"] == 0 and outer["seq"] == start + 20, f"new highest {outer}")
    # Within 10 below the highest: tolerated while loose.
    outer, _ = s.batch(body["params"]["requests"], seq=start + 15)
    check(outer["error_code"] == 0, f"tolerated {outer}")
    # More than 10 below: out of order.
    a = s.secure(body, seq=start + 5).json()
    check(a == {"error_code": -40214}, f"out of order {a}")
    # A wrong tag is refused before anything is decrypted.
    a = s.secure(body, seq=start + 21, tag=proto.h("not the body")).json()
    check(a["error_code"] == -40401 and a["data"]["code"] == -40401, f"wrong tag {a}")
    a = s.secure(body, seq=start + 22, tag="").json()
    check(a["error_code"] == -40401, f"empty tag {a}")
    outer, plain = s.batch(body["params"]["requests"], seq=start + 23)
    check(plain["result"]["responses"][0]["error_code"] == 0, f"after refusals {plain}")


def case_no_token(port):
    """-40405 while the device is fresh; -40407 once root's password changed."""
    a = proto.request("POST", "/ds", {"method": "get", "uhttpd": {"name": "main"}}, port=port)
    j = a.json()
    check(a.status == 401 and j["error_code"] == -40401 and j["data"]["code"] == -40405, f"fresh {a.status} {j}")
    s = proto.Session(port=port)
    s.login()
    # With "encrypt_type" 1 the client sends the credential text to store.
    new_text = proto.h("N3w-Passw0rd")
    outer, plain = s.batch([{"method": "changeAdminPassword", "params": {"user_management": {
        "change_admin_password": {"secname": "root", "passwd": new_text, "encrypt_type": "1",
                                  "old_passwd": s.passwd, "ciphertext": "C" * 128}}}}])
    check(plain["result"]["responses"][0]["error_code"] == 0, f"password change {plain}")
    deadline = time.time() + 5
    while True:
        a = proto.request("POST", "/ds", {"method": "get", "uhttpd": {"name": "main"}}, port=port)
        j = a.json()
        if j["data"]["code"] == -40407 or time.time() > deadline:
            break
        time.sleep(0.1)
    check(a.status == 401 and j["data"]["code"] == -40407, f"after the change {a.status} {j}")
    # The new password opens the next login.
    s2 = proto.Session(port=port, passwd=new_text)
    s2.login()


def case_lockout(port):
    """max_num_err 3 (the test root's default). Each step and what it adds."""
    s = proto.Session(port=port)
    steps = []
    # 1. A request without a token: refused, counts nothing in factory state.
    a = proto.request("POST", "/ds", {"method": "get", "uhttpd": {"name": "main"}}, port=port).json()
    steps.append(("no token", a["data"]["code"], a["data"].get("time")))
    # 2. The challenge step carries no password: counts nothing (time = 3).
    a = s.challenge().json()
    steps.append(("challenge", a["result"]["data"]["code"], a["result"]["data"]["time"]))
    # 3. Each wrong digest for its challenge counts 1; the third locks.
    for _ in range(3):
        nonce = a["result"]["data"]["nonce"]
        a = s.send_digest(proto.h("not the password" + s.cnonce + nonce) + s.cnonce + nonce).json()
        steps.append(("wrong digest", a["result"]["data"]["code"], a["result"]["data"]["time"]))
        check(a["error_code"] == -40413, f"wrong digest {a}")
        a = s.challenge().json()
    check(steps == [("no token", -40405, None), ("challenge", -40401, 3), ("wrong digest", -40401, 2),
                    ("wrong digest", -40401, 1), ("wrong digest", -40401, 0)], f"steps {steps}")
    # Locked: every API request and protected file answers -40404 with sec_left.
    for what, ans in (
        ("login", s.challenge()),
        ("get", proto.request("POST", "/stok=" + "A" * 32 + "/ds", {"method": "get"}, port=port)),
        ("file", proto.request("GET", "/pc/Setting.htm", port=port)),
    ):
        j = ans.json()
        check(j["error_code"] == -40401 and j["data"]["code"] == -40404, f"{what} while locked {j}")
        check(1790 <= j["data"]["sec_left"] <= 1800, f"{what} sec_left {j}")
    a = proto.request("GET", "/", port=port)
    check(a.status == 200 and b"orva-index" in a.body, "public page while locked")


def case_abandon(port):
    """200 connections opened and left; the server answers after them."""
    socks = []
    for i in range(200):
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        if i % 2:
            c.close()
        else:
            socks.append(c)
    deadline = time.time() + 15
    ok = False
    while time.time() < deadline:
        try:
            a = proto.request("GET", "/", port=port)
            if a.status == 200 and b"orva-index" in a.body:
                ok = True
                break
        except OSError:
            pass
        time.sleep(0.2)
    check(ok, "no answer after 200 abandoned connections")
    for c in socks:
        c.close()
    # And a full round of the API still works.
    s = proto.Session(port=port)
    s.login()
    outer, plain = s.batch([])
    check(plain == {"result": {"responses": []}, "error_code": 0}, f"after abandon {plain}")


def wait_answer(port, deadline=5.0):
    end = time.time() + deadline
    while time.time() < end:
        try:
            a = proto.request("GET", "/", port=port)
            if a.status == 200 and b"orva-index" in a.body:
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def case_reload(port):
    """A port change restarts the listeners; a switch alone does not."""
    s = proto.Session(port=port)
    s.login()
    outer, plain = s.batch([{"method": "setHttpConfig", "params": {"uhttpd": {"main": {"listen_http": "8081"}}}}])
    check(plain["result"]["responses"][0]["error_code"] == 0, f"set port {plain}")
    check(wait_answer(8081), "no API on the new port")
    # Port 80 now belongs to the ONVIF listener: the API is not served there.
    a = proto.request("POST", "/ds", {"method": "get", "uhttpd": {"name": "main"}}, port=80)
    check(b"-40405" not in a.body, f"the API still answers on port 80: {a.status} {a.body}")
    s.port = 8081
    outer, plain = s.batch([{"method": "setHttpConfig", "params": {"uhttpd": {"main": {"http_enabled": "off"}}}}])
    check(plain["result"]["responses"][0]["error_code"] == 0, f"switch off {plain}")
    time.sleep(0.3)
    check(wait_answer(8081, 1.0), "a switch alone restarted the listeners")
    r = s.batch([{"method": "getHttpConfig", "params": {}}])[1]["result"]["responses"][0]["result"]["uhttpd"]["main"]
    check(r["http_enabled"] == "off" and r["listen_http"] == "8081", f"stored {r}")


def case_https_login(port):
    s = proto.Session(port=port, tls=True)
    s.login()
    outer, plain = s.batch([{"method": "getHttpConfig", "params": {}}])
    check(plain["result"]["responses"][0]["error_code"] == 0, f"https batch {plain}")


if __name__ == "__main__":
    name = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 80
    globals()["case_" + name](port)
    print("ok", name)
