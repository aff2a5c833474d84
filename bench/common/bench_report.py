"""The table of a streaming benchmark from its points, one JSON line each
with: server, mode, rep, n (clients above the holding one), seconds, the CPU
figure named per server (--cpu SERVER=FIELD, percent of one core), rss_kb,
kbit_s and the join times (idr_ms_median/idr_ms_max, key_ms_median/max).

    bench_report.py POINTS_FILE --cpu camera=serve_percent --cpu gst=cpu_percent
                    [--clients readers] [--target-cpu-ratio 0.5] [--target-rss-kib 12]
                    [--target-idr-ms 150] [--against gst] [--ratio A/B ...]

Per server, mode and client count, over the repetitions:
- CPU per client: (figure with n clients - figure with none, same repetition)
  / n, the mean over repetitions and each repetition's value;
- whether that is below the noise: the added CPU (mean) is no larger than
  the noise, the largest of the spread of the baseline between repetitions,
  the spread of the point itself between repetitions and two clock ticks over
  the measuring time;
- RSS per client from the first repetition (memory freed by the clients of
  a point stays with the process, so later rounds show little);
- join times: median of the medians and the largest maximum.
Then, per mode and count, the ratios of the first server to the one named
with --against, and the figures checked against the targets; each --ratio
A/B adds the ratios of server A to server B.
"""
import argparse
import json
import os
import statistics
import sys

CLK = os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("points")
    ap.add_argument("--cpu", action="append", default=[])
    ap.add_argument("--clients", default="readers")
    ap.add_argument("--against", default="")
    ap.add_argument("--target-cpu-ratio", type=float, default=None)
    ap.add_argument("--target-rss-kib", type=float, default=None)
    ap.add_argument("--target-idr-ms", type=float, default=None)
    ap.add_argument("--ratio", action="append", default=[])
    a = ap.parse_args()
    cpu_field = dict(x.split("=", 1) for x in a.cpu)
    pts = [json.loads(line) for line in open(a.points) if line.strip().startswith("{")]
    servers = list(dict.fromkeys(p["server"] for p in pts))
    sw = max([7] + [len(s) for s in servers])   # width of the server column
    modes = list(dict.fromkeys(p["mode"] for p in pts))
    counts = sorted({p["n"] for p in pts if p["n"] > 0})
    reps = sorted({p["rep"] for p in pts})

    def get(server, mode, rep, n):
        for p in pts:
            if (p["server"], p["mode"], p["rep"], p["n"]) == (server, mode, rep, n):
                return p
        return None

    def cpu(p):
        return p[cpu_field.get(p["server"], "cpu_percent")]

    res = {}
    hdr = (f"{'mode':<6} {'server':<{sw}} {a.clients:>7} {'cpu% by rep':>17} {'cpu%/' + a.clients[:-1]:>12} "
           f"{'by rep':>15} {'noise%':>7} {'':>11} {'KiB/' + a.clients[:-1]:>11} {'kbit/s':>7} "
           f"{'key ms':>11} {'idr ms':>11}")
    print(hdr)
    for mode in modes:
        for server in servers:
            base = [get(server, mode, r, 0) for r in reps]
            base = [b for b in base if b]
            if not base:
                continue
            bcpu = [cpu(b) for b in base]
            secs = min(b.get("seconds", 20) for b in base)
            tick = 2 * 100.0 / CLK / secs
            base_spread = max(bcpu) - min(bcpu)
            print(f"{mode:<6} {server:<{sw}} {0:>7} {'/'.join(f'{v:.2f}' for v in bcpu):>17} {'-':>12} {'':>15} "
                  f"{max(base_spread, tick):>7.3f} {'':>11} {'-':>11} {'-':>7} {'-':>11} {'-':>11}")
            for n in counts:
                rows = [(get(server, mode, r, n), get(server, mode, r, 0)) for r in reps]
                rows = [(p, b) for p, b in rows if p and b]
                if not rows:
                    continue
                vals = [cpu(p) for p, _ in rows]
                per = [(cpu(p) - cpu(b)) / n for p, b in rows]
                added = statistics.mean(cpu(p) - cpu(b) for p, b in rows)
                noise = max(base_spread, max(vals) - min(vals), tick)
                below = abs(added) <= noise
                p1, b1 = rows[0]
                rss = (p1["rss_kb"] - b1["rss_kb"]) / n
                key_med = statistics.median(p["key_ms_median"] for p, _ in rows if p.get("key_ms_median") is not None) \
                    if any(p.get("key_ms_median") is not None for p, _ in rows) else None
                key_max = max((p["key_ms_max"] for p, _ in rows if p.get("key_ms_max") is not None), default=None)
                idr_med = statistics.median(p["idr_ms_median"] for p, _ in rows if p.get("idr_ms_median") is not None) \
                    if any(p.get("idr_ms_median") is not None for p, _ in rows) else None
                idr_max = max((p["idr_ms_max"] for p, _ in rows if p.get("idr_ms_max") is not None), default=None)
                kbit = statistics.mean(p.get("kbit_s", 0) for p, _ in rows)
                alive = min(p.get("alive", n) for p, _ in rows)
                res[(mode, server, n)] = dict(per=statistics.mean(per), below=below, rss=rss, idr_max=idr_max,
                                              alive=alive)
                fmt = lambda x: "-" if x is None else f"{x:.0f}"  # noqa: E731
                print(f"{mode:<6} {server:<{sw}} {n:>7} {'/'.join(f'{v:.2f}' for v in vals):>17} "
                      f"{statistics.mean(per):>12.4f} {'/'.join(f'{v:.4f}' for v in per):>15} {noise:>7.3f} "
                      f"{'below noise' if below else '':>11} {rss:>11.1f} {kbit:>7.0f} "
                      f"{fmt(key_med) + '/' + fmt(key_max):>11} {fmt(idr_med) + '/' + fmt(idr_max):>11}"
                      + ("" if alive == n else f"  ({alive} of {n} alive)"))
    if not a.against or len(servers) < 2:
        check_targets(a, res, modes, counts, servers[0], None)
        return
    first = servers[0]
    print_ratios(a, res, modes, counts, first, a.against)
    for r in a.ratio:
        x, y = r.split("/", 1)
        if x in servers and y in servers:
            print_ratios(a, res, modes, counts, x, y)
    check_targets(a, res, modes, counts, first, a.against)


