#!/usr/bin/python3
"""Web-service bind against the real camera: the setting of remote_test.py;
the responder hands out the service tokens (the web service's URL names the
HTTPS stand-in), the stand-in answers "/common/v2/bind". The setup glue's
messages go in and out with orva-msg.

    webservice_test.py CASE       (ORVA_BUILD_DIR and ORVA_SOURCE_DIR set)
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import cloud_test as ct  # noqa: E402
from cloud_test import check  # noqa: E402
from remote_test import Cloud, bound_root, edit_default, SERVICE_URLS  # noqa: E402

WS_URL = "https://auth.prd.orva-cloud.invalid"
AM_TOKEN = ("amtok-" + "x" * 128)[:128]


def start(env, bind_answers):
    bound_root(env)
    edit_default(env, "motion_detection", lambda d: d["motion_det"].update(enabled="off"))
    cloud = Cloud(env)
    urls = dict(SERVICE_URLS, **{"hqa.event.ffs": WS_URL})
    cloud.table({"/common/v1/getDeviceTokenWithServiceIds": [
        {"result": {"expiresIn": 86400, "deviceToken": "svc-tok", "serviceUrls": urls}}]})
    env.answers({"/v1/auth/device": [ct.good_answer()], "/common/v2/bind": bind_answers})
    env.start_web()
    env.start_mosquitto()
    cloud.start()
    env.start_camera()
    env.cli("cloudiot", "set_dbg_level", '{"level":1}')
    ct.connected(env)
    env.out.wait(r"\[CloudIot\]get srv token succ", 20)
    msgs = env.listen(["0x5017"])
    time.sleep(0.3)
    return cloud, env.dev_id(), msgs


def result(line):
    b = bytes.fromhex(line.split()[2])
    check(len(b) == 556, "0x5017 of %d bytes" % len(b))
    return {"url": b[0:513].split(b"\0")[0].decode(), "account": b[513:546].split(b"\0")[0].decode(),
            "zero": b[546:548], "bound": int.from_bytes(b[548:552], "little"),
            "url_valid": int.from_bytes(b[552:556], "little")}


def binds(env):
    return [r for r in env.requests() if r["head"].startswith("POST /common/v2/bind?")]


def body(account):
    return json.dumps({"error_code": 0, "msg": "ok", "result": {"accountId": account}})


def case_ok(env):
    cloud, dev, msgs = start(env, [{"status": 200, "body": body("acc-ffs")}])
    env.send("0x5016", "")
    _, t, l = msgs.wait(r"^20503 556 ", 10)
    r = result(l)
    check(r["url"] == WS_URL and r["url_valid"] == 1 and r["bound"] == 0, "URL answer %r" % r)
    print("0x5016 -> 0x5017 url %s, url valid 1" % r["url"])
    k = len(msgs.lines)
    env.send("0x5015", AM_TOKEN[:127].encode().hex())
    time.sleep(1.5)
    check(not binds(env) and len(msgs.lines) == k, "a 127-byte token was taken")
    print("0x5015 of 127 bytes: refused, nothing sent")
    env.send("0x5015", AM_TOKEN.encode().hex())
    _, t, l = msgs.wait(r"^20503 556 ", 10, k)
    r = result(l)
    req = binds(env)
    check(len(req) == 1, "bind requests %r" % req)
    head = req[0]["head"]
    check(head.startswith("POST /common/v2/bind?deviceToken=svc-tok&deviceId=%s&model=" % dev) and
          "\r\nHost:auth.prd.orva-cloud.invalid:443\r\n" in head and
          "\r\nContent-Type: application/json; charset=utf-8\r\n" in head, "head %r" % head)
    check(json.loads(req[0]["body"]) == {"deviceId": dev, "accountManagerToken": AM_TOKEN}, "body %r" % req[0]["body"])
    check(r["account"] == "acc-ffs" and r["bound"] == 1 and r["url"] == "", "result %r" % r)
    print("0x5015 (128 bytes) -> over TLS: %s -> 0x5017 account acc-ffs, bind flag 1"
          % head.split("\r\n")[0][:120])
    k = len(msgs.lines)
    env.send("0x5015", AM_TOKEN.encode().hex())
    time.sleep(2)
    check(len(binds(env)) == 1 and len(msgs.lines) == k, "a bind after success ran")
    print("another 0x5015 after the success: ignored")


def case_refused(env):
    cloud, dev, msgs = start(env, [{"status": 200, "body": json.dumps({"error_code": -25001, "msg": "bad token"})}])
    env.send("0x5015", AM_TOKEN.encode().hex())
    _, t, l = msgs.wait(r"^20503 556 ", 10)
    r = result(l)
    check(r == {"url": "", "account": "", "zero": b"\0\0", "bound": 0, "url_valid": 0}, "result %r" % r)
    k = len(msgs.lines)
    m0 = env.out.mark()
    env.send("0x5015", AM_TOKEN.encode().hex())
    _, t, l = msgs.wait(r"^20503 556 ", 10, k)
    check(result(l)["bound"] == 0 and len(binds(env)) == 1, "second attempt went out")
    env.out.wait(r"token is invalid", 5, m0)
    print("error_code -25001 -> all-zero 0x5017; next 0x5015 fails at once (\"token is invalid\"), no request")


def case_silent(env):
    cloud, dev, msgs = start(env, [{"status": 200, "body": body("late"), "delay": 8}])
    t0 = time.monotonic()
    env.send("0x5015", AM_TOKEN.encode().hex())
    _, t, l = msgs.wait(r"^20503 556 ", 15)
    took = time.monotonic() - t0
    check(result(l)["bound"] == 0 and 5.5 <= took <= 9, "report after %.1f s: %r" % (took, result(l)))
    time.sleep(4)
    check(len(msgs.all(r"^20503 ")) == 1, "more than one report: %r" % msgs.lines)
    print("no answer within 5 s -> one failure report after %.1f s, none for the late answer" % took)


CASES = {n[5:]: f for n, f in globals().items() if n.startswith("case_")}

if __name__ == "__main__":
    env = ct.Env()
    try:
        CASES[sys.argv[1]](env)
        print("PASS")
    except Exception:
        for name in ("camera.log", "web.log", "responder.log"):
            try:
                with open(env.p(name)) as f:
                    print("--- %s" % name, "".join(f.readlines()[-80:]), sep="\n", file=sys.stderr)
            except FileNotFoundError:
                pass
        raise
    finally:
        env.close()
