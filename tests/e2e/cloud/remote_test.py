#!/usr/bin/python3
"""Remote requests through the cloud, against the real camera: the setting of
cloud_test.py plus the cloud responder (responder.py, paho over TLS in the
cloud namespace), which answers the proxied calls from a table per case,
publishes requests on the device topics and records every message.

    remote_test.py CASE       (ORVA_BUILD_DIR and ORVA_SOURCE_DIR set)
"""
import calendar
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import cloud_test as ct  # noqa: E402
from cloud_test import check, in_ns, spawn, PY, NS_CAM, NS_CLOUD, CLOUD_IP, CAM_IP, TOOLS  # noqa: E402

CLIENT_DIR = os.path.join(HERE, "..", "webapi_client")
LOCAL_API = r"""
import json, sys
sys.path.insert(0, %r)
import client
u, p = client.default_credentials()
c = client.Client("127.0.0.1", 80, username=u, password=p)
c.login()
print(json.dumps(c.multiple(json.loads(sys.argv[1]))))
"""

SERVICE_URLS = {"hqa.vorncare-cloud": "https://care.example.invalid", "hqa.event.ffs": "https://ffs.example.invalid",
                "openapi.device.hqa": "https://open.example.invalid", "cipc.api": "https://cipc.example.invalid",
                "basic.big-data.tracking": "https://track.example.invalid"}


class Cloud:
    """The responder and what it saw."""

    def __init__(self, env):
        self.env = env
        self.dir = env.p("responder")
        os.makedirs(self.dir)
        self.table({})

    def table(self, t):
        tmp = os.path.join(self.dir, "table.tmp")
        with open(tmp, "w") as f:
            json.dump(t, f)
        os.replace(tmp, os.path.join(self.dir, "table.json"))

    def start(self):
        self.p = spawn(in_ns(NS_CLOUD, [PY, os.path.join(HERE, "responder.py"), self.env.p("ca.crt"), CLOUD_IP,
                                        "8883", self.dir]),
                       stdout=subprocess.PIPE, stderr=open(self.env.p("responder.log"), "w"))
        check(self.p.stdout.readline().strip() == b"ready", "responder did not start")

    def publish(self, topic, payload):
        with open(os.path.join(self.dir, "cmd.jsonl"), "a") as f:
            f.write(json.dumps({"topic": topic, "payload": payload if isinstance(payload, str)
                                else json.dumps(payload)}) + "\n")

    def seen(self):
        try:
            with open(os.path.join(self.dir, "seen.jsonl")) as f:
                return [json.loads(l) for l in f if l.endswith("\n")]
        except FileNotFoundError:
            return []

    def wait(self, pred, timeout=20, since=0, what="message"):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            s = self.seen()
            for m in s[since:]:
                if pred(m):
                    return m
            time.sleep(0.05)
        raise AssertionError("responder: no %s within %ss" % (what, timeout))

    def wait_topic(self, suffix, timeout=20, since=0):
        return self.wait(lambda m: m["topic"].endswith(suffix), timeout, since, suffix)

    def calls(self, path, since=0):
        out = []
        for m in self.seen()[since:]:
            if m["topic"].endswith("/proxy"):
                d = json.loads(m["payload"])
                if d["request"]["path"] == path:
                    out.append((m["t"], d))
        return out

    def wait_call(self, path, timeout=20, since=0):
        m = self.wait(lambda m: m["topic"].endswith("/proxy") and json.loads(m["payload"])["request"]["path"] == path,
                      timeout, since, "call " + path)
        return json.loads(m["payload"])


def edit_default(env, module, fn):
    path = os.path.join(env.root, "etc/default", module, module + ".json")
    with open(path) as f:
        d = json.load(f)
    fn(d)
    with open(path, "w") as f:
        json.dump(d, f, indent=1)


def bound_root(env):
    def f(d):
        d["device_status"]["bind_status"] = "1"
        d["bind"]["username"] = "owner@example.invalid"
        d["bind"]["account_id"] = "acc-1"
    edit_default(env, "cloud_config", f)


def bring_up(env, cloud, broker=()):
    env.answers({"/v1/auth/device": [ct.good_answer()]})
    env.start_web()
    env.start_mosquitto(broker)
    cloud.start()
    env.start_camera()
    env.cli("cloudiot", "set_dbg_level", '{"level":1}')
    ct.connected(env)
    return env.dev_id()


