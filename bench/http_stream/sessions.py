#!/usr/bin/python3
"""N encrypted main-stream preview sessions against the camera's HTTP
streaming server; measures the camera process's CPU and RSS while they run.

    sessions.py PORT PID N WARMUP MEASURE
    sessions.py --hold PORT

Prints one JSON line: sessions, alive, cpu_percent (of one core, the whole
process), tx_cpu_percent (the transmit thread "rtsp" alone), rss_kb (at the
end of the window), kbit_s received per session, parts, seconds, key_ms
(from the preview request to the first part that carries the key frame:
median and max) and idr_ms (to the last part of that key frame, the picture
complete; a key frame larger than a part comes in several parts with one
sequence number). N may be 0: only the figures of the camera as it is.

With --hold one session plays until it is killed (the benchmark's holding
session, which keeps the encoders and buffers busy between points).
"""

import json
import os
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e/http_stream"))
import hs_client as hc  # noqa: E402

CRED = "5C0FFEE1D2E3F40516273849AB5CDE6F708192A3B4C5D6E7F8091A2B3C4D5E6F"


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid, name):
    """CPU ticks of the process's threads called `name`."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() != name:
                    continue
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def has_idr(ts):
    """The TS bytes hold the start of an H.264 IDR or SPS NAL unit."""
    i = ts.find(b"\x00\x00\x01")
    while i >= 0 and i + 3 < len(ts):
        if ts[i + 3] & 0x1F in (5, 7):
            return True
        i = ts.find(b"\x00\x00\x01", i + 3)
    return False


def reader(port, st, stop):
    try:
        s = hc.Session("127.0.0.1", port, timeout=15)
        if s.login("admin", CRED) != 200:
            raise hc.ProtocolError("login")
        st["asked"] = time.monotonic()
        s.request("get", {"preview": {"channels": [0], "resolutions": ["HD"], "audio": ["default"]}})
        r = s.read_json(10, want=lambda m: m.get("type") == "response")
        if r["params"]["error_code"] != 0:
            raise hc.ProtocolError("refused %d" % r["params"]["error_code"])
        key_seq = None
        while not stop.is_set():
            p = s.read_part(10)
            if p.content_type != "video/mp2t":
                continue
            now = time.monotonic()
            seq = p.header("X-Data-Sequence")
            if key_seq is None:
                # The stream starts with a key frame; it is deciphered (which
                # shows the key is right) and looked at.
                ts = s.media_payload(p)
                if not ts or ts[0] != 0x47:
                    raise hc.ProtocolError("media does not decrypt")
                if has_idr(ts):
                    key_seq = seq
                    st["key"] = now
            if key_seq is not None and seq == key_seq:
                st["idr"] = now
            st["bytes"] += len(p.body)
            st["parts"] += 1
        s.close()
    except Exception as e:  # noqa: BLE001
        st["error"] = str(e)
        print("session: %s" % e, file=sys.stderr)


def ms(values):
    v = sorted(values)
    return (round(v[len(v) // 2], 1), round(v[-1], 1)) if v else (None, None)


def main():
    if sys.argv[1] == "--hold":
        st = {"bytes": 0, "parts": 0, "error": None}
        stop = threading.Event()
        t = threading.Thread(target=reader, args=(int(sys.argv[2]), st, stop), daemon=True)
        t.start()
        while st["parts"] == 0 and st["error"] is None:
            time.sleep(0.1)
        print("holding" if st["error"] is None else "failed", flush=True)
        t.join()
        return
    port, pid, n, warmup, measure = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]),
                                     float(sys.argv[5]))
    stop = threading.Event()
    stats = [{"bytes": 0, "parts": 0, "error": None} for _ in range(n)]
    threads = [threading.Thread(target=reader, args=(port, stats[i], stop), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
        time.sleep(0.05)
    time.sleep(warmup)
    for st in stats:
        st["bytes"] = st["parts"] = 0
    hz = os.sysconf("SC_CLK_TCK")
    c0, x0, t0 = cpu_ticks(pid), thread_ticks(pid, "rtsp"), time.monotonic()
    time.sleep(measure)
    c1, x1, t1 = cpu_ticks(pid), thread_ticks(pid, "rtsp"), time.monotonic()
    rss = rss_kb(pid)
    stop.set()
    for t in threads:
        t.join(12)
    alive = sum(1 for st in stats if st["error"] is None and st["parts"] > 0)
    secs = t1 - t0
    key = ms([(st["key"] - st["asked"]) * 1000 for st in stats if "key" in st])
    idr = ms([(st["idr"] - st["asked"]) * 1000 for st in stats if "idr" in st])
    print(json.dumps({
        "sessions": n, "alive": alive,
        "cpu_percent": round(100.0 * (c1 - c0) / hz / secs, 3),
        "tx_cpu_percent": round(100.0 * (x1 - x0) / hz / secs, 3),
        "seconds": round(secs, 2),
        "rss_kb": rss,
        "kbit_s": round(sum(st["bytes"] for st in stats) * 8 / 1000.0 / secs / max(1, n), 1),
        "parts": sum(st["parts"] for st in stats),
        "key_ms_median": key[0], "key_ms_max": key[1],
        "idr_ms_median": idr[0], "idr_ms_max": idr[1],
    }))


if __name__ == "__main__":
    main()
