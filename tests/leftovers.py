#!/usr/bin/python3
"""The test run's first and last steps: what a run leaves behind.

Usage: leftovers.py begin|end|list BUILD_DIR

Every test of the build carries ORVA_BUILD_DIR=BUILD_DIR in its environment,
and so does every process it starts. `begin` (the first test) empties the
run's record folder BUILD_DIR/Testing/orva-run and notes the marked processes
already running then (left by an earlier run, or started by hand): they are
not this run's. `end` (the last test) fails, naming each, when

  - a marked process is still running that is not part of a test still
    running (a descendant of this ctest) and was not noted by `begin`; it is
    ended after being named, so the next run does not meet it;
  - an end-to-end test's box (tests/e2e/box.sh) recorded a process the test
    left running when its command ended (the box ended it).

`list` prints every marked process but itself (pid and arguments), whatever
started it; it prints nothing when the build's tests left nothing running.

Processes are told apart by that marker and their start time, never by name,
so other build folders' runs on the same machine are not looked at.
"""
import os
import shutil
import signal
import sys
import time

GRACE_S = 5.0    # for processes of a test that has just ended to go away
END_S = 2.0      # from SIGTERM to SIGKILL for what is named


def proc_table():
    """pid -> (state, ppid, start time) of every process."""
    table = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rindex(b")") + 2:].split()
        table[int(d)] = (rest[0].decode(), int(rest[1]), int(rest[19]))
    return table


def marked(pid, marker):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return marker in f.read().split(b"\0")
    except OSError:
        return False


def args_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            a = f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "?"
    return a or "[%s]" % comm_of(pid)


def comm_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def outside_run(build):
    """(pid, start) of marked processes that are not this ctest's running
    tests (its descendants) nor this check's own ancestors."""
    marker = b"ORVA_BUILD_DIR=" + build.encode()
    table = proc_table()
    me, ctest = os.getpid(), os.getppid()
    ancestors = set()
    p = me
    while p in table and p not in ancestors:
        ancestors.add(p)
        p = table[p][1]
    found = []
    for pid, (state, _ppid, start) in table.items():
        if pid in ancestors or state in ("Z", "X"):
            continue
        p, seen = pid, set()
        while p in table and p not in seen and p != ctest:
            seen.add(p)
            p = table[p][1]
        if p == ctest:
            continue
        if marked(pid, marker):
            found.append((pid, start))
    return sorted(found)


def begin(build, run_dir):
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(os.path.join(run_dir, "left"))
    old = outside_run(build)
    with open(os.path.join(run_dir, "before"), "w") as f:
        for pid, start in old:
            f.write("%d %d\n" % (pid, start))
    for pid, _ in old:
        print("already running before this run (not checked): pid %d: %s" % (pid, args_of(pid)))
    print("test run of %s begins" % build)
    return 0


def end_processes(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + END_S
    while time.monotonic() < deadline:
        table = proc_table()
        if not any(p in table and table[p][0] not in ("Z", "X") for p in pids):
            return
        time.sleep(0.05)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def end(build, run_dir):
    before = set()
    try:
        with open(os.path.join(run_dir, "before")) as f:
            before = {tuple(int(x) for x in line.split()) for line in f if line.strip()}
    except OSError:
        pass
    deadline = time.monotonic() + GRACE_S
    while True:
        left = [p for p in outside_run(build) if p not in before]
        if not left or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    failed = False
    if left:
        failed = True
        table = proc_table()
        for pid, _ in left:
            ppid = table.get(pid, ("", 0, 0))[1]
            print("LEFT RUNNING: pid %d (parent %d): %s" % (pid, ppid, args_of(pid)))
        end_processes([pid for pid, _ in left])
        print("(ended now)")
    left_dir = os.path.join(run_dir, "left")
    names = sorted(os.listdir(left_dir)) if os.path.isdir(left_dir) else []
    for name in names:
        with open(os.path.join(left_dir, name)) as f:
            lines = [l.rstrip("\n") for l in f if l.strip()]
        for line in lines:
            failed = True
            print("LEFT BY %s when it ended: %s (its box ended it)" % (name, line))
    boxes = 0
    try:
        with open(os.path.join(run_dir, "boxes")) as f:
            boxes = sum(1 for line in f if line.strip())
    except OSError:
        pass
    if failed:
        print("FAIL: the test run left the above behind")
        return 1
    print("nothing left running by the tests of %s (%d end-to-end tests in boxes)" % (build, boxes))
    return 0


def list_marked(build):
    marker = b"ORVA_BUILD_DIR=" + build.encode()
    for pid, (state, _ppid, _start) in sorted(proc_table().items()):
        if pid != os.getpid() and state not in ("Z", "X") and marked(pid, marker):
            print("%d %s" % (pid, args_of(pid)))
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("begin", "end", "list"):
        print(__doc__.splitlines()[2], file=sys.stderr)
        return 64
    build = sys.argv[2]
    run_dir = os.path.join(build, "Testing", "orva-run")
    if sys.argv[1] == "list":
        return list_marked(build)
    return begin(build, run_dir) if sys.argv[1] == "begin" else end(build, run_dir)


if __name__ == "__main__":
    sys.exit(main())
