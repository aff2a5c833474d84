#!/usr/bin/python3
"""Round trips of one local-API request, through the broker (cloud
passthrough) or over the local HTTPS API (encrypted requests of the
reference client), one in flight and then eight; the camera's CPU time per
request from /proc/PID/stat.

    remote_bench.py cloud PID CA HOST DEVICE_ID
    remote_bench.py local PID CLIENT_DIR
"""
import json
import os
import socket
import sys
import threading
import time

N1, N8 = 300, 800          # over HTTPS
M1, M8 = 3000, 8000        # through the broker
REQ = {"method": "multipleRequest", "params": {"requests": [
    {"method": "getDeviceInfo", "params": {"device_info": {"name": ["basic_info"]}}}]}}


def cpu(pid):
    with open("/proc/%s/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


IDLE = [0.0]


def idle_rate(pid):
    """The camera's own CPU use per second without requests (capture and
    encoding of the simulated sensor run all the time)."""
    c0, t0 = cpu(pid), time.monotonic()
    time.sleep(3)
    IDLE[0] = (cpu(pid) - c0) / (time.monotonic() - t0)


def report(name, inflight, n, secs, cpu_s):
    extra = max(0.0, cpu_s - IDLE[0] * secs)
    print("%-6s %d in flight: %d requests in %.2f s = %.0f/s, camera CPU %.0f us/request above its idle %.0f%%"
          % (name, inflight, n, secs, n / secs, extra / n * 1e6, IDLE[0] * 100))


def cloud(pid, ca, host, dev):
    import paho.mqtt.client as mqtt
    pre = "$ztiot/things/" + dev
    lock = threading.Condition()
    done = set()
    c = mqtt.Client(client_id="bench", protocol=mqtt.MQTTv311)
    c.tls_set(ca_certs=ca)
    c.tls_insecure_set(True)
    ready = threading.Event()
    def on_connect(cl, u, f, rc):
        # Small packets back to back (a PUBACK, then the next request).
        cl.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        cl.subscribe(pre + "/service/passthrough/reply", 1)
    c.on_connect = on_connect
    c.on_subscribe = lambda *a: ready.set()

    def on_message(cl, u, msg):
        d = json.loads(msg.payload)
        assert d["params"]["responseData"]["error_code"] == 0, d
        with lock:
            done.add(d["clientToken"])
            lock.notify_all()
    c.on_message = on_message
    c.connect(host, 8883, 60)
    c.loop_start()
    ready.wait(10)

    def run(n, inflight, tag):
        sent = 0
        t0, c0 = time.monotonic(), cpu(pid)
        while True:
            with lock:
                got = len([t for t in done if t.startswith(tag)])
                if got >= n:
                    break
                while sent < n and sent - got < inflight:
                    c.publish(pre + "/service/passthrough",
                              json.dumps({"params": {"requestData": REQ}, "clientToken": "%s%d" % (tag, sent)}), qos=1)
                    sent += 1
                lock.wait(5)
        report("mqtt", inflight, n, time.monotonic() - t0, cpu(pid) - c0)
    run(20, 1, "w")
    idle_rate(pid)
    run(M1, 1, "a")
    run(M8, 8, "b")


def local(pid, client_dir):
    sys.path.insert(0, client_dir)
    import client
    u, p = client.default_credentials()
    batch = REQ["params"]["requests"]

    def session():
        s = client.Client("127.0.0.1", 443, https=True, username=u, password=p)
        s.login()
        return s
    one = session()
    for _ in range(20):
        one.multiple(batch)
    idle_rate(pid)
    t0, c0 = time.monotonic(), cpu(pid)
    for _ in range(N1):
        one.multiple(batch)
    report("https", 1, N1, time.monotonic() - t0, cpu(pid) - c0)
    # One session per account: eight in flight share it, each request
    # waiting for the previous one's sequence number.
    lock = threading.Lock()
    clients = [one] * 8

    errors = []

    def work(s, k):
        try:
            for _ in range(k):
                with lock:
                    s.multiple(batch)
        except Exception as e:      # noqa: BLE001 - reported below
            errors.append(repr(e))
    th = [threading.Thread(target=work, args=(s, N8 // 8)) for s in clients]
    t0, c0 = time.monotonic(), cpu(pid)
    for t in th:
        t.start()
    for t in th:
        t.join()
    assert not errors, errors[:3]
    report("https", 8, N8, time.monotonic() - t0, cpu(pid) - c0)


if sys.argv[1] == "cloud":
    cloud(*sys.argv[2:6])
else:
    local(*sys.argv[2:4])
