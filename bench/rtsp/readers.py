"""Readers of an RTSP stream for the benchmark: N clients over TCP
interleaved, each DESCRIBE, SETUP of the video track, PLAY, then reading
everything that arrives. While they read, the server process's CPU time and
resident size are sampled from /proc.

    readers.py URL N WARMUP_S MEASURE_S SERVER_PID [THREADS]

Prints one JSON line: readers, cpu_percent (of one core, over MEASURE_S),
rss_kb (at the end), kbit_s (mean per reader), key_ms (PLAY to the first
key-frame packet at each client: median and max), failed (clients that
could not start), and serve_percent: the CPU of the server's threads that
serve the clients, without its encoder. THREADS names them by a regular
expression over the thread names, "!" in front for all other threads.
"""
import base64
import json
import os
import re
import select
import socket
import sys
import time
from urllib.parse import unquote, urlparse

CLK = os.sysconf("SC_CLK_TCK")


def proc_cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def threads_cpu_s(pid, pattern):
    if not pattern:
        return 0.0
    exclude = pattern.startswith("!")
    rx = re.compile(pattern[1:] if exclude else pattern)
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            if bool(rx.search(name)) == exclude:
                continue
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass   # a thread that ended meanwhile
    return total / CLK


def proc_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Reader:
    def __init__(self, url):
        u = urlparse(url)
        # Credentials in the URL go out as Basic on every request; the
        # request lines carry the URL without them.
        self.auth = ""
        if u.username:
            cred = base64.b64encode(f"{unquote(u.username)}:{unquote(u.password or '')}".encode()).decode()
            self.auth = f"Authorization: Basic {cred}\r\n"
            url = u._replace(netloc=u.hostname + (f":{u.port}" if u.port else "")).geturl()
        self.url = url
        self.sock = socket.create_connection((u.hostname, u.port or 554), timeout=10)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.cseq = 0
        self.buf = b""
        self.bytes = 0
        self.play_at = 0.0
        self.key_at = None

    def call(self, method, url, extra=""):
        self.cseq += 1
        self.sock.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{self.auth}{extra}\r\n".encode())
        while True:
            head, sep, rest = self.buf.partition(b"\r\n\r\n")
            if sep and not self.buf.startswith(b"$"):
                m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                n = int(m.group(1)) if m else 0
                if len(rest) >= n:
                    self.buf = rest[n:]
                    return head.decode(errors="replace"), rest[:n].decode(errors="replace")
            elif self.buf.startswith(b"$") and len(self.buf) >= 4:
                n = int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) >= 4 + n:
                    self.frame(self.buf[1], self.buf[4:4 + n])
                    self.buf = self.buf[4 + n:]
                    continue
            d = self.sock.recv(65536)
            if not d:
                raise ConnectionError("closed")
            self.buf += d

    def start(self):
        head, body = self.call("DESCRIBE", self.url, "Accept: application/sdp\r\n")
        if " 200 " not in head.split("\r\n")[0]:
            raise RuntimeError(head.split("\r\n")[0])
        base = re.search(r"(?im)^content-base:\s*(\S+)", head)
        base = base.group(1) if base else self.url.rstrip("/") + "/"
        control = re.search(r"m=video.*?a=control:(\S+)", body, re.S).group(1)
        track = control if control.startswith("rtsp://") else base.rstrip("/") + "/" + control
        head, _ = self.call("SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        session = re.search(r"(?im)^session:\s*([^;\r\n]+)", head).group(1)
        self.play_at = time.monotonic()
        head, _ = self.call("PLAY", base, f"Session: {session}\r\nRange: npt=0.000-\r\n")
        if " 200 " not in head.split("\r\n")[0]:
            raise RuntimeError(head.split("\r\n")[0])
        self.sock.setblocking(False)

    def frame(self, channel, data):
        self.bytes += len(data) + 4
        if self.key_at is None and channel == 0 and len(data) > 13:
            t = data[12] & 0x1F
            if t == 28:
                t = data[13] & 0x1F
            if t in (5, 7):
                self.key_at = time.monotonic()

    def pump(self):
        try:
            d = self.sock.recv(262144)
        except BlockingIOError:
            return
        if not d:
            raise ConnectionError("closed")
        self.buf += d
        while len(self.buf) >= 4 and self.buf[0] == 0x24:
            n = int.from_bytes(self.buf[2:4], "big")
            if len(self.buf) < 4 + n:
                break
            self.frame(self.buf[1], self.buf[4:4 + n])
            self.buf = self.buf[4 + n:]
        if self.buf and self.buf[0] != 0x24:
            # An answer in the stream (none is asked for): drop it.
            head, sep, rest = self.buf.partition(b"\r\n\r\n")
            if sep:
                self.buf = rest


def main():
    url, n, warmup, measure, pid = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
    threads = sys.argv[6] if len(sys.argv) > 6 else ""
    readers, failed = [], 0
    for _ in range(n):
        try:
            r = Reader(url)
            r.start()
            readers.append(r)
        except Exception as e:  # a refused or broken client counts as failed
            print(f"reader failed: {e}", file=sys.stderr)
            failed += 1
    socks = {r.sock: r for r in readers}

    def run_for(seconds):
        end = time.monotonic() + seconds
        while socks and time.monotonic() < end:
            ready, _, _ = select.select(list(socks), [], [], 0.2)
            for s in ready:
                try:
                    socks[s].pump()
                except (ConnectionError, OSError):
                    del socks[s]

    run_for(warmup)
    cpu0, serve0, t0 = proc_cpu_s(pid), threads_cpu_s(pid, threads), time.monotonic()
    bytes0 = sum(r.bytes for r in readers)
    run_for(measure)
    cpu1, serve1, t1 = proc_cpu_s(pid), threads_cpu_s(pid, threads), time.monotonic()
    bytes1 = sum(r.bytes for r in readers)
    keys = sorted((r.key_at - r.play_at) * 1000 for r in readers if r.key_at is not None)
    out = {
        "readers": len(readers),
        "alive": len(socks),
        "failed": failed,
        "cpu_percent": round(100 * (cpu1 - cpu0) / (t1 - t0), 2),
        "serve_percent": round(100 * (serve1 - serve0) / (t1 - t0), 2),
        "rss_kb": proc_rss_kb(pid),
        "kbit_s": round(8 * (bytes1 - bytes0) / (t1 - t0) / 1000 / max(1, len(readers)), 1),
        "key_ms_median": round(keys[len(keys) // 2], 1) if keys else None,
        "key_ms_max": round(keys[-1], 1) if keys else None,
    }
    print(json.dumps(out))
    for r in readers:
        r.sock.close()


if __name__ == "__main__":
    main()