def local_api(env, batch):
    r = subprocess.run(in_ns(NS_CAM, [PY, "-c", LOCAL_API % CLIENT_DIR, json.dumps(batch)]),
                       capture_output=True, text=True, env=env.env)
    check(r.returncode == 0, "local API client: %s %s" % (r.stdout, r.stderr))
    return json.loads(r.stdout)


def service_reply(cloud, dev, name, since):
    m = cloud.wait_topic("$ztiot/things/%s/service/%s/reply" % (dev, name), 10, since)
    return json.loads(m["payload"])


def strip_volatile(responses):
    # The clock moves between the two requests.
    return json.loads(re.sub(r'"seconds_from_1970": ?\d+', '"seconds_from_1970": 0', json.dumps(responses)))


# ---------------------------------------------------------------- cases

def case_passthrough(env):
    bound_root(env)
    cloud = Cloud(env)
    dev = bring_up(env, cloud)
    pre = "$ztiot/things/" + dev
    batch = [{"method": "getDeviceInfo", "params": {"device_info": {"name": ["basic_info"]}}},
             {"method": "getTimezone", "params": {"system": {"name": ["basic"]}}},
             {"method": "getDeviceAlias", "params": {"system": {"name": ["sys"]}}}]
    k = len(cloud.seen())
    cloud.publish(pre + "/service/passthrough", {"params": {"requestData": {"method": "multipleRequest",
                                                                           "params": {"requests": batch}}},
                                                "clientToken": "pt-1"})
    rep = service_reply(cloud, dev, "passthrough", k)
    check(rep["clientToken"] == "pt-1" and rep["code"] == 0, "reply %r" % rep)
    remote = rep["params"]["responseData"]
    local = local_api(env, batch)
    check(remote["error_code"] == 0 and strip_volatile(remote["result"]["responses"]) == strip_volatile(local),
          "through the cloud %r\nlocal %r" % (remote, local))
    print("passthrough multipleRequest: responseData.result.responses == the local API client's responses (%d)"
          % len(local))
    # A set through the cloud lands in the store.
    k = len(cloud.seen())
    cloud.publish(pre + "/service/passthrough", {"params": {"requestData": {
        "method": "multipleRequest", "params": {"requests": [
            {"method": "setDeviceAlias", "params": {"system": {"sys": {"dev_alias": "through-cloud"}}}}]}}},
        "clientToken": "pt-2"})
    rep = service_reply(cloud, dev, "passthrough", k)
    check(rep["params"]["responseData"]["result"]["responses"][0]["error_code"] == 0, "set %r" % rep)
    printed = env.cli("ds", "config.print", "/system/sys")
    check("through-cloud" in printed, "config.print %s" % printed)
    print("set through the cloud; orva-cli call ds config.print /system/sys shows: %s"
          % [l for l in printed.splitlines() if "dev_alias" in l])
    # Errors.
    rows = [({"clientToken": "e1"}, {"error_code": -20104, "msg": "Params missing"}),
            ({"params": {}, "clientToken": "e2"}, {"error_code": -20104, "msg": "Params missing"}),
            ("not json", {"error_code": -20105, "msg": "Params format invalid"}),
            ({"params": {"requestData": {"params": {}}}, "clientToken": "e3"}, None)]
    for req, want in rows:
        k = len(cloud.seen())
        cloud.publish(pre + "/service/passthrough", req)
        rep = service_reply(cloud, dev, "passthrough", k)
        check(rep["params"]["responseData"] == want and rep["code"] == 0, "%r -> %r" % (req, rep))
        check(("clientToken" in rep) == isinstance(req, dict), "token %r" % rep)
        print("passthrough %s -> %s" % (json.dumps(req), json.dumps(rep["params"])))


