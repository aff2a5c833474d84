#!/usr/bin/python3
"""A stand-in for the station daemon's build the camera works with: the
command line the camera starts it with, its control socket protocol
(replies, "FAIL\\n", ATTACH/DETACH, "<3>" events), networks with the
"bssid_strict" field, and the "WLAN_WPA_STATUS n" events only that build
sends. Installed as <root>/usr/sbin/wpa_supplicant by the test.

The test scripts its outcomes by appending event texts, one a line, to
<root>/tmp/fake_supplicant.events (sent to every attached client as
"<3>TEXT"); a line "after ENABLE_NETWORK: TEXT" waits for that command
first, "after new ENABLE_NETWORK: TEXT" for one sent after the last event.
Every command is written to <root>/tmp/fake_supplicant.log with the values
of key fields masked, as the camera's own log does."""
import os
import signal
import socket
import sys
import time

SECRET = {"psk", "wep_key0", "password"}


def main():
    args = sys.argv[1:]
    opts = {}
    daemon = False
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-B":
            daemon = True
        elif len(a) > 2 and a[0] == "-" and a[1] in "DiPCb":
            opts[a[1]] = a[2:]
        elif a in ("-D", "-i", "-P", "-C", "-b") and i + 1 < len(args):
            opts[a[1]] = args[i + 1]
            i += 1
        i += 1
    root = os.environ.get("ORVA_ROOT", "")
    ifname = opts.get("i", "wlan0")
    ctrl_dir = opts.get("C", root + "/var/run/wpa_supplicant")
    # The real daemon fails on an interface that does not exist.
    if not os.path.exists("/sys/class/net/" + ifname):
        print("Could not read interface %s flags" % ifname, file=sys.stderr)
        return 1
    os.makedirs(ctrl_dir, exist_ok=True)
    path = os.path.join(ctrl_dir, ifname)
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    if daemon:
        pid = os.fork()
        if pid:
            return 0
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
    pidfile = opts.get("P")
    if pidfile:
        with open(pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
    log = open(root + "/tmp/fake_supplicant.log", "a", buffering=1)
    events_path = root + "/tmp/fake_supplicant.events"
    done = {"v": False}

    def stop(*_):
        done["v"] = True

    signal.signal(signal.SIGTERM, stop)
    log.write("START %s\n" % " ".join(sys.argv[1:]))
    attached = set()
    networks = {}
    next_id = [0]
    seen_cmds = []
    mark = {"v": 0}
    offset = 0
    pending = []
    bssid = os.environ.get("FAKE_BSSID", "0a:1b:2c:3d:4e:01")

    def reply(addr, text):
        try:
            sock.sendto(text.encode(), addr)
        except OSError:
            pass

    def handle(cmd, addr):
        words = cmd.split(" ", 3)
        op = words[0]
        shown = cmd
        if op == "SET_NETWORK" and len(words) == 4 and words[2] in SECRET:
            shown = " ".join(words[:3]) + " ***"
        log.write("CMD %s\n" % shown)
        seen_cmds.append(op)
        if op == "PING":
            return "PONG\n"
        if op == "ATTACH":
            attached.add(addr)
            return "OK\n"
        if op == "DETACH":
            attached.discard(addr)
            return "OK\n"
        if op == "ADD_NETWORK":
            nid = next_id[0]
            next_id[0] += 1
            networks[nid] = {}
            return "%d\n" % nid
        if op in ("REMOVE_NETWORK", "DISABLE_NETWORK", "ENABLE_NETWORK", "SELECT_NETWORK"):
            try:
                nid = int(words[1])
            except (IndexError, ValueError):
                return "FAIL\n"
            if nid not in networks:
                return "FAIL\n"
            if op == "REMOVE_NETWORK":
                del networks[nid]
            return "OK\n"
        if op == "SET_NETWORK" and len(words) == 4:
            try:
                networks[int(words[1])][words[2]] = words[3]
            except (KeyError, ValueError):
                return "FAIL\n"
            return "OK\n"
        if op == "GET_NETWORK" and len(words) == 3:
            try:
                net = networks[int(words[1])]
            except (KeyError, ValueError):
                return "FAIL\n"
            if words[2] == "bssid":
                return bssid
            return net.get(words[2], "FAIL\n")
        if op == "AP_SCAN":
            return "OK\n"
        if op == "STATUS":
            return "wpa_state=SCANNING\n"
        return "UNKNOWN COMMAND\n"

    while not done["v"]:
        sock.settimeout(0.1)
        try:
            data, addr = sock.recvfrom(4096)
            cmd = data.decode(errors="replace").rstrip("\0").strip()
            reply(addr, handle(cmd, addr))
        except socket.timeout:
            pass
        except OSError:
            pass
        try:
            with open(events_path) as f:
                f.seek(offset)
                chunk = f.read()
                if chunk.endswith("\n"):
                    offset += len(chunk)
                    pending.extend(l for l in chunk.splitlines() if l)
        except FileNotFoundError:
            pass
        while pending:
            line = pending[0]
            if line.startswith("after "):
                want, text = line[6:].split(":", 1)
                want = want.strip()
                # "after new CMD": a CMD sent since the last event went out.
                since = mark["v"] if want.startswith("new ") else 0
                if want.split()[-1] not in seen_cmds[since:]:
                    break
                line = text.strip()
            pending.pop(0)
            mark["v"] = len(seen_cmds)
            log.write("EVENT %s\n" % line)
            for a in list(attached):
                reply(a, "<3>" + line)
    sock.close()
    try:
        os.unlink(path)
    except OSError:
        pass
    if pidfile:
        try:
            os.unlink(pidfile)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
