"""Readers of an RTSP stream for the benchmark: N clients over TCP
interleaved, each DESCRIBE, SETUP of the video track (and of the audio track
with --audio), PLAY, then reading everything that arrives. While they read,
the server process's CPU time and resident size are sampled from /proc
(the serving threads' CPU from each thread's schedstat, in nanoseconds).

    readers.py [--audio] [--stable-rss] URL N WARMUP_S MEASURE_S SERVER_PID [THREADS]
    readers.py [--audio] --hold URL

Prints one JSON line: readers, cpu_percent (of one core, over MEASURE_S),
rss_kb (at the end), kbit_s (mean per reader), key_ms (PLAY to the first
key-frame packet at each client: median and max), idr_ms (PLAY to the last
packet of that first key frame, the one with the marker bit: the picture is
complete and can be shown), failed (clients that could not start), and
serve_percent: the CPU of the server's threads that serve the clients,
without its encoder. THREADS names them by a regular expression over the
thread names, "!" in front for all other threads. N may be 0: only the
figures of the server as it is.

With --stable-rss the readers play on after the warm-up until the server's
resident size has stopped growing, before the measuring starts.

With --hold one reader plays until it is killed (the benchmark's holding
reader, which keeps the servers' pipelines up between points).

    readers.py [--audio] --steps URL "N1 N2 ..." SERVER_PID

adds readers in steps up to N1, N2, ... in all, the readers of the earlier
steps playing on, and after each step waits until the server's resident
size has settled (less than 64 KiB more in 10 s, after at least 20 s, 120 s
at most): the one-off growth of a server's first minute with readers is not
what a reader costs to hold. Prints one JSON line per step (the step 0 first,
before any reader): readers, alive, rss_kb, settle_s, settled.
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
            # Time on the CPU in nanoseconds: the stat file's user and system
            # times count whole clock ticks (10 ms), about a tenth of what a
            # reader adds to a serving thread in a measuring window.
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass   # a thread that ended meanwhile
    return total / 1e9


def proc_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def h264_nal_types(data):
    """NAL unit types an RTP payload starts (single NAL, FU-A start, STAP-A)."""
    if len(data) < 13:
        return []
    t = data[12] & 0x1F
    if t == 28:
        return [data[13] & 0x1F] if len(data) > 13 and data[13] & 0x80 else []
    if t == 24:
        types, pos = [], 13
        while pos + 2 < len(data):
            n = int.from_bytes(data[pos:pos + 2], "big")
            if pos + 2 < len(data):
                types.append(data[pos + 2] & 0x1F)
            pos += 2 + n
        return types
    return [t]


class Reader:
    def __init__(self, url, audio):
        u = urlparse(url)
        # Credentials in the URL go out as Basic on every request; the
        # request lines carry the URL without them.
        self.auth = ""
        if u.username:
            cred = base64.b64encode(f"{unquote(u.username)}:{unquote(u.password or '')}".encode()).decode()
            self.auth = f"Authorization: Basic {cred}\r\n"
            url = u._replace(netloc=u.hostname + (f":{u.port}" if u.port else "")).geturl()
        self.url = url
        self.audio = audio
        self.sock = socket.create_connection((u.hostname, u.port or 554), timeout=10)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.cseq = 0
        self.buf = b""
        self.bytes = 0
        self.play_at = 0.0
        self.key_at = None
        self.idr_at = None

    def call(self, method, url, others, extra=""):
        """One request; while its answer is awaited, the readers already
        playing (`others`) are read too, so their times stay true."""
        self.cseq += 1
        if method == "PLAY":
            self.play_at = time.monotonic()
        self.sock.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{self.auth}{extra}\r\n".encode())
        deadline = time.monotonic() + 10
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
            if time.monotonic() > deadline:
                raise TimeoutError(method)
            socks = {r.sock: r for r in others}
            socks[self.sock] = self
            ready, _, _ = select.select(list(socks), [], [], 0.5)
            for s in ready:
                if s is self.sock:
                    d = self.sock.recv(65536)
                    if not d:
                        raise ConnectionError("closed")
                    self.buf += d
                else:
                    try:
                        socks[s].pump()
                    except (ConnectionError, OSError):
                        pass

    def start(self, others=()):
        head, body = self.call("DESCRIBE", self.url, others, "Accept: application/sdp\r\n")
        if " 200 " not in head.split("\r\n")[0]:
            raise RuntimeError(head.split("\r\n")[0])
        base = re.search(r"(?im)^content-base:\s*(\S+)", head)
        base = base.group(1) if base else self.url.rstrip("/") + "/"
        session = None
        tracks = [("video", 0)] + ([("audio", 2)] if self.audio else [])
        for medium, chan in tracks:
            m = re.search(rf"m={medium}.*?a=control:(\S+)", body, re.S)
            if not m:
                raise RuntimeError(f"no {medium} track")
            control = m.group(1)
            track = control if control.startswith("rtsp://") else base.rstrip("/") + "/" + control
            extra = f"Transport: RTP/AVP/TCP;unicast;interleaved={chan}-{chan + 1}\r\n"
            if session:
                extra += f"Session: {session}\r\n"
            head, _ = self.call("SETUP", track, others, extra)
            if " 200 " not in head.split("\r\n")[0]:
                raise RuntimeError(head.split("\r\n")[0])
            session = re.search(r"(?im)^session:\s*([^;\r\n]+)", head).group(1)
        head, _ = self.call("PLAY", base, others, f"Session: {session}\r\nRange: npt=0.000-\r\n")
        if " 200 " not in head.split("\r\n")[0]:
            raise RuntimeError(head.split("\r\n")[0])
        self.sock.setblocking(False)

    def frame(self, channel, data):
        self.bytes += len(data) + 4
        if channel != 0 or len(data) < 13:
            return
        now = time.monotonic()
        if self.key_at is None and any(t in (5, 7) for t in h264_nal_types(data)):
            self.key_at = now
        if self.key_at is not None and self.idr_at is None and data[1] & 0x80:
            self.idr_at = now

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


def ms(values):
    v = sorted(values)
    return (round(v[len(v) // 2], 1), round(v[-1], 1)) if v else (None, None)


def hold(url, audio):
    r = Reader(url, audio)
    r.start()
    print("holding", flush=True)
    while True:
        select.select([r.sock], [], [], 1.0)
        r.pump()


def pump_for(socks, seconds):
    """Reads every reader in `socks` (socket -> Reader) for `seconds`;
    readers whose connection ended are dropped from it."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not socks:
            time.sleep(min(0.2, max(0.0, end - time.monotonic())))
            continue
        ready, _, _ = select.select(list(socks), [], [], 0.2)
        for s in ready:
            try:
                socks[s].pump()
            except (ConnectionError, OSError):
                del socks[s]