def case_minios(env):
    bound_root(env)
    os.makedirs(os.path.join(env.root, "tmp"), exist_ok=True)
    open(os.path.join(env.root, "tmp/recovery_mode"), "w").close()
    cloud = Cloud(env)
    dev = bring_up(env, cloud)
    pre = "$ztiot/things/" + dev
    k = len(cloud.seen())
    cloud.publish(pre + "/service/passthrough", {"params": {"requestData": {"method": "get", "system": {
        "name": ["sys"]}}}, "clientToken": "m1"})
    rep = service_reply(cloud, dev, "passthrough", k)
    check(rep["params"]["responseData"] == {"error_code": -40111, "msg": "Device is in minios"}, "%r" % rep)
    k = len(cloud.seen())
    cloud.publish(pre + "/cnotify/unbind", {"clientToken": "u1"})
    m = cloud.wait_topic(pre + "/cnotify/unbind/reply", 10, k)
    check(json.loads(m["payload"]) == {"code": -40111}, "unbind reply %s" % m["payload"])
    a = env.request({"method": "get", "cloud_config": {"name": ["device_status"]}})
    check(a["cloud_config"]["device_status"]["bind_status"] == "1", "still bound %r" % a)
    print("recovery mode: passthrough -> %s; unbind notice -> %s, still bound"
          % (json.dumps(rep["params"]["responseData"]), m["payload"]))


def case_bind(env):
    def f(d):
        d["extra_bind"]["username"] = "new-owner@example.invalid"
        d["extra_bind"]["password"] = "Secret12"
        d["extra_bind"]["need_bind"] = "1"
    edit_default(env, "cloud_config", f)
    os.makedirs(os.path.join(env.root, "lib/audio"), exist_ok=True)
    with open(os.path.join(env.root, "lib/audio/register_success.g711"), "wb") as f:
        f.write(bytes([0xd5, 0x55] * 4000))
    cloud = Cloud(env)
    dev = bring_up(env, cloud)
    msgs = env.listen(["0x5009", "62"])
    wav = os.path.join(env.root, "tmp/speaker_out.wav")
    size0 = os.path.getsize(wav) if os.path.exists(wav) else 0
    # Not bound yet (the cloud is silent): remote requests get nothing.
    first = cloud.wait_call("/common/v3/bindDevice", 30)
    k = len(cloud.seen())
    m0 = env.out.mark()
    cloud.publish("$ztiot/things/%s/service/passthrough" % dev, {
        "params": {"requestData": {"method": "get", "system": {"name": ["sys"]}}}, "clientToken": "pt-u"})
    env.out.wait(r"iot service reject: usrname not bind", 10, m0)
    time.sleep(1)
    check(not [m for m in cloud.seen()[k:] if m["topic"].endswith("/passthrough/reply")], "unbound device answered")
    print("unbound device: passthrough refused (\"iot service reject: usrname not bind.\"), nothing answered")
    cloud.table({"/common/v3/bindDevice": [{"result": {"accountId": "acc-9", "bindCode": "BC-77"}}],
                 "/common/v3/verifyBindCode": [{"result": {"accountId": "acc-9"}}]})
    bind = cloud.wait_call("/common/v3/bindDevice", 20, k)
    check(bind["clientToken"] != first["clientToken"], "resent with the same token")
    body = bind["request"]["body"]
    check(body == {"deviceId": env.dev_id(), "cloudUserName": "new-owner@example.invalid",
                   "cloudPassword": "Secret12"}, "bind body %r" % body)
    check(list(bind) == ["request", "clientToken"] and re.fullmatch(r"[A-Za-z0-9]{16}", bind["clientToken"]),
          "envelope %r" % bind)
    check(bind["request"]["host"] == "token.prd.orva-cloud.invalid" and
          bind["request"]["queryParams"].startswith("deviceToken=devtok&deviceId="), "request %r" % bind["request"])
    verify = cloud.wait_call("/common/v3/verifyBindCode", 10)
    check(verify["request"]["body"]["bindCode"] == "BC-77", "verify %r" % verify)
    msgs.wait(r"^20489 1044 02000000 ?01000000|^20489 1044 0200000001000000", 10)
    msgs.wait(r"^62 4 1e000000", 10)
    a = env.request({"method": "get", "cloud_config": {"name": ["device_status", "bind"]}})
    check(a["cloud_config"]["device_status"]["bind_status"] == "1" and
          a["cloud_config"]["bind"]["username"] == "new-owner@example.invalid", "bind state %r" % a)
    end = time.monotonic() + 10
    while (os.path.getsize(wav) if os.path.exists(wav) else 0) <= size0 and time.monotonic() < end:
        time.sleep(0.1)
    size1 = os.path.getsize(wav) if os.path.exists(wav) else 0
    check(size1 > size0, "speaker output did not grow (%d)" % size1)
    print("bindDevice %s -> verifyBindCode bindCode BC-77 -> bind_status 1, 0x5009 kind 2 status 1, "
          "message 62 = 30, speaker WAV %d -> %d bytes" % (bind["request"]["body"]["cloudUserName"], size0, size1))
    camlog = open(env.p("camera.log")).read()
    check("Secret12" not in camlog and "devtok" not in camlog, "a secret in the camera log")
    # -25001 to a call: the device token goes, validateDevice follows. A
    # change of the DST setting asks for the rule a second later.
    cloud.table({"/common/v1/getDstRule": [{"error_code": -25001, "msg": "token invalid"}]})
    k = len(cloud.seen())
    a = env.request({"method": "set", "system": {"dst": {"enabled": "0"}}})
    check(a["error_code"] == 0, "set %r" % a)
    cloud.wait_call("/common/v1/getDstRule", 10, k)
    val = cloud.wait_call("/v1/validate", 10, k)
    check(list(val) == ["clientToken", "request"] and "deviceToken" not in val["request"]["queryParams"],
          "validate %r" % val)
    t_first = [t for t, d in cloud.calls("/v1/validate", k)][0]
    print("-25001 to getDstRule: validateDevice sent, %s" % json.dumps(val["request"]["body"]))
    # Silent: the same call again after 10 to 16 s with a new token.
    val2 = cloud.wait_call("/v1/validate", 20, [i for i, m in enumerate(cloud.seen())
                                                if m["topic"].endswith("/proxy") and
                                                json.loads(m["payload"])["clientToken"] == val["clientToken"]][0] + 1)
    t_second = [t for t, d in cloud.calls("/v1/validate", k) if d["clientToken"] == val2["clientToken"]][0]
    gap = t_second - t_first
    check(10 - 0.5 <= gap <= 16.5 and val2["clientToken"] != val["clientToken"], "resend after %.1f s" % gap)
    m0 = env.out.mark()
    cloud.publish("$ztiot/things/%s/proxy/reply" % env.dev_id(),
                  {"status": 200, "code": 0, "clientToken": val["clientToken"],
                   "response": {"error_code": 0, "result": {"deviceToken": "x", "expiresIn": 100, "serverUrl": "y"}}})
    env.out.wait(r'unrecognized clientToken: "%s"' % val["clientToken"], 10, m0)
    print("silent responder: validateDevice again after %.1f s with a new clientToken; the old one is refused" % gap)