def print_ratios(a, res, modes, counts, first, against):
    print()
    print(f"ratios {first}/{against} per {a.clients[:-1]}:")
    for mode in modes:
        for n in counts:
            c, g = res.get((mode, first, n)), res.get((mode, against, n))
            if not c or not g:
                continue
            cr = f"{c['per'] / g['per']:.2f}" if g["per"] > 0 else "-"
            rr = f"{c['rss'] / g['rss']:.3f}" if g["rss"] > 0 else "-"
            note = []
            if c["below"]:
                note.append(f"{first} below noise")
            if g["below"]:
                note.append(f"{against} below noise")
            print(f"  {mode:<6} {n:>3}: cpu {cr:>6}  rss {rr:>6}  {', '.join(note)}")


def check_targets(a, res, modes, counts, first, against):
    lines = []
    top = max(counts) if counts else 0
    for mode in modes:
        c = res.get((mode, first, top))
        g = res.get((mode, against, top)) if against else None
        if c and g and a.target_cpu_ratio is not None:
            ok = g["per"] > 0 and c["per"] <= a.target_cpu_ratio * g["per"]
            lines.append(f"  {mode} {top}: cpu per {a.clients[:-1]} {c['per']:.4f} % vs {against} {g['per']:.4f} % "
                         f"(at most {a.target_cpu_ratio:g} x): {'yes' if ok else 'NO'}")
        if c and a.target_rss_kib is not None:
            ok = c["rss"] <= a.target_rss_kib
            lines.append(f"  {mode} {top}: RSS per {a.clients[:-1]} {c['rss']:.1f} KiB (at most "
                         f"{a.target_rss_kib:g}): {'yes' if ok else 'NO'}")
    if a.target_idr_ms is not None:
        worst = [(k, v["idr_max"]) for k, v in res.items() if k[1] == first and v["idr_max"] is not None]
        if worst:
            k, v = max(worst, key=lambda kv: kv[1])
            lines.append(f"  complete first key frame at every point of {first}: at most {v:.0f} ms "
                         f"(under {a.target_idr_ms:g}): {'yes' if v < a.target_idr_ms else 'NO'}")
    if lines:
        print("targets:")
        print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
