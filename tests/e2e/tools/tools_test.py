#!/usr/bin/python3
"""End-to-end tests of orva-msg, orva-cli and orva-monitor.

Usage: tools_test.py CASE NAME=PATH...  (the binaries: orva-msg, orva-cli,
orva-monitor, console_peer, monitor_child). Every case runs in a fresh
temporary root of its own, removed at the end.
"""
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

BIN = {}
CONTROL = "0x7e000001"   # command message of monitor_child


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


class Proc:
    """A process whose standard output is read line by line in the background."""

    def __init__(self, args, env):
        self.args = args
        self.p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, text=True)
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def expect(self, pattern, timeout=5.0):
        """Next line matching `pattern` (lines before it are kept in seen)."""
        end = time.monotonic() + timeout
        rx = re.compile(pattern)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Fail("no line matching %r; seen %r" % (pattern, self.seen))
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise Fail("%s ended before %r; seen %r" % (self.args[0], pattern, self.seen))
            self.seen.append(line)
            m = rx.fullmatch(line)
            if m:
                return m

    def rest(self, timeout=5.0):
        """Every remaining line until the output closes."""
        out = []
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Fail("output still open; got %r" % out)
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                return out
            self.seen.append(line)
            out.append(line)

    def wait(self, timeout=10.0):
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Fail("%s did not end" % self.args[0])

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


class Root:
    def __init__(self, long_path=False):
        self.top = tempfile.mkdtemp(prefix="orva-tools-")
        self.path = self.top
        if long_path:
            # Deeper than a socket address can name (108 bytes).
            self.path = os.path.join(self.top, "r" * 120)
            os.mkdir(self.path)
        self.env = dict(os.environ, ORVA_ROOT=self.path)
        self.procs = []

    def start(self, args):
        p = Proc(args, self.env)
        self.procs.append(p)
        return p

    def run(self, args, timeout=10):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=timeout)

    def file(self, rel):
        return os.path.join(self.path, rel.lstrip("/"))

    def sock(self, pid):
        return self.file("/tmp/.msgbus/%d" % pid)

    def wait_path(self, path, timeout=5.0):
        end = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > end:
                raise Fail("%s never appeared" % path)
            time.sleep(0.01)

    def send(self, msg_id, payload_hex):
        r = self.run([BIN["orva-msg"], "send", str(msg_id), payload_hex])
        check(r.returncode == 0, "orva-msg send %s failed: %s" % (msg_id, r.stderr))

    def control(self, text):
        self.send(CONTROL, text.encode().hex())

    def close(self):
        for p in self.procs:
            p.kill()
        shutil.rmtree(self.top, ignore_errors=True)


# ---- orva-msg ----

def case_msg_listen_send(root):
    listener = root.start([BIN["orva-msg"], "listen", "4096", "0x7f000001"])
    root.wait_path(root.sock(listener.p.pid))
    root.send(4097, "aa")              # not listened to
    root.send(4096, "00ff10")
    m = listener.expect(r"\d+ .*")
    check(m.group(0) == "4096 3 00ff10", "first line %r" % m.group(0))

    data = os.urandom(1000)
    path = root.file("payload.bin")
    with open(path, "wb") as f:
        f.write(data)
    root.send("0x7f000001", "@" + path)
    m = listener.expect(r"2130706433 .*")
    check(m.group(0) == "2130706433 1000 " + data.hex(), "file payload line differs")

    root.send(4096, "")
    listener.expect(r"4096 0")

    r = root.run([BIN["orva-msg"], "send", "4096", "abc"])
    check(r.returncode != 0, "odd hex accepted")
    r = root.run([BIN["orva-msg"], "send", "12x", "00"])
    check(r.returncode != 0, "bad id accepted")

    listener.p.send_signal(signal.SIGTERM)
    check(listener.wait() == 0, "listen did not end cleanly on SIGTERM")
    check(not os.path.exists(root.sock(listener.p.pid)), "listener's socket left behind")


# ---- orva-cli ----