def token_notices(msgs, since):
    out = []
    for t, l in msgs.all(r"^20489 1044 ", since):
        b = bytes.fromhex(l.split()[2])
        kind = int.from_bytes(b[0:4], "little")
        if kind not in (1, 5):
            continue
        out.append({"kind": kind, "id": b[4:264].split(b"\0")[0].decode(),
                    "obtained": int.from_bytes(b[264:268], "little"), "validity": int.from_bytes(b[268:272], "little"),
                    "token": b[272:529].split(b"\0")[0].decode(), "url": b[529:1041].split(b"\0")[0].decode(),
                    "tail": b[1041:1044]})
    return out


def case_tokens(env):
    bound_root(env)
    cloud = Cloud(env)
    cloud.table({"/common/v1/getDeviceTokenWithServiceIds": [
        {"result": {"expiresIn": 86400, "deviceToken": "svc-one", "serviceUrls": SERVICE_URLS}},
        {"result": {"expiresIn": 1000, "deviceToken": "svc-two", "serviceUrls": SERVICE_URLS}}]})
    dev = bring_up(env, cloud)
    first = cloud.wait_call("/common/v1/getDeviceTokenWithServiceIds", 20)
    check(first["request"]["body"] == {"deviceId": dev, "serviceIds": list(SERVICE_URLS)} and
          list(first) == ["clientToken", "request"], "call %r" % first)
    env.out.wait(r"\[CloudIot\]get srv token succ", 10)
    msgs = env.listen(["0x5009"])
    time.sleep(0.3)

    def req(service, force=0):
        sid = service.encode().hex()
        env.send("0x5008", "01000000" + "%02x000000" % force + sid + "00" * (260 - len(service)))

    # Valid: answered at once, no call.
    n = len(cloud.calls("/common/v1/getDeviceTokenWithServiceIds"))
    k = msgs.mark()
    req("cipc.api")
    msgs.wait(r"^20489 1044 05000000", 5, k)
    nt = token_notices(msgs, k)
    check(len(nt) == 1 and nt[0]["id"] == "cipc.api" and nt[0]["token"] == "svc-one" and
          nt[0]["url"] == SERVICE_URLS["cipc.api"] and 84000 <= nt[0]["validity"] <= 84600, "notice %r" % nt)
    time.sleep(0.5)
    check(len(cloud.calls("/common/v1/getDeviceTokenWithServiceIds")) == n, "asked the cloud again")
    print("0x5008 kind 1 cipc.api while valid: one 0x5009 kind 5 at once, validity %d (86400 less the margin), "
          "no call" % nt[0]["validity"])
    # Force: always asked again; the answer broadcasts services 0, 3 and 4.
    k = msgs.mark()
    seen = len(cloud.seen())
    req("hqa.event.ffs", 1)
    cloud.wait_call("/common/v1/getDeviceTokenWithServiceIds", 10, seen)
    end = time.monotonic() + 10
    while len(token_notices(msgs, k)) < 3 and time.monotonic() < end:
        time.sleep(0.05)
    nt = token_notices(msgs, k)
    check([(x["kind"], x["id"]) for x in nt] == [(1, "hqa.vorncare-cloud"), (5, "cipc.api"),
                                                  (1, "basic.big-data.tracking")], "broadcasts %r" % nt)
    check(all(x["token"] == "svc-two" and x["validity"] == 1000 and x["url"] == SERVICE_URLS[x["id"]] and
              x["tail"] == b"\0\0\0" for x in nt), "fields %r" % nt)
    print("force flag: asked again; 0x5009 %s, token/validity/URL at offsets 272/268/529"
          % [(x["kind"], x["id"]) for x in nt])
    # An unknown service id is refused.
    n = len(cloud.calls("/common/v1/getDeviceTokenWithServiceIds"))
    m0 = env.out.mark()
    req("no.such.service", 1)
    env.out.wait(r"unknown serviceId:no\.such\.service", 5, m0)
    time.sleep(0.5)
    check(len(cloud.calls("/common/v1/getDeviceTokenWithServiceIds")) == n, "unknown id asked the cloud")
    check("svc-one" not in open(env.p("camera.log")).read(), "a token in the camera log")
    print("unknown service id: refused, no call; no token text in the camera log")


