#!/usr/bin/python3
"""Plays the cloud on the broker: answers the device's proxied calls, its
reset negotiation and its time requests, publishes requests on the device
topics and records every message.

    responder.py CA HOST PORT DIR

DIR/table.json maps a proxied API path (or "reset-nego", "ntp") to a list
of answers used in turn (the last one repeats); a path without entry gets
no answer. An answer: {"error_code": 0, "msg": "...", "result": {...},
"status": 200, "code": 0, "delay": seconds, "silent": true,
"token": "clientToken to answer with instead of the call's"}; for "ntp":
{"receive_ms": n, "response_ms": n}. The table is read again for each
message.

DIR/cmd.jsonl: lines {"topic": t, "payload": text} appended by the test are
published in order (QoS 1).

DIR/seen.jsonl: every message received, {"t": monotonic, "topic", "payload"}.
"""
import json
import os
import sys
import threading
import time

import paho.mqtt.client as mqtt

CA, HOST, PORT, DIR = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
LOCK = threading.Lock()
USED = {}


def table_answer(key):
    try:
        with open(os.path.join(DIR, "table.json")) as f:
            table = json.load(f)
    except (OSError, ValueError):
        table = {}
    answers = table.get(key)
    if not answers:
        return None
    with LOCK:
        k = USED.get(key, 0)
        USED[key] = k + 1
    return answers[min(k, len(answers) - 1)]


def later(delay, fn):
    if delay:
        threading.Timer(delay, fn).start()
    else:
        fn()


def on_message(client, _userdata, msg):
    text = msg.payload.decode("utf-8", "replace")
    with LOCK, open(os.path.join(DIR, "seen.jsonl"), "a") as f:
        f.write(json.dumps({"t": time.monotonic(), "topic": msg.topic, "payload": text}) + "\n")
    try:
        doc = json.loads(text)
    except ValueError:
        return
    topic = msg.topic
    if topic.endswith("/proxy"):
        path = doc.get("request", {}).get("path", "")
        a = table_answer(path)
        if not a or a.get("silent"):
            return
        response = {"error_code": a.get("error_code", 0)}
        if "msg" in a:
            response["msg"] = a["msg"]
        response["result"] = a.get("result", {})
        reply = {"status": a.get("status", 200), "code": a.get("code", 0),
                 "clientToken": a.get("token", doc.get("clientToken")), "response": response}
        later(a.get("delay", 0), lambda: client.publish(topic + "/reply", json.dumps(reply), qos=1))
    elif topic.endswith("/reset-nego"):
        a = table_answer("reset-nego")
        if not a or a.get("silent"):
            return
        reply = {"clientToken": doc.get("clientToken"), "code": a.get("code", 0)}
        later(a.get("delay", 0), lambda: client.publish(topic + "/reply", json.dumps(reply), qos=1))
    elif topic.startswith("$ext/service/ntp/") and topic.endswith("/get"):
        a = table_answer("ntp")
        if not a or a.get("silent"):
            return
        reply = {"deviceRequestTime": doc.get("deviceRequestTime"), "cloudReceiveTime": a["receive_ms"],
                 "cloudResponseTime": a["response_ms"]}
        later(a.get("delay", 0), lambda: client.publish(topic + "/reply", json.dumps(reply), qos=1))


def feed(client):
    path = os.path.join(DIR, "cmd.jsonl")
    done = 0
    while True:
        try:
            with open(path) as f:
                lines = f.readlines()
        except FileNotFoundError:
            lines = []
        for line in lines[done:]:
            if line.endswith("\n"):
                c = json.loads(line)
                client.publish(c["topic"], c["payload"], qos=1)
                done += 1
        time.sleep(0.02)


ready = threading.Event()


def on_connect(client, _u, _f, rc):
    client.subscribe([("$ztiot/things/#", 1), ("$ext/service/#", 1)])


def on_subscribe(*_a):
    ready.set()


c = mqtt.Client(client_id="cloud-responder", protocol=mqtt.MQTTv311)
c.tls_set(ca_certs=CA)
c.tls_insecure_set(True)     # by address; the chain is still checked
c.on_connect = on_connect
c.on_subscribe = on_subscribe
c.on_message = on_message
c.connect(HOST, PORT, keepalive=60)
c.loop_start()
if not ready.wait(20):
    sys.exit("no subscription")
print("ready", flush=True)
feed(c)