def case_cli(root):
    peer = root.start([BIN["console_peer"]])
    peer.expect("READY")
    cli = BIN["orva-cli"]
    cases = [
        # args, exit status, stdout (exact or regex), stderr fragment
        (["call", "demo", "echo", '{"a":[1,2]}'], 0, '{"a":[1,2]}\n', ""),
        (["call", "demo", "type", "hello world"], 0, "string\n", ""),
        (["call", "demo", "type", "17"], 0, "int\n", ""),
        (["call", "demo", "type"], 0, "none\n", ""),
        (["call", "demo", "fail"], 1, "going to fail\n", "error_code: -7"),
        (["call", "demo", "nosuch"], 1, re.compile(r"(?s).*echo.*type.*fail.*"), "error_code: -1"),
        (["call", "nobody", "echo", "--timeout", "0.3"], 2, "", "orva-cli: no answer from nobody"),
    ]
    for args, rc, out, err in cases:
        r = root.run([cli] + args)
        what = "orva-cli %s" % " ".join(args)
        check(r.returncode == rc, "%s: status %d, want %d (%s)" % (what, r.returncode, rc, r.stderr))
        if isinstance(out, str):
            check(r.stdout == out, "%s: stdout %r, want %r" % (what, r.stdout, out))
        else:
            check(out.fullmatch(r.stdout), "%s: stdout %r" % (what, r.stdout))
        check(err in r.stderr, "%s: stderr %r lacks %r" % (what, r.stderr, err))

    # Calls at the same time each get their own answer (replies go by token).
    env = root.env
    procs = [subprocess.Popen([cli, "call", "demo", "echo", str(i)], env=env, stdout=subprocess.PIPE, text=True)
             for i in range(8)]
    for i, p in enumerate(procs):
        out, _ = p.communicate(timeout=10)
        check(p.returncode == 0 and out == "%d\n" % i, "parallel call %d got %r" % (i, out))


def case_cli_beside_hotplug(root):
    # The hot-plug service only sends. After more broadcasts than a socket's
    # queue holds, a console call beside it must not find an endpoint that
    # never reads; the service still reports the card.
    os.makedirs(root.file("/dev"), exist_ok=True)
    hp = root.start([BIN["orva-hotplug"]])
    hp.expect(r"watching .*")
    peer = root.start([BIN["console_peer"]])
    peer.expect("READY")
    with open("/proc/sys/net/unix/max_dgram_qlen") as f:
        qlen = int(f.read())
    for _ in range(qlen + 16):
        root.run([BIN["orva-msg"], "send", "0x7e0000ff", "00"])
    r = root.run([BIN["orva-cli"], "call", "demo", "echo", "1"])
    check(r.returncode == 0 and r.stdout == "1\n", "orva-cli: status %d, %r" % (r.returncode, r.stdout))
    check("is not reading" not in r.stderr, "orva-cli reported a drop: %r" % r.stderr)
    open(root.file("/dev/mmcblk0"), "w").close()
    hp.expect("plug_status 1")


# ---- orva-monitor ----

def start_monitor(root, opts=(), child_opts=()):
    mon = root.start([BIN["orva-monitor"]] + list(opts) + ["--", BIN["monitor_child"]] + list(child_opts))
    return mon


def child_up(mon, timeout=5.0):
    return int(mon.expect(r"STATE UP (\d+)", timeout).group(1))


def case_monitor_states(root):
    mon = start_monitor(root, ["--no-restart"])
    first = mon.expect(r"STATE (\w+) (\d+)")
    pid = int(first.group(2))
    check(first.group(1) == "FIRST_START", "first report %r" % first.group(0))
    mon.expect(r"STATE READY_YES %d" % pid)
    child_up(mon)
    check(os.path.exists(root.file("/tmp/monitor_ready")), "ready marker missing")
    # Reports sent right before the child ends are all printed, in order,
    # before its end is.
    root.control("burst 40 3")
    rest = mon.rest()
    want = ["STATE B%d %d" % (i, pid) for i in range(40)] + ["EXIT %d code 3" % pid]
    check(rest == want, "after burst: %r" % rest)
    check(mon.wait() == 3, "monitor status is not the child's")


def case_monitor_ready_after(root):
    # A marker of an earlier run must not count.
    os.makedirs(root.file("/tmp"))
    open(root.file("/tmp/monitor_ready"), "w").close()
    t0 = time.monotonic()
    mon = start_monitor(root, ["--ready-after", "1"], ["--term-code", "0"])
    pid = int(mon.expect(r"STATE READY_NO (\d+)").group(1))
    child_up(mon)
    check(time.monotonic() - t0 < 0.9, "child was held back until the marker")
    mon.expect(r"STATE READY_SEEN %d" % pid, timeout=5)
    check(time.monotonic() - t0 >= 0.95, "marker came early")
    mon.p.send_signal(signal.SIGTERM)
    mon.expect(r"STATE TERM %d" % pid)
    check(mon.wait() == 0, "status after SIGTERM")


def case_monitor_restart_request(root):
    mon = start_monitor(root, [], ["--term-code", "0"])
    pid1 = child_up(mon)
    check(not os.path.exists(root.file("/tmp/main_restart")), "restart marker at first start")
    root.send(154, "")
    mon.expect(r"STATE TERM %d" % pid1)
    m = mon.expect(r"STATE (FIRST_START|RESTARTED) (\d+)")
    pid2 = int(m.group(2))
    check(m.group(1) == "RESTARTED" and pid2 != pid1, "after 154: %r" % m.group(0))
    check(os.path.exists(root.file("/tmp/main_restart")), "restart marker missing")
    child_up(mon)
    check(not any(l.startswith("EXIT") for l in mon.seen), "a requested restart printed EXIT")
    mon.p.send_signal(signal.SIGTERM)
    mon.expect(r"STATE TERM %d" % pid2)
    check(mon.wait() == 0, "status after SIGTERM")