def case_incoming(env):
    bound_root(env)
    cloud = Cloud(env)
    dev = bring_up(env, cloud)
    pre = "$ztiot/things/" + dev
    # Shadow delta.
    k = len(cloud.seen())
    cloud.publish(pre + "/shadow/update/delta", {"clientToken": "sd-1", "state": {"desired": {"dayNightMode": "night"}}})
    rep = json.loads(cloud.wait_topic(pre + "/shadow/update/delta/reply", 10, k)["payload"])
    check(rep["code"] == 0 and rep["clientToken"] == "sd-1" and rep["timestamp"] > 1e12, "reply %r" % rep)
    upd = cloud.wait(lambda m: m["topic"] == pre + "/shadow/update" and "sd-1" in m["payload"], 10, k, "shadow")
    doc = json.loads(upd["payload"])
    check(doc["cause"] == "delta" and doc["state"]["reported"].get("dayNightMode") == "night", "update %r" % doc)
    a = env.request({"method": "get", "image": {"name": ["common"]}})
    check(a["image"]["common"]["inf_type"] == "on", "inf_type %r" % a)
    print("shadow delta night: inf_type on; reply %s; shadow update %s" % (json.dumps(rep), upd["payload"]))
    # Lens mask toggles.
    def lens():
        return env.request({"method": "get", "lens_mask": {"name": ["lens_mask_info"]}})["lens_mask"][
            "lens_mask_info"]["enabled"]
    before = lens()
    for value, changes in (("true", True), ("false", False), ("true", True)):
        k = len(cloud.seen())
        was = lens()
        cloud.publish(pre + "/service/reverseStatus", {"params": {"lensMask": value}, "clientToken": "rs"})
        rep = service_reply(cloud, dev, "reverseStatus", k)
        check(rep["params"]["responseData"] is None, "reply %r" % rep)
        now = lens()
        check((now != was) == changes, "lensMask %s: %s -> %s" % (value, was, now))
    print("reverseStatus lensMask true/false/true: enabled %s -> ... -> %s (false changes nothing)"
          % (before, lens()))
    # Sound alarm.
    msgs = env.listen(["0x501b"])
    time.sleep(0.3)
    for params, want in (({"duration": 10, "type": "2"}, None),
                         ({"duration": -1, "type": "2"}, {"error_code": -20107, "msg": "Params invalid error"}),
                         ({"duration": 5}, {"error_code": -20107, "msg": "Params invalid error"})):
        k = len(cloud.seen())
        m0 = msgs.mark()
        cloud.publish(pre + "/service/soundAlarm", {"params": params, "clientToken": "sa"})
        rep = service_reply(cloud, dev, "soundAlarm", k)
        check(rep["params"]["responseData"] == want, "soundAlarm %r -> %r" % (params, rep))
        if want is None:
            msgs.wait(r"^20507 8 0a00000002000000$", 5, m0)
        else:
            time.sleep(0.3)
            check(not msgs.all(r"^20507", m0), "message sent for %r" % params)
    print("soundAlarm {10, \"2\"}: 0x501b 0a000000 0200 0000; duration -1 and no type: -20107, no message")
    # NTP: the camera's clock moves, the host's does not.
    target = calendar.timegm((2031, 5, 6, 7, 8, 9))
    cloud.table({"ntp": [{"receive_ms": target * 1000, "response_ms": target * 1000}]})
    host0 = time.time()
    env.cli("cloudiot", "mqtt_ntp_get")
    env.out.wait(r"\[CloudIot\]time \(\d+\)->\(%d\)" % target, 10)
    clock = local_api(env, [{"method": "getClockStatus", "params": {"system": {"name": ["clock_status"]}}}])
    secs = int(clock[0]["result"]["system"]["clock_status"]["seconds_from_1970"])
    check(abs(secs - target) <= 3, "camera clock %d, wanted %d" % (secs, target))
    check(abs(time.time() - host0) < 30, "host clock moved")
    print("NTP answer %d: local API clock_status %d; host clock untouched (%s)"
          % (target, secs, time.strftime("%Y-%m-%d", time.gmtime())))


