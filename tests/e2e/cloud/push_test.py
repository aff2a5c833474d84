#!/usr/bin/python3
"""Alarm push against the real camera: the setting of remote_test.py (the
responder records every publication) plus the HTTPS stand-in as the event
gateway. Push texts go in with orva-msg on 0x5003, as the alarm modules send
them.

    push_test.py CASE       (ORVA_BUILD_DIR and ORVA_SOURCE_DIR set)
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
from remote_test import Cloud, bound_root, edit_default  # noqa: E402

GATEWAY = "https://auth.prd.orva-cloud.invalid/v1/things/events"


def auth(via, life="86400"):
    return ct.good_answer(life=life, extra={"eventGateway": {"viaMQTT": via, "httpServerUrl": GATEWAY}})


def start(env, answers, bound=True):
    if bound:
        bound_root(env)
    # The simulated scene moves: the motion alarm would push events of its
    # own between the ones a case sends.
    edit_default(env, "motion_detection", lambda d: d["motion_det"].update(enabled="off"))
    cloud = Cloud(env)
    env.answers({"/v1/auth/device": answers})
    env.start_web()
    env.start_mosquitto()
    cloud.start()
    env.start_camera()
    env.cli("cloudiot", "set_dbg_level", '{"level":1}')
    ct.connected(env)
    return cloud, env.dev_id()


def push(env, text):
    env.send("0x5003", text.encode().hex())


def alarm_text(sub, t, pushable=1, mtype=1):
    return '{"msgType":%d,"msgSubType":%d,"time":%d,"pushable":%d}' % (mtype, sub, t, pushable)


def last_alarm(env):
    return env.request({"method": "get", "system": {"name": ["last_alarm_info"]}})["system"]["last_alarm_info"]


def events(cloud, dev, since):
    return [json.loads(m["payload"]) for m in cloud.seen()[since:] if m["topic"] == "$ztiot/things/%s/events" % dev]


def wait_event(cloud, dev, since, timeout=10):
    m = cloud.wait(lambda m: m["topic"] == "$ztiot/things/%s/events" % dev, timeout, since, "event")
    return json.loads(m["payload"])


def event_posts(env):
    return [r for r in env.requests() if r["head"].startswith("POST /v1/things/events ")]


# ---------------------------------------------------------------- cases

def case_mqtt(env):
    cloud, dev = start(env, [auth("true")])
    ready = env.listen(["0x5026"])
    time.sleep(0.3)
    t = int(time.time()) - 5
    k = len(cloud.seen())
    push(env, alarm_text(21, t))
    ev = wait_event(cloud, dev, k)
    e = ev["events"][0]
    check(list(ev) == ["events", "thingName", "region"] and ev["thingName"] == dev and len(ev["events"]) == 1,
          "document %r" % ev)
    check({k2: e[k2] for k2 in ("name", "source", "timestamp", "pushable")} ==
          {"name": "PersonDetected", "source": "local", "timestamp": t, "pushable": 1}, "event %r" % e)
    ready.wait(r"^20518 0", 10)
    la = last_alarm(env)
    check(la["last_alarm_time"] == str(t) or la["last_alarm_time"] == t, "last alarm %r" % la)
    check(la["last_alarm_type"] == "PersonDetected", "last alarm type %r" % la)
    time.sleep(0.5)
    check(len(events(cloud, dev, k)) == 1, "more than one publication")
    print("0x5003 %s -> one publication on $ztiot/things/%s/events: %s; 0x5026 on the bus; last_alarm_info %s"
          % (alarm_text(21, t), dev, json.dumps(ev), json.dumps(la)))

    # Motion keeps "motion"; a valid pair without a name is recorded, not sent.
    k = len(cloud.seen())
    push(env, alarm_text(2, t + 1, pushable=0))
    ev = wait_event(cloud, dev, k)
    check(ev["events"][0]["name"] == "Motion" and ev["events"][0]["pushable"] == 0, "motion %r" % ev)
    check(last_alarm(env)["last_alarm_type"] == "motion", "motion type")
    k = len(cloud.seen())
    m0 = env.out.mark()
    push(env, alarm_text(6, t + 2))
    env.out.wait(r"unknow event msg_subtype: 6", 10, m0)
    check(last_alarm(env)["last_alarm_type"] == "1_6", "unnamed type %r" % last_alarm(env))
    print("motion with pushable 0 -> Motion, pushable 0, type \"motion\"; subtype 6 -> nothing sent, type \"1_6\"")

    # A schedule whose day mask lacks the camera's weekday (any day three
    # away from today's UTC day is not the local day either).
    wday = (int(time.strftime("%w", time.gmtime())) + 3) % 7
    a = env.request({"method": "set", "msg_push_plan": {"chn1_msg_push_plan": {"enabled": "on",
                                                                              "push_plan_1": "0000-0000,%d" % (1 << wday)}}})
    check(a["error_code"] == 0, "set plan %r" % a)
    time.sleep(0.5)
    k = len(cloud.seen())
    push(env, alarm_text(21, t + 3))
    ev = wait_event(cloud, dev, k)
    check(ev["events"][0]["pushable"] == 0, "day mask %r" % ev)
    print("schedule 0000-0000,%d (no bit for today) -> the event goes up with pushable 0" % (1 << wday))

    # Record only: "F" first, in both the alarm modules' and the storage's form.
    for text, typ in (("F" + alarm_text(3, t + 4), "vornCameraCameraTampering"),
                      ('F{"msgType":1,"msgSubType":[512],"time":%d,"resources":["00010000200003"],'
                       '"cloudStorageStatus":0}' % (t + 5), "PersonDetected")):
        k = len(cloud.seen())
        push(env, text)
        end = time.monotonic() + 10
        while time.monotonic() < end and str(last_alarm(env)["last_alarm_time"]) != str(int(text.split('"time":')[1].split(",")[0])):
            time.sleep(0.1)
        la = last_alarm(env)
        check(la["last_alarm_type"] == typ, "record only %r -> %r" % (text, la))
        time.sleep(0.5)
        check(not events(cloud, dev, k), "record-only text was uploaded")
        print("%s -> recorded (%s), nothing published" % (text, json.dumps(la)))


def case_https(env):
    cloud, dev = start(env, [auth("false")])
    ready = env.listen(["0x5026"])
    time.sleep(0.3)
    env.answers({"/v1/auth/device": [auth("false")], "/v1/things/events": [{"status": 200, "body": "{}"}]})
    t = int(time.time())
    k = len(cloud.seen())
    push(env, alarm_text(4, t))
    end = time.monotonic() + 10
    while not event_posts(env) and time.monotonic() < end:
        time.sleep(0.05)
    posts = event_posts(env)
    check(len(posts) == 1, "event posts %r" % posts)
    head, body = posts[0]["head"], json.loads(posts[0]["body"])
    check("\r\nHost: auth.prd.orva-cloud.invalid\r\n" in head and
          "\r\nAuthorization: Bearer jwt.header.SIGNATURE\r\n" in head and
          "\r\nContent-Type: application/json\r\n" in head, "head %r" % head)
    check(body["events"][0]["name"] == "vornCameraLinecrossingDetection" and body["thingName"] == dev, "body %r" % body)
    ready.wait(r"^20518 0", 10)
    check(not events(cloud, dev, k), "published over MQTT as well")
    print("viaMQTT false -> POST at the gateway:\n%s%s" % (head, posts[0]["body"]))


def case_race(env):
    # The second authentication (at 16 s) is held back 4 s; an HTTPS push
    # goes out while it is in flight: both complete.
    cloud, dev = start(env, [auth("false", life="20"), dict(auth("false", life="86400"), delay=4)])
    env.answers({"/v1/auth/device": [auth("false", life="20"), dict(auth("false", life="86400"), delay=4)],
                 "/v1/things/events": [{"status": 200, "body": "{}"}]})
    end = time.monotonic() + 30
    while len([r for r in env.requests() if r["head"].startswith("POST /v1/auth/device ")]) < 2:
        check(time.monotonic() < end, "no second authentication")
        time.sleep(0.05)
    m0 = env.out.mark()
    t = int(time.time())
    push(env, alarm_text(5, t))
    end = time.monotonic() + 10
    while not event_posts(env) and time.monotonic() < end:
        time.sleep(0.05)
    check(len(event_posts(env)) == 1, "the push did not reach the gateway")
    env.out.wait(r"\[CloudIot\]recv jwt suc", 10, m0)
    print("push during a held-back re-authentication: the event POST arrived and the authentication answer "
          "was taken (\"recv jwt suc\")")


def case_unbound(env):
    cloud, dev = start(env, [auth("true")], bound=False)
    before = last_alarm(env)
    k = len(cloud.seen())
    m0 = env.out.mark()
    push(env, alarm_text(21, int(time.time())))
    env.out.wait(r"save msg failed: not bind yet!", 10, m0)
    time.sleep(0.5)
    check(not events(cloud, dev, k) and last_alarm(env) == before, "unbound device acted")
    print("unbound: \"save msg failed: not bind yet!\", nothing published, last_alarm_info unchanged %s"
          % json.dumps(before))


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
