#!/usr/bin/python3
"""End-to-end cases of the camera's MQTT client: the test driver (our
client) against Debian's mosquitto or against the scripted broker, over TLS
with the test CA installed as the root's cloud CA. One case per run; the
caller (ctest) gives each case a network namespace of its own
(`unshare -n`); this script brings its loopback up and ends everything it
started, however it ends.

    mqtt_test.py CASE        (ORVA_BUILD_DIR and ORVA_SOURCE_DIR set)
"""
import ctypes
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
sys.path.insert(0, HERE)
import broker as B  # noqa: E402

BUILD = os.environ["ORVA_BUILD_DIR"]
SRC = os.environ["ORVA_SOURCE_DIR"]
DRIVER = os.path.join(BUILD, "tests/e2e/mqtt/mqtt_driver")
PORT = 8883
DEV = "C2E0A1B2C3D4"
PREFIX = "$ztiot/things/" + DEV
TOPICS = [PREFIX + "/shadow/update/delta", PREFIX + "/request", PREFIX + "/passthrough"]
# Timers run in whole seconds on the camera's loop; allow for scheduling.
SLACK = 0.8

libc = ctypes.CDLL("libc.so.6", use_errno=True)


def die_with_parent():
    libc.prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG


PROCS = []


def spawn(args, **kw):
    p = subprocess.Popen(args, preexec_fn=die_with_parent, **kw)
    PROCS.append(p)
    return p


def cleanup():
    for p in PROCS:
        if p.poll() is None:
            try:
                os.kill(p.pid, signal.SIGCONT)
                p.kill()
            except OSError:
                pass
    for p in PROCS:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            pass


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def near(t, want, what, slack=SLACK):
    check(abs(t - want) <= slack, "%s at %.2f s, expected %.2f s" % (what, t, want))


class Env:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orva-mqtt-")
        self.certs = os.path.join(self.dir, "certs")
        os.makedirs(self.certs)
        subprocess.run(["sh", os.path.join(SRC, "tests/unit/sslapi/make_certs.sh"), self.certs], check=True)
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "www/cert"))
        shutil.copy(self.cert("ca.crt"), os.path.join(self.root, "www/cert/cloud.crt"))

    def cert(self, name):
        return os.path.join(self.certs, name)

    def other_ca_leaf(self):
        """A "localhost" server certificate signed by the other CA."""
        c = self.cert
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-out", c("other-server.key")], check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-new", "-key", c("other-server.key"), "-subj", "/CN=localhost",
                        "-out", c("other-server.csr")], check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", c("other-server.csr"), "-CA", c("other-ca.crt"),
                        "-CAkey", c("other-ca.key"), "-CAcreateserial", "-days", "30", "-extfile", c("ext.cnf"),
                        "-out", c("other-server.crt")], check=True, capture_output=True)
        return c("other-server.crt"), c("other-server.key")

    def close(self):
        remove_root_ipc(self.root)
        shutil.rmtree(self.dir, ignore_errors=True)


# System V keys of the log areas (semaphore and segment, main and error log)
# and how the platform derives a root's own keys from them.
LOG_IPC_BASES = (0x6C7BB, 0x6C7BC, 0x6C7BD, 0x6C7BE)