def case_dst(env):
    bound_root(env)
    def f(d):
        d["basic"]["timezone"] = "UTC%2B08:00"
        d["dst"]["enabled"] = "1"
    edit_default(env, "system", f)
    cloud = Cloud(env)
    cloud.table({"/common/v1/getDstRule": [
        {"result": {"rules": [{"dstSavings": 60, "startDST": "2024:3:2:7:1080", "endDST": "2024:11:1:7:1020"}]}},
        {"result": {"rules": []}}]})
    bring_up(env, cloud)
    call = cloud.wait_call("/common/v1/getDstRule", 20)
    check(call["request"]["body"] == {"zoneId": "Europe/London"}, "call %r" % call)
    tzfile = os.path.join(env.root, "tmp/TZ")
    want = "GMT-08:00DST-09:00,M3.2.0/02:00:00,M11.1.0/02:00:00\n"
    env.wait_file(tzfile, re.escape(want), 10)
    a = env.request({"method": "get", "system": {"name": ["dst"]}})
    d = a["system"]["dst"]
    check(d["dst_rule"] == want[9:-1] and d["has_rule"] == "1" and d["synced"] == "1", "dst %r" % d)
    print("/tmp/TZ: %s/system/dst: %r" % (want, d))
    # glibc with that rule: daylight time from the cloud's start instant to its end instant.
    start = calendar.timegm((2024, 3, 9, 18, 0, 0))
    end = calendar.timegm((2024, 11, 2, 17, 0, 0))
    line = open(tzfile).read().strip()
    for t, off in ((start - 1, "+0800"), (start, "+0900"), (end - 1, "+0900"), (end, "+0800")):
        out = subprocess.run(["date", "-d", "@%d" % t, "+%F %T %z"], capture_output=True, text=True,
                             env=dict(os.environ, TZ=line)).stdout.strip()
        check(out.endswith(off), "@%d: %s" % (t, out))
        print("TZ=\"$(cat ROOT/tmp/TZ)\" date -d @%d: %s" % (t, out))
    # A change of /system/dst asks again a second later: zero rules leave the zone only.
    for enabled in ("0", "1"):
        k = len(cloud.seen())
        a = env.request({"method": "set", "system": {"dst": {"enabled": enabled}}})
        check(a["error_code"] == 0, "set %r" % a)
        cloud.wait_call("/common/v1/getDstRule", 10, k)
    env.wait_file(tzfile, r"^GMT-08:00\n$", 10)
    a = env.request({"method": "get", "system": {"name": ["dst"]}})
    check(a["system"]["dst"]["has_rule"] == "0" and a["system"]["dst"].get("dst_rule", "") == "", "dst %r" % a)
    print("zero rules: /tmp/TZ = GMT-08:00, has_rule 0")