def steps(url, audio, counts, pid):
    readers, socks = [], {}

    def settle():
        t0 = time.monotonic()
        pump_for(socks, 10)
        prev = proc_rss_kb(pid)
        settled = False
        while time.monotonic() - t0 < 120:
            pump_for(socks, 10)
            now = proc_rss_kb(pid)
            if now - prev < 64 and time.monotonic() - t0 >= 20:
                settled = True
                break
            prev = now
        return round(time.monotonic() - t0, 1), settled

    print(json.dumps({"readers": 0, "alive": 0, "rss_kb": proc_rss_kb(pid), "settle_s": 0, "settled": True}),
          flush=True)
    for n in counts:
        while len(readers) < n:
            try:
                r = Reader(url, audio)
                r.start(readers)
                readers.append(r)
                socks[r.sock] = r
            except Exception as e:
                print(f"reader failed: {e}", file=sys.stderr)
                break
        secs, settled = settle()
        print(json.dumps({"readers": len(readers), "alive": len(socks), "rss_kb": proc_rss_kb(pid),
                          "settle_s": secs, "settled": settled}), flush=True)
    for r in readers:
        r.sock.close()


def main():
    args = sys.argv[1:]
    audio = "--audio" in args
    stable = "--stable-rss" in args
    args = [a for a in args if a not in ("--audio", "--stable-rss")]
    if args and args[0] == "--hold":
        hold(args[1], audio)
        return
    if args and args[0] == "--steps":
        steps(args[1], audio, [int(x) for x in args[2].split()], int(args[3]))
        return
    url, n, warmup, measure, pid = args[0], int(args[1]), float(args[2]), float(args[3]), int(args[4])
    threads = args[5] if len(args) > 5 else ""
    readers, failed, in_a_row = [], 0, 0
    for i in range(n):
        try:
            r = Reader(url, audio)
            r.start(readers)
            readers.append(r)
            in_a_row = 0
        except Exception as e:  # a refused or broken client counts as failed
            print(f"reader failed: {e}", file=sys.stderr)
            failed += 1
            in_a_row += 1
            if in_a_row >= 5:
                # A server that no longer takes readers: the rest count as
                # failed, without ten seconds' wait for each.
                failed += n - i - 1
                print(f"{n - i - 1} more readers not tried", file=sys.stderr)
                break
    socks = {r.sock: r for r in readers}

    def run_for(seconds):
        pump_for(socks, seconds)

    run_for(warmup)
    # The readers keep playing until the server's resident size has settled
    # (less than 64 KiB more in 5 s, 60 s at most): one-off growth as their
    # buffers are first touched is not what a reader costs to hold.
    if n > 0 and stable:
        prev = proc_rss_kb(pid)
        for _ in range(12):
            run_for(5)
            now = proc_rss_kb(pid)
            if now - prev < 64:
                break
            prev = now
    cpu0, serve0, t0 = proc_cpu_s(pid), threads_cpu_s(pid, threads), time.monotonic()
    bytes0 = sum(r.bytes for r in readers)
    run_for(measure)
    cpu1, serve1, t1 = proc_cpu_s(pid), threads_cpu_s(pid, threads), time.monotonic()
    bytes1 = sum(r.bytes for r in readers)
    key = ms([(r.key_at - r.play_at) * 1000 for r in readers if r.key_at is not None])
    idr = ms([(r.idr_at - r.play_at) * 1000 for r in readers if r.idr_at is not None])
    out = {
        "readers": len(readers),
        "alive": len(socks),
        "failed": failed,
        "cpu_percent": round(100 * (cpu1 - cpu0) / (t1 - t0), 3),
        "serve_percent": round(100 * (serve1 - serve0) / (t1 - t0), 3),
        "seconds": round(t1 - t0, 2),
        "rss_kb": proc_rss_kb(pid),
        "kbit_s": round(8 * (bytes1 - bytes0) / (t1 - t0) / 1000 / max(1, len(readers)), 1),
        "key_ms_median": key[0],
        "key_ms_max": key[1],
        "idr_ms_median": idr[0],
        "idr_ms_max": idr[1],
        "no_idr": sum(1 for r in readers if r.idr_at is None),
    }
    print(json.dumps(out))
    for r in readers:
        r.sock.close()


if __name__ == "__main__":
    main()