def case_monitor_signals(root):
    # signal to the monitor, child options, monitor's expected status
    cases = [
        (signal.SIGTERM, ["--term-code", "7"], 7),
        (signal.SIGTERM, [], 128 + signal.SIGTERM),
        (signal.SIGINT, [], 128 + signal.SIGINT),
    ]
    for sig, child_opts, status in cases:
        mon = start_monitor(root, [], child_opts)
        pid = child_up(mon)
        mon.p.send_signal(sig)
        got = mon.wait()
        check(got == status, "%s with %r: status %d, want %d" % (sig.name, child_opts, got, status))
        check(not os.path.exists("/proc/%d/status" % pid) or
              open("/proc/%d/status" % pid).read().find("State:\tZ") >= 0,
              "child %d still running" % pid)
        if sig == signal.SIGTERM:
            check("STATE TERM %d" % pid in mon.seen + mon.rest(), "child did not get SIGTERM")


def case_monitor_child_exit(root):
    mon = start_monitor(root)
    pid1 = child_up(mon)
    root.control("exit 4")
    mon.expect(r"STATE EXITING %d" % pid1)
    mon.expect(r"EXIT %d code 4" % pid1)
    pid2 = int(mon.expect(r"STATE RESTARTED (\d+)").group(1))
    child_up(mon)
    root.control("kill 9")
    mon.expect(r"EXIT %d signal 9" % pid2)
    pid3 = int(mon.expect(r"STATE RESTARTED (\d+)").group(1))
    child_up(mon)
    # Asked not to restart: the monitor ends with the child's status.
    root.control("report ORVA_NO_RESTART")
    mon.expect(r"STATE ORVA_NO_RESTART %d" % pid3)
    root.control("exit 5")
    mon.expect(r"EXIT %d code 5" % pid3)
    check(mon.wait() == 5, "status after ORVA_NO_RESTART")


def case_monitor_reboot_poweroff(root):
    mon = start_monitor(root, ["--no-restart"])
    pid1 = child_up(mon)
    root.control("reboot")
    mon.expect(r"STATE REBOOTING %d" % pid1)
    mon.expect(r"EXIT %d code 0" % pid1)
    pid2 = int(mon.expect(r"STATE RESTARTED (\d+)").group(1))
    check(pid2 != pid1, "same pid after reboot")
    check(not os.path.exists(root.file("/tmp/.orva_reboot")), "reboot marker left")
    child_up(mon)
    root.control("poweroff")
    mon.expect(r"EXIT %d code 0" % pid2)
    check(mon.wait() == 0, "status after power-off")
    check(not os.path.exists(root.file("/tmp/.orva_poweroff")), "power-off marker left")


def ipc_keys(kind):
    """Keys of the System V objects of one kind ("shm" or "sem") on the host."""
    with open("/proc/sysvipc/%s" % kind) as f:
        next(f)
        return {int(line.split()[0]) for line in f if line.strip()}


def case_monitor_ipc_cleanup(root):
    mon = start_monitor(root, [], ["--term-code", "0"])
    pid = child_up(mon)
    root.control("ipc")
    mon.expect(r"STATE IPC_DONE %d" % pid)
    made = []
    with open(root.file("/ipc_keys")) as f:
        for line in f:
            kind, key = line.split()
            made.append((kind, int(key)))
    check(len(made) == 6, "keys written: %r" % made)
    for kind, key in made:
        check(key in ipc_keys(kind), "%s %d was not created" % (kind, key))
    mon_sock = root.sock(mon.p.pid)
    check(os.path.exists(mon_sock), "monitor has no bus socket")
    mon.p.send_signal(signal.SIGTERM)
    check(mon.wait() == 0, "status after SIGTERM")
    for kind, key in made:
        check(key not in ipc_keys(kind), "%s %d left behind" % (kind, key))
    check(not os.path.exists(mon_sock), "monitor's bus socket left behind")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}
# Cases that run under a root longer than a socket address.
LONG_ROOT = {"cli", "monitor_states"}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in CASES:
        print("usage: tools_test.py CASE NAME=PATH...; cases: %s" % " ".join(sorted(CASES)), file=sys.stderr)
        return 64
    for arg in sys.argv[2:]:
        k, v = arg.split("=", 1)
        BIN[k] = v
    root = Root(long_path=sys.argv[1] in LONG_ROOT)
    try:
        CASES[sys.argv[1]](root)
    except Fail as e:
        print("FAIL %s: %s" % (sys.argv[1], e), file=sys.stderr)
        return 1
    finally:
        root.close()
    print("PASS %s" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