def case_answers(env):
    def f(d):
        d["device_status"]["bind_status"] = "1"
        d["bind"]["username"] = "owner@example.invalid"
        d["bind"]["account_id"] = "acc-1"
        d["bind"]["reset_flag"] = "1"
    edit_default(env, "cloud_config", f)
    cloud = Cloud(env)
    cloud.table({"reset-nego": [{"code": 0}]})
    dev = bring_up(env, cloud)
    pre = "$ztiot/things/" + dev
    # The reset negotiation runs first; its answer clears the flag and the
    # work after connection follows.
    nego = json.loads(cloud.wait_topic(pre + "/reset-nego", 20)["payload"])
    check(set(nego) == {"clientToken", "type"} and nego["type"] == "all", "nego %r" % nego)
    env.out.wait(r"\[CloudIot\]reset nego succ", 10)
    a = env.request({"method": "get", "cloud_config": {"name": ["bind"]}})
    check(a["cloud_config"]["bind"]["reset_flag"] == "0", "reset flag %r" % a)
    cloud.wait_call("/common/v1/getDstRule", 10)
    print("reset_flag 1: /reset-nego %s answered, flag cleared, then the usual calls" % json.dumps(nego))
    # A proxy answer with status 500 keeps the call for its resend.
    call = cloud.wait_call("/common/v1/getDeviceTokenWithServiceIds", 10)
    m0 = env.out.mark()
    cloud.publish(pre + "/proxy/reply", {"status": 500, "code": 0, "clientToken": call["clientToken"],
                                         "response": {"error_code": 0}})
    env.out.wait(r"Proxy REQ failed, HTTP state: 500, IoT Code: 0", 10, m0)
    again = cloud.wait(lambda m: m["topic"] == pre + "/proxy" and json.loads(m["payload"])["request"]["path"] ==
                       "/common/v1/getDeviceTokenWithServiceIds" and
                       json.loads(m["payload"])["clientToken"] != call["clientToken"], 20, 0, "resend")
    print("status 500: kept, sent again with clientToken %s" % json.loads(again["payload"])["clientToken"])
    # Firmware-upgrade command: no answer in 10 s -> 500; an empty list -> 400.
    k = len(cloud.seen())
    cloud.publish(pre + "/command/firmware-upgrade", {"clientToken": "fw-1"})
    fw = cloud.wait_call("/common/v1/getIntlFwList", 10, k)
    check(list(fw) == ["clientToken", "request"] and set(fw["request"]["body"]) ==
          {"deviceId", "hwId", "fwId", "oemId", "devFwCurrentVer"}, "fw call %r" % fw)
    rep = cloud.wait_topic(pre + "/command/firmware-upgrade/reply", 14, k)
    d = json.loads(rep["payload"])
    check(d["code"] == 500 and d["clientToken"] == "fw-1" and rep["t"] - cloud.calls("/common/v1/getIntlFwList", k)[0][0]
          >= 9.5, "fw timeout %r" % d)
    time.sleep(1)
    check(len(cloud.calls("/common/v1/getIntlFwList", k)) == 1, "the firmware list was asked again")
    cloud.table({"/common/v1/getIntlFwList": [{"result": {"fwList": []}}]})
    k = len(cloud.seen())
    cloud.publish(pre + "/command/firmware-upgrade", {"clientToken": "fw-2"})
    d = json.loads(cloud.wait_topic(pre + "/command/firmware-upgrade/reply", 10, k)["payload"])
    check(d["code"] == 400 and d["clientToken"] == "fw-2", "empty list %r" % d)
    print("firmware-upgrade command: silent cloud -> code 500 after 10 s, no resend; empty fwList -> code 400")
    # Region change.
    rows = [({"clientToken": "r1", "accountId": "acc-1", "cloudGatewayUrl": "ssl://mqtt.prd.orva-cloud.invalid"}, 0),
            ({"clientToken": "r2", "accountId": "acc-2", "cloudGatewayUrl": "ssl://mqtt.x.invalid"}, -6),
            ({"clientToken": "r3", "accountId": "acc-1"}, -5)]
    for req, code in rows:
        k = len(cloud.seen())
        cloud.publish(pre + "/cnotify/region-change", req)
        d = json.loads(cloud.wait_topic(pre + "/cnotify/region-change/reply", 10, k)["payload"])
        check(d == {"code": code, "clientToken": req["clientToken"]}, "region %r -> %r" % (req, d))
    time.sleep(2.5)
    check("reconnect to iotCloud" not in open(env.p("camera.log")).read(), "reconnected")
    print("region change: same host -> code 0 without reconnecting; other account -> -6; no URL -> -5")
    # Metadata request and account sync.
    k = len(cloud.seen())
    cloud.publish(pre + "/metadata/remote/update", {"clientToken": "md-1", "data": {
        "nickname": {"value": "UmVtb3Rl"}}})
    d = json.loads(cloud.wait_topic(pre + "/metadata/remote/update/reply", 10, k)["payload"])
    check(d["code"] == 0 and d["clientToken"] == "md-1", "metadata reply %r" % d)
    upd = cloud.wait(lambda m: m["topic"] == pre + "/metadata/update" and '"md-1"' in m["payload"], 10, k, "metadata")
    a = env.request({"method": "get", "system": {"name": ["sys"]}})
    check(a["system"]["sys"]["dev_alias"] == "Remote", "alias %r" % a)
    k = len(cloud.seen())
    cloud.publish(pre + "/cnotify/ident-sync", {"accountId": "acc-1"})
    d = json.loads(cloud.wait_topic(pre + "/cnotify/ident-sync/reply", 10, k)["payload"])
    check(d == {"code": 0}, "ident-sync %r" % d)
    print("metadata request: reply code 0, alias Remote, metadata update %s; ident-sync -> {\"code\": 0}"
          % upd["payload"][:80])


