#!/usr/bin/python3
"""The cloud link of the real camera (the product's module list plus the
test console) against local cloud stand-ins, one case per run:

    cam namespace (10.77.0.2, camera)  ---veth---  cloud namespace (10.77.0.1:
        HTTPS stand-in on 443, mosquitto with TLS or the scripted broker on 8883)

The root's "/etc/hosts" names the shipped hosts under ".invalid" for the
stand-ins' address; the test CA is the root's "/www/cert/cloud.crt". Run by
ctest inside a box (tests/e2e/box.sh), which ends whatever this leaves.

    cloud_test.py CASE        (ORVA_BUILD_DIR and ORVA_SOURCE_DIR set)
"""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True

BUILD = os.environ["ORVA_BUILD_DIR"]
SRC = os.environ["ORVA_SOURCE_DIR"]
CAM_BIN = os.path.join(BUILD, "tests/e2e/cloud/orva-e2e-cloudcam")
TOOLS = os.path.join(BUILD, "tools")
PY = "/usr/bin/python3"
CLOUD_IP, CAM_IP = "10.77.0.1", "10.77.0.2"
NS_CAM, NS_CLOUD = "cl%d-cam" % os.getpid(), "cl%d-cloud" % os.getpid()
NAMES = ["auth.prd.orva-cloud.invalid", "mqtt.prd.orva-cloud.invalid", "auth.uat2.orva-cloud.invalid",
         "mqtt.uat2.orva-cloud.invalid"]
PROCS = []


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    PROCS.append(p)
    return p


def in_ns(ns, args):
    return ["ip", "netns", "exec", ns] + args


class Lines:
    """A process's output lines with their arrival times."""

    def __init__(self, stream, path):
        self.lines, self.cond = [], threading.Condition()
        self.f = open(path, "w")
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            t = time.monotonic()
            self.f.write("%.3f %s\n" % (t, line))
            self.f.flush()
            with self.cond:
                self.lines.append((t, line))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait(self, pat, timeout=20, since=0):
        rx = re.compile(pat)
        end = time.monotonic() + timeout
        with self.cond:
            k = since
            while True:
                while k < len(self.lines):
                    if rx.search(self.lines[k][1]):
                        return k, self.lines[k][0], self.lines[k][1]
                    k += 1
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line /%s/ within %ss" % (pat, timeout))
                self.cond.wait(left)

    def all(self, pat, since=0):
        rx = re.compile(pat)
        with self.cond:
            return [(t, l) for t, l in self.lines[since:] if rx.search(l)]