def ipc_key(root, base):
    h = 2166136261
    for b in root.encode() + base.to_bytes(4, "little"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    if h == 0 or (h & 0xFFF00000) == 0:
        h |= 0x40000000
    return h & 0x7FFFFFFF


def remove_root_ipc(root):
    """The log areas the driver made under this root outlive it: remove them."""
    for base in LOG_IPC_BASES:
        key = "0x%08x" % ipc_key(root, base)
        for kind in ("-M", "-S"):
            subprocess.run(["ipcrm", kind, key], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Driver:
    def __init__(self, env, **desc):
        d = {"host": "localhost", "port": PORT, "topics": TOPICS, "client_id": DEV, "keepalive": 235,
             "clean_session": 1, "username": DEV + ":acct", "password": "jwt.secret.TOKEN", "log_level": 1}
        d.update(desc)
        self.desc = d
        path = os.path.join(env.dir, "driver.json")
        with open(path, "w") as f:
            json.dump(d, f)
        self.log = open(os.path.join(env.dir, "driver.log"), "w")
        e = dict(os.environ, ORVA_ROOT=env.root)
        self.lines = []
        self.cond = threading.Condition()
        self.p = spawn([DRIVER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, env=e,
                       text=True, bufsize=1)
        threading.Thread(target=self._reader, daemon=True).start()

    def _reader(self):
        for line in self.p.stdout:
            t = time.monotonic()
            self.log.write("%.3f %s" % (t, line))
            self.log.flush()
            with self.cond:
                self.lines.append((t, line.rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.lines.append((time.monotonic(), "<EOF>"))
            self.cond.notify_all()

    def send(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()

    def wait(self, pat, timeout=10, since=0):
        """(index, time, match) of the first output line from `since` on
        that matches."""
        rx = re.compile(pat)
        end = time.monotonic() + timeout
        with self.cond:
            k = since
            while True:
                while k < len(self.lines):
                    m = rx.search(self.lines[k][1])
                    if m:
                        return k, self.lines[k][0], m
                    k += 1
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("driver: no line /%s/ within %ss" % (pat, timeout))
                self.cond.wait(left)

    def matching(self, pat):
        rx = re.compile(pat)
        with self.cond:
            return [(t, l) for t, l in self.lines if rx.search(l)]

    def events(self):
        return [l for _, l in self.matching(r"^EVENT ")]

    def ask(self, cmd, reply, timeout=10):
        with self.cond:
            n = len(self.lines)
        self.send(cmd)
        return self.wait(reply, timeout, since=n)[2]


# ---------------------------------------------------------------- mosquitto

class Mosquitto:
    def __init__(self, env, cert=None, key=None):
        self.logpath = os.path.join(env.dir, "mosquitto.log")
        conf = os.path.join(env.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "user root",
                "persistence false",
                "allow_anonymous true",
                "listener %d 127.0.0.1" % PORT,
                "cafile " + env.cert("ca.crt"),
                "certfile " + (cert or env.cert("server.crt")),
                "keyfile " + (key or env.cert("server.key")),
                "log_dest file " + self.logpath,
                "log_type all",
                "connection_messages true",
                "log_timestamp true",
                ""]))
        self.p = spawn(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_log(r"Opening ipv4 listen socket on port %d" % PORT)

    def text(self):
        try:
            with open(self.logpath) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, pat, timeout=10):
        end = time.monotonic() + timeout
        rx = re.compile(pat)
        while time.monotonic() < end:
            m = rx.search(self.text())
            if m:
                return m
            time.sleep(0.05)
        raise AssertionError("mosquitto: no /%s/ in its log:\n%s" % (pat, self.text()[-3000:]))


def mosq_tls(env):
    return ["-h", "localhost", "-p", str(PORT), "--cafile", env.cert("ca.crt")]


def sub_start(env, topic, log):
    f = open(log, "w")
    p = spawn(["mosquitto_sub"] + mosq_tls(env) + ["-v", "-q", "1", "-t", topic], stdout=f, stderr=f)
    return p


def read(path):
    with open(path) as f:
        return f.read()


def wait_file(path, pat, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if re.search(pat, read(path)):
            return
        time.sleep(0.05)
    raise AssertionError("no /%s/ in %s: %r" % (pat, path, read(path)))


def case_mosq_session(env):
    mq = Mosquitto(env)
    will = {"topic": PREFIX + "/will", "message": "offline", "qos": 1, "retained": 0}
    sublog = os.path.join(env.dir, "sub.log")
    sub_start(env, PREFIX + "/#", sublog)
    mq.wait_log(r"Subscription.*|Received SUBSCRIBE from (?!%s)" % DEV)
    time.sleep(0.2)
    d = Driver(env, will=will)
    d.wait(r"^EVENT 0$", 15)
    # The broker names what CONNECT carried.
    mq.wait_log(r"New client connected from 127\.0\.0\.1:\d+ as %s \(p2, c1, k235, u'%s'\)"
                % (DEV, re.escape(DEV + ":acct")))
    # Every topic at QoS 1, in order, in one SUBSCRIBE.
    log = mq.text()
    subs = re.findall(r"\n[0-9]+: %s (\d) (\S+)" % DEV, log)
    check(subs == [("1", t) for t in TOPICS], "subscriptions %r" % subs)
    print(re.search(r"New client connected.* as %s .*" % DEV, log).group(0))
    print("subscribed at QoS 1, in order: %s" % " ".join(t for _, t in subs))
    # A QoS 1 publish reaches the subscriber once; the PUBACK empties the list.
    d.ask("pub 1 0 %s/status {\"online\":1}" % PREFIX, r"^PUB 0 \d+$")
    wait_file(sublog, re.escape(PREFIX + "/status") + r" \{\"online\":1\}")
    mq.wait_log(r"Received PUBLISH from %s \(d0, q1, r0, m\d+, '%s/status'" % (DEV, re.escape(PREFIX)))
    end = time.monotonic() + 5
    while d.ask("pending", r"^PENDING (\d+)").group(1) != "0":
        check(time.monotonic() < end, "the PUBACK did not empty the pending list")
        time.sleep(0.1)
    time.sleep(0.5)
    check(read(sublog).count(PREFIX + "/status") == 1, "subscriber got %r" % read(sublog))
    # mosquitto_pub at QoS 1 on a subscribed topic: one event 1, one PUBACK.
    subprocess.run(["mosquitto_pub"] + mosq_tls(env) + ["-q", "1", "-t", TOPICS[1], "-m", "{\"method\":\"get\"}"],
                   check=True, timeout=10)
    d.wait(r"^EVENT 1 %s 16 \{\"method\":\"get\"\}$" % re.escape(TOPICS[1]), 10)
    mq.wait_log(r"Received PUBACK from %s" % DEV)
    time.sleep(0.5)
    check(len(d.matching(r"^EVENT 1 ")) == 1, "events %r" % d.events())
    check(len(re.findall(r"Received PUBACK from %s" % DEV, mq.text())) == 1, "PUBACKs")
    # A reconnect announces itself on 0x5028 and comes back to event 0.
    k, _, _ = d.wait(r"^EVENT 0$", 1)
    d.ask("reconnect", r"^RECONNECT 0$")
    d.wait(r"^MSG 5028 0200000000000000$", 5)
    d.wait(r"^EVENT 0$", 15, since=k + 1)
    check(len(d.matching(r"^EVENT 0$")) == 2, "second session")
    # Neither the password nor a payload the client sent reaches its log
    # (the driver's own EVENT lines show what it received).
    dlog = read(os.path.join(env.dir, "driver.log"))
    check("jwt.secret.TOKEN" not in dlog, "password in the client's log")
    check("online" not in dlog, "payload in the client's log")
    # The persistent log has the session's milestones (echoed on stderr).
    for line in ("[CloudIot]MQTT conn\n", "[CloudIot]MQTT all topics succ\n"):
        check(line in dlog, "persistent line " + line)
    # kill -9 of the driver: the broker publishes the will. (The reconnect
    # above dropped the first session without DISCONNECT, which the broker
    # already answered with the will once.)
    will_line = PREFIX + "/will offline"
    time.sleep(0.5)
    before = read(sublog).count(will_line)
    check(d.p.poll() is None, "driver died")
    d.p.kill()
    d.p.wait()
    end = time.monotonic() + 10
    while read(sublog).count(will_line) <= before:
        check(time.monotonic() < end, "no will after kill -9: %r" % read(sublog))
        time.sleep(0.05)
    print("subscriber saw:\n" + read(sublog).strip())


def keepalive_case(env, resume):
    mq = Mosquitto(env)
    d = Driver(env)
    _, t0, _ = d.wait(r"^EVENT 0$", 15)
    os.kill(mq.p.pid, signal.SIGSTOP)
    try:
        if not resume:
            pings = []
            since = 0
            for _ in range(4):
                k, t, _ = d.wait(r"send PINGREQ", 130, since)
                pings.append(t - t0)
                since = k + 1
            _, t6, _ = d.wait(r"^EVENT 6$", 30)
            print("PINGREQ after SUBACK at %s s; event 6 at %.2f s" % (["%.2f" % p for p in pings], t6 - t0))
            for i, want in enumerate([55, 75, 95, 115]):
                near(pings[i], want, "PINGREQ %d" % (i + 1))
            near(t6 - t0, 135, "event 6")
            near((t6 - t0) - pings[0], 80, "event 6 after the first unanswered PINGREQ")
        else:
            k, t1, _ = d.wait(r"send PINGREQ", 70)
            k, t2, _ = d.wait(r"send PINGREQ", 30, k + 1)
            near(t1 - t0, 55, "PINGREQ 1")
            near(t2 - t0, 75, "PINGREQ 2")
            os.kill(mq.p.pid, signal.SIGCONT)
            _, tr, _ = d.wait(r"Recv PINGRESP", 10, k + 1)
            k, t3, _ = d.wait(r"send PINGREQ", 70, k + 1)
            near(t3 - tr, 55, "PINGREQ after the answer")
            deadline = t0 + 140
            while time.monotonic() < deadline:
                time.sleep(0.5)
            check(not d.matching(r"^EVENT [46]$"), "session lost: %r" % d.events())
            check(d.ask("status", r"^STATUS (\d+)").group(1) == "3", "status")
            print("PINGREQ at %.2f, %.2f s; answered at %.2f s; next PINGREQ %.2f s later; no event 6 by 140 s"
                  % (t1 - t0, t2 - t0, tr - t0, t3 - tr))
    finally:
        os.kill(mq.p.pid, signal.SIGCONT)


def case_mosq_keepalive_stop(env):
    keepalive_case(env, False)


def case_mosq_keepalive_cont(env):
    keepalive_case(env, True)


# ---------------------------------------------------------- scripted broker

def connect_bytes(desc):
    """CONNECT as MQTT 3.1.1 spells it for the driver's description."""
    flags = 0x02 if desc["clean_session"] else 0
    body = B.mstr("MQTT") + bytes([4])
    tail = B.mstr(desc["client_id"])
    if "will" in desc:
        w = desc["will"]
        flags |= 0x04 | (w["qos"] << 3) | (0x20 if w["retained"] else 0)
        tail += B.mstr(w["topic"]) + B.mstr(w["message"])
    if "username" in desc:
        flags |= 0x80
        tail += B.mstr(desc["username"])
    if "password" in desc:
        flags |= 0x40
        tail += B.mstr(desc["password"])
    body += bytes([flags]) + desc["keepalive"].to_bytes(2, "big") + tail
    return B.packet(0x10, body)


def subscribe_bytes(topics, pid):
    body = pid.to_bytes(2, "big")
    for t in topics:
        body += B.mstr(t) + b"\x01"
    return B.packet(0x82, body)


CONNACK_OK = b"\x20\x02\x00\x00"


def suback(pid, codes):
    return B.packet(0x90, pid.to_bytes(2, "big") + bytes(codes))


class Scripted:
    def __init__(self, env, cert=None, key=None, **desc):
        self.env = env
        self.broker = B.Broker(cert or env.cert("server.crt"), key or env.cert("server.key"), PORT)
        self.d = Driver(env, **desc)

    def accept(self):
        self.c = self.broker.accept()
        _, self.connect = self.c.wait_type(1)
        check(self.connect.raw == connect_bytes(self.d.desc), "CONNECT %s" % self.connect.raw.hex())
        return self.c

    def session(self):
        """CONNACK, the SUBSCRIBE checked byte by byte, SUBACK, event 0."""
        c = self.accept()
        c.send(CONNACK_OK)
        _, s = c.wait_type(8)
        check(s.raw == subscribe_bytes(TOPICS, 2), "SUBSCRIBE %s" % s.raw.hex())
        c.send(suback(2, [1, 0, 1]))
        self.d.wait(r"^EVENT 0$", 5)
        return c


def connack_case(code, event):
    def run(env):
        s = Scripted(env)
        c = s.accept()
        c.send(bytes([0x20, 0x02, 0x00, code]))
        s.d.wait(r"^EVENT %d$" % event, 5)
        time.sleep(0.3)
        check(s.d.events() == ["EVENT %d" % event], "events %r" % s.d.events())
        check(not c.of_type(8), "SUBSCRIBE after a refusal")
    return run


def case_no_connack(env):
    s = Scripted(env)
    c = s.accept()
    _, t4, _ = s.d.wait(r"^EVENT 4$", 40)
    connects = c.of_type(1)
    check(len(connects) == 3 and all(p.raw == connects[0].raw for p in connects), "CONNECTs %r" % connects)
    t0 = connects[0].t
    near(connects[1].t - t0, 10, "second CONNECT")
    near(connects[2].t - t0, 20, "third CONNECT")
    near(t4 - t0, 30, "event 4")
    print("CONNECT at 0, %.2f, %.2f s; event 4 at %.2f s" % (connects[1].t - t0, connects[2].t - t0, t4 - t0))


def case_suback_refused(env):
    s = Scripted(env)
    c = s.accept()
    c.send(CONNACK_OK)
    _, sub = c.wait_type(8)
    c.send(suback(2, [1, 0x80, 1]))
    time.sleep(1)
    check(s.d.ask("status", r"^STATUS (\d+)").group(1) == "2", "status after a refused topic")
    check(not s.d.events(), "events %r" % s.d.events())
    _, again = c.wait_type(1, 15, since=2)
    near(again.t - sub.t, 10, "CONNECT again after the SUBSCRIBE")
    check(not s.d.matching(r"^EVENT 0$"), "event 0 with a refused topic")


def case_puback_withheld(env):
    s = Scripted(env)
    c = s.session()
    s.d.ask("pub 1 0 %s/alarm {\"a\":1}" % PREFIX, r"^PUB 0 3$")
    _, p0 = c.wait_type(3)
    _, t5, _ = s.d.wait(r"^EVENT 5$", 40)
    pubs = c.of_type(3)
    check(len(pubs) == 3, "transmissions %r" % pubs)
    check(pubs[0].first == 0x32 and pubs[1].first == 0x3A and pubs[2].first == 0x3A, "DUP bits")
    check(pubs[1].raw[1:] == pubs[0].raw[1:] and pubs[2].raw == pubs[1].raw, "resent bytes")
    check(pubs[0].raw == B.publish(PREFIX + "/alarm", "{\"a\":1}", qos=1, pid=3), "PUBLISH %s" % pubs[0].raw.hex())
    near(pubs[1].t - p0.t, 10, "first resend")
    near(pubs[2].t - p0.t, 20, "second resend")
    near(t5 - p0.t, 30, "event 5")
    s.d.ask("pending", r"^PENDING 0$")
    print("PUBLISH at 0, DUP resends at %.2f and %.2f s, event 5 at %.2f s"
          % (pubs[1].t - p0.t, pubs[2].t - p0.t, t5 - p0.t))


def case_pending_overflow(env):
    s = Scripted(env)
    c = s.session()
    for i in range(21):
        s.d.ask("pub 1 0 %s/n {\"n\":%d}" % (PREFIX, i), r"^PUB 0 %d$" % (3 + i))
    ids = s.d.ask("pending", r"^PENDING (.*)$").group(1).split()
    check(ids == ["20"] + [str(i) for i in range(4, 24)], "pending %r" % ids)
    # Resends come for the twenty kept; the dropped one is never resent and
    # gives no event.
    time.sleep(11)
    dups = sorted(p.publish_id() for p in c.of_type(3) if p.first & 0x08)
    check(dups == list(range(4, 24)), "resent ids %r" % dups)
    check(not s.d.matching(r"^EVENT 5$"), "event 5 for the dropped publish")


def case_split_publish(env):
    s = Scripted(env)
    c = s.session()
    pkt = B.publish(TOPICS[1], "{\"method\":\"do\",\"split\":1}", qos=1, pid=7)
    c.send(pkt[:2])
    time.sleep(0.3)
    check(not s.d.matching(r"^EVENT 1 "), "delivered before the payload")
    c.send(pkt[2:])
    s.d.wait(r"^EVENT 1 %s 25 \{\"method\":\"do\",\"split\":1\}$" % re.escape(TOPICS[1]))
    c.wait(lambda p: p.raw == b"\x40\x02\x00\x07")
    time.sleep(0.3)
    check(len(s.d.matching(r"^EVENT 1 ")) == 1, "events %r" % s.d.events())


def case_two_publish(env):
    s = Scripted(env)
    c = s.session()
    c.send(B.publish(TOPICS[1], "first", qos=1, pid=8) + B.publish(TOPICS[2], "second", qos=0))
    s.d.wait(r"^EVENT 1 .* second$")
    got = s.d.matching(r"^EVENT 1 ")
    check([l for _, l in got] == ["EVENT 1 %s 5 first" % TOPICS[1], "EVENT 1 %s 6 second" % TOPICS[2]],
          "events %r" % got)
    c.wait(lambda p: p.raw == b"\x40\x02\x00\x08")


def length_case(total, ok):
    def run(env):
        s = Scripted(env)
        c = s.session()
        topic = TOPICS[1]
        payload = "x" * (total - 2 - len(topic))
        pkt = B.publish(topic, payload)
        check(len(pkt) == total + 4, "packet size")
        # Sent as records of at most 16 KiB, as a broker does.
        for i in range(0, len(pkt), 8000):
            c.send(pkt[i:i + 8000])
        if ok:
            s.d.wait(r"^EVENT 1 %s %d x+$" % (re.escape(topic), len(payload)))
            check(not s.d.matching(r"^EVENT 3$"), "event 3")
        else:
            s.d.wait(r"^EVENT 3$")
            check(not s.d.matching(r"^EVENT 1 "), "delivered")
    return run


def case_one_large_record(env):
    # A packet larger than one 2048-byte read that arrives in one TLS record,
    # with nothing after it: the TLS layer holds the rest, and the client
    # must take it without waiting for the socket to become readable again.
    s = Scripted(env)
    c = s.session()
    payload = "y" * 6000
    c.send(B.publish(TOPICS[1], payload, qos=1, pid=11))
    s.d.wait(r"^EVENT 1 %s 6000 y+$" % re.escape(TOPICS[1]), 2)
    c.wait(lambda p: p.raw == b"\x40\x02\x00\x0b", 2)


def case_broker_close(env):
    # The broker ends the session: one event 4, the dead connection is not
    # reported again, and the owner's reconnect gives a new session.
    s = Scripted(env)
    c = s.session()
    c.close()
    k, _, _ = s.d.wait(r"^EVENT 4$", 5)
    time.sleep(2)
    check(s.d.events() == ["EVENT 0", "EVENT 4"], "events %r" % s.d.events())
    s.d.ask("reconnect", r"^RECONNECT 0$")
    c2 = s.broker.accept()
    _, p = c2.wait_type(1)
    check(p.raw == s.connect.raw, "CONNECT of the new connection")
    c2.send(CONNACK_OK)
    _, sub = c2.wait_type(8)
    check(sub.raw == subscribe_bytes(TOPICS, 2), "SUBSCRIBE starts again at packet id 2")
    c2.send(suback(2, [1, 1, 1]))
    s.d.wait(r"^EVENT 0$", 5, since=k + 1)


def raw_case(data, event, expect_log=None):
    def run(env):
        s = Scripted(env)
        c = s.session()
        c.send(data)
        s.d.wait(r"^EVENT %d$" % event)
        if expect_log:
            s.d.wait(expect_log, 1)
        time.sleep(0.2)
        check(s.d.matching(r"^EVENT ") and len(s.d.matching(r"^EVENT %d$" % event)) == 1, "events %r" % s.d.events())
    return run


def case_qos2_pubrec(env):
    s = Scripted(env)
    c = s.session()
    c.send(B.publish(TOPICS[1], "q2", qos=2, pid=0x1234))
    s.d.wait(r"^EVENT 1 %s 2 q2$" % re.escape(TOPICS[1]))
    c.wait(lambda p: p.raw == b"\x50\x02\x12\x34")
    # The broker's PUBREL is completed with PUBCOMP.
    c.send(b"\x62\x02\x12\x34")
    c.wait(lambda p: p.raw == b"\x70\x02\x12\x34")


def case_packet_id_wrap(env):
    # Trace lines off: two per publish would only slow the run.
    s = Scripted(env, log_level=2)
    c = s.session()
    # SUBSCRIBE took 2; publishes take 3 .. 65535, then 1.
    s.d.ask("burst 65534 1 %s/w" % PREFIX, r"^BURST 65534 0$", 120)
    c.wait(lambda p: p.type == 3 and p.publish_id() == 1, 30)
    ids = [p.publish_id() for p in c.of_type(3) if not p.first & 0x08]
    check(len(ids) == 65534 and ids[-2:] == [65535, 1] and 0 not in ids, "ids end %r" % ids[-3:])
    check(ids == list(range(3, 65536)) + [1], "ids in order")
    print("publish ids %d .. %d, then %d" % (ids[0], ids[-2], ids[-1]))


def case_other_ca(env):
    cert, key = env.other_ca_leaf()
    br = B.Broker(cert, key, PORT)
    d = Driver(env)
    err, rest = br.accept_raw()
    check(err is not None, "handshake accepted")
    _, _, m = d.wait(r"^CONNECT_ERROR (\d+)$", 20)
    code = int(m.group(1))
    check(1300 <= code <= 1303, "connect error %d" % code)
    d.wait(r"^EVENT 4$", 5)
    check(rest == b"" or b"\x10" not in rest, "bytes after the failed handshake: %r" % rest)
    check(not br.conns, "a session over an untrusted certificate")
    print("handshake refused by the client (%s); connect error %d; event 4; no application byte" % (err, code))


def case_mosq_other_ca(env):
    cert, key = env.other_ca_leaf()
    mq = Mosquitto(env, cert, key)
    d = Driver(env)
    _, _, m = d.wait(r"^CONNECT_ERROR (\d+)$", 20)
    code = int(m.group(1))
    check(1300 <= code <= 1303, "connect error %d" % code)
    d.wait(r"^EVENT 4$", 5)
    time.sleep(0.5)
    log = mq.text()
    check("New client connected" not in log and "Received CONNECT" not in log, "CONNECT reached mosquitto")
    check(re.search(r"OpenSSL Error|Client <unknown> disconnected|Socket error", log), "mosquitto log: " + log)
    print("connect error %d, event 4; mosquitto saw no CONNECT" % code)


def case_destroy_in_callback(env):
    s = Scripted(env)
    c = s.session()
    s.d.ask("destroy_on 1", r"^OK$")
    # Two publishes in one record: the client is destroyed while the first
    # is delivered; the second is never looked at, and no PUBACK goes out.
    c.send(B.publish(TOPICS[1], "one", qos=1, pid=9) + B.publish(TOPICS[1], "two", qos=1, pid=10))
    s.d.wait(r"^DESTROYED$")
    time.sleep(0.5)
    check(len(s.d.matching(r"^EVENT 1 ")) == 1, "events %r" % s.d.events())
    check(not [p for p in c.of_type(4)], "PUBACK after destroy")
    check(s.d.p.poll() is None, "driver died")
    s.d.send("status")
    s.d.wait(r"^STATUS none$")


CASES = {
    "mosq_session": case_mosq_session,
    "mosq_keepalive_stop": case_mosq_keepalive_stop,
    "mosq_keepalive_cont": case_mosq_keepalive_cont,
    "connack_3": connack_case(3, 7),
    "connack_4": connack_case(4, 8),
    "connack_5": connack_case(5, 9),
    "no_connack": case_no_connack,
    "suback_refused": case_suback_refused,
    "puback_withheld": case_puback_withheld,
    "pending_overflow": case_pending_overflow,
    "split_publish": case_split_publish,
    "two_publish": case_two_publish,
    "length_16384": length_case(16384, True),
    "length_16385": length_case(16385, False),
    "length_fifth_byte": raw_case(b"\x30\xff\xff\xff\xff\x7f", 3, r"more than 4 length bytes"),
    "type_0": raw_case(b"\x00\x00", 2),
    "type_15": raw_case(b"\xf0\x00", 2),
    "qos2_pubrec": case_qos2_pubrec,
    "one_large_record": case_one_large_record,
    "broker_close": case_broker_close,
    "packet_id_wrap": case_packet_id_wrap,
    "other_ca": case_other_ca,
    "mosq_other_ca": case_mosq_other_ca,
    "destroy_in_callback": case_destroy_in_callback,
}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: mqtt_test.py CASE\ncases: " + " ".join(CASES), file=sys.stderr)
        return 2
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    env = Env()
    ok = False
    try:
        CASES[sys.argv[1]](env)
        ok = True
    finally:
        cleanup()
        if not ok:
            for name in ("driver.log", "mosquitto.log"):
                p = os.path.join(env.dir, name)
                if os.path.exists(p):
                    print("--- " + name + "\n" + read(p)[-4000:], file=sys.stderr)
        env.close()
    print("PASS " + sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