def case_bench(env):
    bound_root(env)
    cloud = Cloud(env)
    # The broker's own Nagle delay would hide the camera's round trip.
    dev = bring_up(env, cloud, ["set_tcp_nodelay true"])
    # Only the benchmark's client on the broker.
    cloud.p.terminate()
    cloud.p.wait()
    pid = env.out.wait(r"^STATE ORVA_START (\d+)", 5)[2].split()[2]
    r = subprocess.run(in_ns(NS_CLOUD, [PY, os.path.join(HERE, "remote_bench.py"), "cloud", pid, env.p("ca.crt"),
                                        CLOUD_IP, dev]),
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, "bench %s %s" % (r.stdout, r.stderr))
    print(r.stdout.strip())
    r = subprocess.run(in_ns(NS_CAM, [PY, os.path.join(HERE, "remote_bench.py"), "local", pid, CLIENT_DIR]),
                       capture_output=True, text=True, timeout=120, env=env.env)
    check(r.returncode == 0, "local bench %s %s" % (r.stdout, r.stderr))
    print(r.stdout.strip())


CASES = {n[5:]: f for n, f in globals().items() if n.startswith("case_")}

if __name__ == "__main__":
    env = ct.Env()
    try:
        CASES[sys.argv[1]](env)
        print("PASS")
    except Exception:
        for name in ("camera.log", "web.log", "mosquitto.log", "responder.log"):
            try:
                with open(env.p(name)) as f:
                    print("--- %s" % name, "".join(f.readlines()[-80:]), sep="\n", file=sys.stderr)
            except FileNotFoundError:
                pass
        raise
    finally:
        env.close()