class Env:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orva-cloud-")
        self.make_certs()
        self.make_net()
        self.root = os.path.join(self.dir, "root")
        run([os.path.join(SRC, "scripts/mkroot.sh"), os.path.join(SRC, "rootfs"), self.root])
        os.makedirs(os.path.join(self.root, "www/cert"), exist_ok=True)
        shutil.copy(self.p("ca.crt"), os.path.join(self.root, "www/cert/cloud.crt"))
        self.hosts(NAMES)
        self.web = os.path.join(self.dir, "web")
        os.makedirs(self.web)
        self.env = dict(os.environ, ORVA_ROOT=self.root)

    def p(self, name):
        return os.path.join(self.dir, name)

    def make_certs(self):
        p = self.p
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "30", "-subj", "/CN=Orva Cloud Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=orva-cloud.invalid"])
        with open(p("ext.cnf"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nsubjectAltName=%s\n" % ",".join("DNS:" + n for n in NAMES))
        run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-days", "30", "-extfile", p("ext.cnf"), "-out", p("server.crt")])

    def make_net(self):
        for ns in (NS_CAM, NS_CLOUD):
            run(["ip", "netns", "add", ns])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        run(["ip", "-n", NS_CAM, "link", "add", "wan0", "type", "veth", "peer", "name", "cl0", "netns", NS_CLOUD])
        run(["ip", "-n", NS_CAM, "addr", "add", CAM_IP + "/24", "dev", "wan0"])
        run(["ip", "-n", NS_CLOUD, "addr", "add", CLOUD_IP + "/24", "dev", "cl0"])
        run(["ip", "-n", NS_CAM, "link", "set", "wan0", "up"])
        run(["ip", "-n", NS_CLOUD, "link", "set", "cl0", "up"])

    def hosts(self, names):
        os.makedirs(os.path.join(self.root, "etc"), exist_ok=True)
        with open(os.path.join(self.root, "etc/hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
            for n in names:
                f.write("%s %s\n" % (CLOUD_IP, n))

    # ---- the stand-ins

    def answers(self, script):
        with open(os.path.join(self.web, "answers.json"), "w") as f:
            json.dump(script, f)

    def start_web(self):
        self.webp = spawn(in_ns(NS_CLOUD, [PY, os.path.join(HERE, "stand_in.py"), self.p("server.crt"),
                                           self.p("server.key"), CLOUD_IP, "443", self.web]),
                          stdout=subprocess.PIPE, stderr=open(self.p("web.log"), "w"))
        check(self.webp.stdout.readline().strip() == b"listening", "stand-in did not start")

    def stop_web(self):
        self.webp.kill()
        self.webp.wait()

    def requests(self):
        try:
            with open(os.path.join(self.web, "requests.jsonl")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def start_mosquitto(self, extra=()):
        self.mlog = self.p("mosquitto.log")
        if os.path.exists(self.mlog):   # a restart: keep the first broker's log apart
            os.replace(self.mlog, self.p("mosquitto-before.log"))
        conf = self.p("mosquitto.conf")
        with open(conf, "w") as f:
            f.write("\n".join(["user root", "persistence false", "allow_anonymous true",
                               "listener 8883 " + CLOUD_IP, "cafile " + self.p("ca.crt"),
                               "certfile " + self.p("server.crt"), "keyfile " + self.p("server.key"),
                               "log_dest file " + self.mlog, "log_type all", "connection_messages true"] + list(extra) + [""]))
        self.mosq = spawn(in_ns(NS_CLOUD, ["mosquitto", "-c", conf]), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
        self.wait_file(self.mlog, r"Opening ipv4 listen socket on port 8883")

    def stop_mosquitto(self):
        self.mosq.terminate()
        self.mosq.wait()

    def mosq_text(self):
        try:
            with open(self.mlog) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_file(self, path, pat, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                with open(path) as f:
                    m = re.search(pat, f.read())
                if m:
                    return m
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise AssertionError("no /%s/ in %s" % (pat, path))

    def subscribe(self, topic):
        log = self.p("sub.log")
        # By address: the names are the camera's only; the chain is still
        # checked against the test CA.
        spawn(in_ns(NS_CLOUD, ["mosquitto_sub", "-h", CLOUD_IP, "-p", "8883", "--cafile", self.p("ca.crt"),
                               "--insecure", "-v", "-q", "1", "-t", topic]),
              stdout=open(log, "w"), stderr=subprocess.STDOUT)
        return log

    # ---- the camera

    def start_camera(self):
        self.cam = spawn(in_ns(NS_CAM, ["env", "ORVA_ROOT=" + self.root, os.path.join(TOOLS, "orva-monitor"), "--",
                                        CAM_BIN]),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env)
        self.out = Lines(self.cam.stdout, self.p("camera.log"))
        self.out.wait(r"^STATE ORVA_START_DONE", 30)

    def cli(self, obj, cmd, param=""):
        return run([os.path.join(TOOLS, "orva-cli"), "call", obj, cmd] + ([param] if param else []),
                   env=self.env).stdout

    def request(self, req, rights=7):
        return json.loads(self.cli("e2e", "request", json.dumps({"rights": rights, "request": req})))

    def listen(self, ids):
        p = spawn([os.path.join(TOOLS, "orva-msg"), "listen"] + ids, stdout=subprocess.PIPE,
                  stderr=subprocess.DEVNULL, env=self.env)
        return Lines(p.stdout, self.p("msg-%s.log" % "-".join(ids)))

    def send(self, mid, hexpayload):
        run([os.path.join(TOOLS, "orva-msg"), "send", mid, hexpayload], env=self.env)

    def dev_id(self):
        a = self.request({"method": "get", "zt_manage": {"name": ["info"]}})
        return a["zt_manage"]["info"]["dev_id"]

    def close(self):
        for p in PROCS:
            if p.poll() is None:
                try:
                    p.terminate()
                except OSError:
                    pass
        for p in PROCS:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        for ns in (NS_CAM, NS_CLOUD):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def good_answer(jwt="jwt.header.SIGNATURE", life="86400", extra=None):
    a = {"deviceToken": "devtok", "deviceTokenExpiresIn": "7200", "jwt": jwt, "jwtExpiresIn": life,
         "deviceTokenServerUrl": "https://token.prd.orva-cloud.invalid"}
    a.update(extra or {})
    return {"status": 200, "body": json.dumps(a)}


def payload_u32(line):
    # "ID LENGTH HEX", the id in decimal
    hx = line.split()[-1]
    return int.from_bytes(bytes.fromhex(hx[:8]), "little")


def connected(env, since=0, timeout=30):
    return env.out.wait(r"broadcast connect_status: status\(1\)|\[CloudIot\]post IoT onoff: 1", timeout, since)


def up(env, jwt_life="86400"):
    env.answers({"/v1/auth/device": [good_answer(life=jwt_life)]})
    env.start_web()
    env.start_mosquitto()
    env.start_camera()
    env.cli("cloudiot", "set_dbg_level", '{"level":1}')


# ---------------------------------------------------------------- cases

def case_session(env):
    env.answers({"/v1/auth/device": [good_answer()]})
    env.start_web()
    env.start_mosquitto()
    sub = env.subscribe("$ztiot/things/#")
    env.wait_file(env.mlog, r"Received SUBSCRIBE")
    msgs = env.listen(["0x500a"])
    time.sleep(0.3)
    env.start_camera()
    dev = env.dev_id()
    msgs.wait(r"^20490 4 01000000", 30)
    print("orva-msg listen 0x500a: %s" % msgs.lines[-1][1])
    # The request exactly as written.
    r = env.requests()[0]
    body = json.loads(r["body"])
    check(list(body) == ["deviceId", "model", "hwVer", "hwId", "oemId", "fwId", "fwVer", "deviceType", "deviceMac",
                         "deviceName", "alias", "isSupportTCSP"], "body members %r" % list(body))
    want_head = ("POST /v1/auth/device HTTP/1.1\r\nHost: auth.prd.orva-cloud.invalid\r\nAccept: text/html, */*\r\n"
                 "Cache-control: no-cache\r\nContent-Length: %d\r\nContent-Type: application/json\r\n\r\n"
                 % len(r["body"]))
    check(r["head"] == want_head, "head %r" % r["head"])
    check(body["deviceId"] == dev and body["isSupportTCSP"] is False, "body %r" % body)
    print("auth request head: %r" % r["head"])
    print("auth request body: %s" % r["body"])
    # What CONNECT carried, as mosquitto names it.
    m = env.wait_file(env.mlog, r"New client connected from %s:\d+ as (\S+) \(p2, c1, k235, u'([^']*)'\)"
                      % re.escape(CAM_IP))
    check(m.group(1) == "thing:" + dev, "client id %s" % m.group(1))
    user = m.group(2).split(":")
    check(user[0] == "camera" and len(user) == 5, "user name %s" % m.group(2))
    print(m.group(0))
    # components, shadow, metadata, online report, in that order.
    pre = "$ztiot/things/" + dev
    env.wait_file(sub, re.escape(pre + "/onoff") + " ")
    with open(sub) as f:
        lines = [l.rstrip("\n") for l in f if l.startswith(pre)]
    topics = [l.split(" ", 1)[0][len(pre):] for l in lines]
    check(topics[:4] == ["/report/components", "/shadow/update", "/metadata/update", "/onoff"], "order %r" % topics)
    docs = [json.loads(l.split(" ", 1)[1]) for l in lines[:4]]
    check(docs[1]["cause"] == "local" and "reported" in docs[1]["state"], "shadow %r" % docs[1])
    meta = docs[2]["data"]
    for k in ("nickname", "region", "timeDiff", "specs", "wifiName", "ip", "lang", "category", "defaultStates",
              "lastOnboardingTimestamp", "longitude", "latitude", "avatar"):
        check(k in meta, "metadata lacks %s: %r" % (k, meta))
    check(docs[3]["status"] is True and docs[3]["lastOfflineReason"] == "NO_ELECTRIC", "onoff %r" % docs[3])
    for l in lines[:4]:
        print(l)
    # kill -9 of the camera: the broker publishes the will.
    pid = int(env.out.wait(r"^STATE ORVA_START (\d+)", 5)[2].split()[2])
    os.kill(pid, signal.SIGKILL)
    env.wait_file(sub, re.escape(pre + '/onoff {"status":false}'), 20)
    print("after kill -9: %s/onoff {\"status\":false}" % pre)


def case_backoff(env):
    up(env)
    msgs = env.listen(["0x500a"])
    connected(env)
    n_auth = len(env.requests())
    k = env.out.mark()
    t0 = time.monotonic()
    env.stop_mosquitto()
    msgs.wait(r"^20490 4 00000000", 10)
    t_zero = time.monotonic() - t0
    check(t_zero < 2, "0x500a 0 after %.1f s" % t_zero)
    print("broker stopped: 0x500a 0 after %.2f s" % t_zero)
    # Attempts at the logged delays, doubling from 2..16 s.
    delays = []
    for _ in range(2):
        i, t_log, l = env.out.wait(r"cloud_iot_mqtt_timer_start delay_ms (\d+)", 40, k)
        d = int(re.search(r"delay_ms (\d+)", l).group(1))
        i, t_try, _ = env.out.wait(r"mqtt\.prd\.orva-cloud\.invalid.*(idle|dns query|-->)", d + 5, i + 1)
        check(abs((t_try - t_log) - d) < 1.5, "attempt %.1f s after the %d s delay" % (t_try - t_log, d))
        delays.append(d)
        k = i + 1
    check(2 <= delays[0] <= 16 and delays[1] == 2 * delays[0], "delays %r" % delays)
    print("retry delays while the broker is down: %r (attempts at those delays)" % delays)
    env.start_mosquitto()
    sub = env.subscribe("$ztiot/things/#")
    connected(env, k, 80)
    dev = env.dev_id()
    env.wait_file(sub, re.escape("$ztiot/things/%s/onoff" % dev), 20)
    check(len(env.requests()) == n_auth, "authenticated again")
    with open(sub) as f:
        onoff = [l for l in f if "/onoff " in l][-1]
    doc = json.loads(onoff.split(" ", 1)[1])
    check(doc["lastOfflineReason"] == "INTERNET_UNREACHABLE" and "TCP_HANDSHAKE_FAILED" in doc["connectFailReason"],
          "online report %r" % doc)
    print("back without a new authentication (%d requests); %s" % (n_auth, onoff.strip()))


def case_dns(env):
    env.hosts(NAMES[:1])    # the broker's name is not in the hosts file
    up(env)
    k = 0
    times = []
    for _ in range(3):
        _, t, _ = env.out.wait(r"\[CloudIot\]MQTT conn err: 1000", 40, k)
        times.append(t)
        k = env.out.mark()
    gaps = [round(b - a, 1) for a, b in zip(times, times[1:])]
    check(all(abs(g - 10) < 1.5 for g in gaps), "gaps %r" % gaps)
    print("broker name unresolved: attempts %r s apart" % gaps)


def case_auth(env):
    bad = good_answer()
    b = json.loads(bad["body"])
    del b["jwt"]
    env.answers({"/v1/auth/device": [{"status": 200, "body": json.dumps(b)}, good_answer(life="40")]})
    env.start_web()
    env.start_mosquitto()
    env.start_camera()
    _, t_err, l = env.out.wait(r"\[CloudIot\]http parse err: -7, retry 0s", 20)
    print(l)
    connected(env, 0, 30)
    reqs = env.requests()
    gap = reqs[1]["t"] - reqs[0]["t"]
    check(2 <= gap <= 17.5, "retry after an answer error %.1f s" % gap)
    print("answer error: retried after %.1f s (back-off)" % gap)
    # JWT lifetime 40 s: authenticated again at 30 s, session kept.
    while len(env.requests()) < 3:
        time.sleep(0.2)
    reqs = env.requests()
    check(abs(reqs[2]["t"] - reqs[1]["t"] - 30) < 2, "re-authentication %.1f s later" % (reqs[2]["t"] - reqs[1]["t"]))
    time.sleep(1)
    check(len(re.findall(r"New client connected", env.mosq_text())) == 1, "session reconnected")
    print("jwt lifetime 40 s: re-authenticated %.1f s later, one MQTT session" % (reqs[2]["t"] - reqs[1]["t"]))
    # A refused connection retries after 16 s.
    env.stop_web()
    env.cli("cloudiot", "set_dbg_level", '{"level":1}')
    k = env.out.mark()
    env.send("0x5019", "70726f64" + "00" * 12)     # "prod": reconnect, authenticate first
    _, t1, _ = env.out.wait(r"\[CloudIot\]http 0 conn err: 12\d\d", 20, k)
    _, t2, _ = env.out.wait(r"\[CloudIot\]http 0 conn err: 12\d\d", 25, env.out.mark())
    check(abs(t2 - t1 - 16) < 1.5, "refused: retry %.1f s later" % (t2 - t1))
    print("refused connection: retried %.1f s later" % (t2 - t1))


def case_connack(env):
    env.answers({"/v1/auth/device": [good_answer(jwt="jwt.first.ONE"), good_answer(jwt="jwt.second.TWO")]})
    env.start_web()
    # The scripted broker, in the cloud namespace.
    helper = spawn(in_ns(NS_CLOUD, [PY, os.path.join(HERE, "connack_broker.py"), env.p("server.crt"),
                                    env.p("server.key"), CLOUD_IP, env.p("broker.jsonl")]),
                   stdout=subprocess.PIPE, stderr=open(env.p("broker.log"), "w"))
    check(helper.stdout.readline().strip() == b"listening", "broker did not start")
    env.start_camera()
    env.wait_file(env.p("broker.jsonl"), r'"code": 5', 60)
    with open(env.p("broker.jsonl")) as f:
        seen = [json.loads(l) for l in f]
    check(seen[0]["password"] == "jwt.first.ONE" and seen[0]["code"] == 4, "first CONNECT %r" % seen[0])
    check(seen[1]["password"] == "jwt.second.TWO" and seen[1]["code"] == 5, "second CONNECT %r" % seen[1])
    check(len(env.requests()) == 2, "CONNACK 4 re-authenticates")
    print("CONNECT 1: password = first JWT, CONNACK 4 -> authenticated again; CONNECT 2: second JWT, CONNACK 5")
    env.out.wait(r"\[CloudIot\]MQTT conn illegal", 5)
    time.sleep(25)
    with open(env.p("broker.jsonl")) as f:
        n = len(f.readlines())
    check(n == 2 and len(env.requests()) == 2, "after CONNACK 5: %d CONNECTs, %d requests" % (n, len(env.requests())))
    print("after CONNACK 5: nothing connects for 25 s")


def case_stop(env):
    up(env, jwt_life="40")
    connected(env)
    env.send("0x5008", "02000000" + "00" * 264)
    env.out.wait(r"Forbidden to connect cloud", 5)
    env.send("0x5008", "03000000" + "00" * 264)
    env.out.wait(r"Allow to connect cloud", 5)
    env.cli("e2e", "wan_status", '{"link":1,"ip":"%s"}' % CAM_IP)
    env.cli("e2e", "wan_status", '{"link":0,"ip":"%s"}' % CAM_IP)
    env.cli("e2e", "wan_status", '{"link":1,"ip":"10.77.0.9"}')
    n = len(env.requests())
    time.sleep(35)   # past the re-authentication that was pending at 30 s
    check(len(env.requests()) == n, "authenticated after the stop")
    check(len(re.findall(r"New client connected", env.mosq_text())) == 1, "connected after the stop")
    print("0x5008 kind 2 with a re-authentication pending; kind 3 only logged; link changes: nothing for 35 s")


def case_servertype(env):
    up(env)
    connected(env)
    k = env.out.mark()
    env.send("0x5019", "7465737400" + "00" * 11)        # "test": refused
    env.out.wait(r"Unkown server_type", 5, k)
    env.send("0x5019", "6265746132" + "00" * 11)        # "beta2"
    connected(env, env.out.mark(), 40)
    a = env.request({"method": "get", "cloud_iot": {"name": ["cloud"]}})
    check(a["cloud_iot"]["cloud"]["server_type"] == "uat2", "server type %r" % a)
    check(env.requests()[-1]["head"].split("\r\n")[1] == "Host: auth.uat2.orva-cloud.invalid", "host")
    print("0x5019 beta2: /cloud_iot/cloud = uat2, authenticated at auth.uat2, connected")
    # "setCloudServerType" "prod" over the local API, as the app sends it
    # while onboarding over the soft access point (no session needed then).
    a = env.request({"method": "set", "wlan": {"ap0": {"on_boot": "on"}}})
    check(a["error_code"] == 0, "onboarding state %r" % a)
    k = env.out.mark()
    r = subprocess.run(in_ns(NS_CAM, ["curl", "-s", "-m", "5", "http://127.0.0.1/", "-d",
                                      json.dumps({"method": "setCloudServerType", "params": {"server_type": "prod"}})]),
                       capture_output=True, text=True)
    print("local API setCloudServerType: %s" % r.stdout.strip())
    check('"error_code":0' in r.stdout, "answer %r" % r.stdout)
    connected(env, k, 40)
    a = env.request({"method": "get", "cloud_iot": {"name": ["cloud"]}})
    check(a["cloud_iot"]["cloud"]["server_type"] == "prd", "server type %r" % a)
    print("setCloudServerType prod: /cloud_iot/cloud = prd, connected again")


def case_wan(env):
    # As at boot: the link comes up with an address before the session is.
    env.answers({"/v1/auth/device": [good_answer()]})
    env.start_web()
    env.start_camera()
    env.cli("cloudiot", "set_dbg_level", '{"level":1}')
    k = env.out.mark()
    env.cli("e2e", "wan_status", '{"link":1,"ip":"%s"}' % CAM_IP)
    env.out.wait(r"link status change:0->1, connect status:0", 10, k)
    env.start_mosquitto()
    connected(env, k, 40)
    msgs = env.listen(["0x500a"])
    sub = env.subscribe("$ztiot/things/#")
    env.wait_file(env.mlog, r"Received SUBSCRIBE from (?!thing)")
    n = len(env.requests())
    time.sleep(0.5)
    env.cli("e2e", "wan_status", '{"link":1,"ip":"10.77.0.3"}')
    msgs.wait(r"^20490 4 00000000", 10)
    msgs.wait(r"^20490 4 01000000", 30)
    check(len(env.requests()) == n + 1, "authenticated again")
    dev = env.dev_id()
    env.wait_file(sub, re.escape("$ztiot/things/%s/onoff" % dev), 20)
    with open(sub) as f:
        onoff = [l for l in f if "/onoff " in l][-1]
    check(json.loads(onoff.split(" ", 1)[1])["lastOfflineReason"] == "NO_INTERNET", onoff)
    print("link 1 with an address before the session; a new address while connected: 0x500a 0, "
          "authenticated again, 0x500a 1; %s" % onoff.strip())


def case_shadow(env):
    up(env)
    connected(env)
    sub = env.subscribe("$ztiot/things/#")
    env.wait_file(env.mlog, r"Received SUBSCRIBE from (?!thing)")
    time.sleep(0.3)
    a = env.request({"method": "set", "image": {"common": {"inf_type": "on"}}})
    check(a["error_code"] == 0, "set %r" % a)
    dev = env.dev_id()
    m = env.wait_file(sub, re.escape("$ztiot/things/%s/shadow/update " % dev) + r"(.*)\n", 10)
    doc = json.loads(m.group(1))
    check(doc["state"]["reported"] == {"dayNightMode": "night"}, "shadow %r" % doc)
    print("set /image/common inf_type on: %s" % m.group(1))


def will_watch(env):
    """Connected, with mosquitto_sub on every topic; the will's line and the
    count of sessions so far."""
    up(env)
    connected(env)
    dev = env.dev_id()
    log = env.p("will.log")
    # "#" matches no topic that starts with "$": the will topic is named.
    spawn(in_ns(NS_CLOUD, ["mosquitto_sub", "-h", CLOUD_IP, "-p", "8883", "--cafile", env.p("ca.crt"), "--insecure",
                           "-v", "-q", "1", "-t", "#", "-t", "$ztiot/things/%s/onoff" % dev]),
          stdout=open(log, "w"), stderr=subprocess.STDOUT)
    env.wait_file(env.mlog, r"Received SUBSCRIBE from (?!thing)")
    return log, "$ztiot/things/%s/onoff {\"status\":false}" % dev, "thing:" + dev


def sessions_ended(env, client):
    return len(re.findall(r"Received DISCONNECT from %s" % re.escape(client), env.mosq_text()))


def check_no_will(log, will, what):
    with open(log) as f:
        text = f.read()
    check(will not in text, "%s published the will: %r" % (what, text))


def case_will(env):
    # A server-type change ends the session with DISCONNECT: the broker
    # drops the will. A killed camera sends none, and the will is published.
    log, will, client = will_watch(env)
    k = env.out.mark()
    env.send("0x5019", "6265746132" + "00" * 11)        # "beta2"
    connected(env, k, 40)
    env.wait_file(env.mlog, r"Received DISCONNECT from %s" % re.escape(client), 5)
    check(len(re.findall(r"New client connected .* as %s " % re.escape(client), env.mosq_text())) == 2,
          "not a second session")
    # The new session's online report comes after any will of the old one.
    env.wait_file(log, re.escape(will.split(" ")[0]) + r" \{\"status\":true", 20)
    check_no_will(log, will, "the server-type change")
    print("server type beta2: DISCONNECT, a new session, no offline will")
    pid = int(env.out.wait(r"^STATE ORVA_START (\d+)", 5)[2].split()[2])
    os.kill(pid, signal.SIGKILL)
    env.wait_file(log, re.escape(will), 20)
    print("after kill -9: %s" % will)


def case_will_stop(env):
    # Stopping the cloud link ends the session with DISCONNECT: no will.
    log, will, client = will_watch(env)
    env.send("0x5008", "02000000" + "00" * 264)
    env.out.wait(r"Forbidden to connect cloud", 5)
    env.wait_file(env.mlog, r"Client %s (disconnected\.|closed its connection)" % re.escape(client), 5)
    # A will goes out at once when a session ends without DISCONNECT; a
    # message published after the end arrives after it would have.
    run(in_ns(NS_CLOUD, ["mosquitto_pub", "-h", CLOUD_IP, "-p", "8883", "--cafile", env.p("ca.crt"), "--insecure",
                         "-q", "1", "-t", will.split(" ")[0], "-m", "marker"]))
    env.wait_file(log, re.escape(will.split(" ")[0]) + " marker", 10)
    check_no_will(log, will, "the stop")
    check(sessions_ended(env, client) == 1, "no DISCONNECT")
    print("cloud link stopped: DISCONNECT, no offline will")


CASES = {n[5:]: f for n, f in globals().items() if n.startswith("case_")}

if __name__ == "__main__":
    env = Env()
    try:
        CASES[sys.argv[1]](env)
        print("PASS")
    except Exception:
        for name in ("camera.log", "web.log", "mosquitto.log", "broker.log", "sub.log"):
            try:
                with open(env.p(name)) as f:
                    print("--- %s" % name, "".join(f.readlines()[-60:]), sep="\n", file=sys.stderr)
            except FileNotFoundError:
                pass
        raise
    finally:
        env.close()
