#!/usr/bin/python3
"""The telemetry module of the real camera against a local data service:
the service notice, items and statistics come over the bus (orva-msg), the
service is tel_stand_in.py (which checks every signature itself) in a
second namespace, the cloud link's set-up of tests/e2e/cloud. One case per
run:

    tel_test.py CASE        (ORVA_BUILD_DIR and ORVA_SOURCE_DIR set)
"""
import json
import os
import re
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cloud"))
sys.dont_write_bytecode = True
import cloud_test  # noqa: E402

TEL_HOST = "tel.orva-cloud.invalid"
cloud_test.NAMES.append(TEL_HOST)
check = cloud_test.check
PY = "/usr/bin/python3"
API = "/api/v2/data/device/"
SECRET = "sec-e2e-123"

KEY = {"error_code": 0, "result": {"expiresIn": 3600, "accessKey": "AK-e2e", "accessSecret": SECRET}}
STRATEGY = {"error_code": 0, "result": {"strategyId": "st-1", "validTime": 3600,
                                        "strategyContent": "collect_interval=60,post_interval=180\n"}}
OK = {"error_code": 0}

STATIC_KEYS = ["res", "sp_vol", "mi_vol", "sa_typ", "ca_son", "ca_sch", "mo_on", "mo_sen", "pe_on", "bc_on",
               "pz_on", "rn_on"]
DYNAMIC = [("cpu_um", float), ("cpu_ua", float), ("cpu_uc", float), ("de_fm", int), ("de_od", int),
           ("de_ol", int), ("cn_typ", int), ("cl_rc", int), ("cl_cc", int), ("on_dc", int), ("on_dt", int),
           ("wi_rs", int), ("wi_chn", int), ("wi_bs", int), ("wi_rc", int), ("ss_cnt", int), ("ss_dur", float),
           ("sf_cnt", int), ("sf_dur", float), ("sa_on", int), ("sa_cnt", int), ("la_on", int), ("la_cnt", int)]
for i, k in enumerate(["re", "p2", "lo", "rp", "pp", "lp", "rt"]):
    DYNAMIC += [(k + "_cnt", int), (k + "_dur", float)]
DYNAMIC += [("mo_cnt", int), ("az_cnt", int), ("sd_rec", int), ("sd_typ", str), ("sd_cp", str), ("cl_sto", int),
            ("cl_cnt", int), ("cl_fcnt", int), ("cl_dur", float)]


def notify_token(service, url):
    b = bytearray(1044)
    struct.pack_into("<I", b, 0, 1)
    b[4:4 + len(service)] = service.encode()
    struct.pack_into("<II", b, 264, int(time.time()), 86400)
    b[272:272 + 5] = b"token"
    b[529:529 + len(url)] = url.encode()
    return bytes(b).hex()


class TelEnv(cloud_test.Env):
    def start_tel(self):
        self.telp = cloud_test.spawn(cloud_test.in_ns(cloud_test.NS_CLOUD, [
            PY, os.path.join(HERE, "tel_stand_in.py"), self.p("server.crt"), self.p("server.key"),
            cloud_test.CLOUD_IP, "443", self.web]), stdout=subprocess.PIPE, stderr=open(self.p("tel.log"), "w"))
        check(self.telp.stdout.readline().strip() == b"listening", "stand-in did not start")

    def reqs(self, name=None):
        out = []
        try:
            with open(os.path.join(self.web, "requests.jsonl")) as f:
                for l in f:
                    r = json.loads(l)
                    if name is None or r["path"] == API + name:
                        out.append(r)
        except FileNotFoundError:
            pass
        return out

    def wait_req(self, name, count=1, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r = self.reqs(name)
            if len(r) >= count:
                return r[count - 1]
            time.sleep(0.1)
        raise AssertionError("no %s request #%d within %ss" % (name, count, timeout))


def consent_on(env):
    p = os.path.join(env.root, "etc/default/telemetry/telemetry.json")
    with open(p) as f:
        d = json.load(f)
    d["basic"]["enabled"] = "on"
    with open(p, "w") as f:
        json.dump(d, f, indent=4)


def no_motion_alarms(env):
    """The simulated scene moves, and the motion alarm would count alarms of
    its own into "mo_cnt": motion detection is off here."""
    p = os.path.join(env.root, "etc/default/motion_detection/motion_detection.json")
    with open(p) as f:
        d = json.load(f)
    d["motion_det"]["enabled"] = "off"
    with open(p, "w") as f:
        json.dump(d, f, indent=4)


def start(env, answers):
    env.answers(answers)
    consent_on(env)
    no_motion_alarms(env)
    env.start_tel()
    env.start_camera()
    env.send("0x5009", notify_token("basic.big-data.tracking", "https://%s/api/v2" % TEL_HOST))
    k = env.wait_req("getAccessKey")
    check(k["target"] == "https://%s%sgetAccessKey" % (TEL_HOST, API), "request line %r" % k["target"])
    check(k["sig"] == "none", "the key request carries a signature: %s" % k["sig"])
    body = json.loads(k["body"])
    check(list(body) == ["deviceId", "mac", "hwId"], "key body %r" % body)
    s = env.wait_req("strategy/getDataCollectStrategy")
    check(s["sig"] == "ok", "strategy signature: %s" % s["sig"])
    return body


def collect(env):
    env.cli("telemetry", "collect_now")
    time.sleep(1.6)     # the record is taken 1 s later


def item(iid, op, value):
    return (struct.pack("<II", iid, op) + value.ljust(24, b"\0")).hex()


def case_upload(env):
    start(env, {API + "getAccessKey": [{"body": KEY}], API + "strategy/getDataCollectStrategy": [{"body": STRATEGY}],
                API + "uploadBasicData": [{"body": OK}]})
    a = env.request({"method": "get", "telemetry": {"name": ["cloud", "strategy"]}})
    check(a["telemetry"]["cloud"]["cloudUrl"] == TEL_HOST, "cloud %r" % a)
    check(a["telemetry"]["strategy"]["strategyID"] == "st-1", "strategy %r" % a)
    # Item 37 "mo_cnt", add 1, twice.
    env.send("0x5027", item(37, 1, struct.pack("<I", 1)))
    env.send("0x5027", item(37, 1, struct.pack("<I", 1)))
    time.sleep(0.3)
    collect(env)
    env.cli("telemetry", "post_now")
    up = env.wait_req("uploadBasicData", timeout=15)
    check(up["sig"] == "ok", "upload signature: %s" % up["sig"])
    b = json.loads(up["body"])
    check(b["sr"] == "device" and b["srp"]["dcg"] == "camera" and "ex" not in b, "upload %r" % {k: b[k] for k in b if k != "el"})
    check(len(b["el"]) == 1, "records %d" % len(b["el"]))
    e = b["el"][0]
    check(isinstance(e["me_on"], int) and abs(e["me_on"] / 1000 - time.time()) < 60, "me_on %r" % e.get("me_on"))
    for k in STATIC_KEYS:
        check(isinstance(e.get(k), str), "static %s = %r" % (k, e.get(k)))
    for k, t in DYNAMIC:
        check(isinstance(e.get(k), t) and not isinstance(e.get(k), bool), "dynamic %s = %r" % (k, e.get(k)))
    check(len(e) == 1 + len(STATIC_KEYS) + len(DYNAMIC), "keys %d" % len(e))
    check(e["mo_cnt"] == 2, "mo_cnt %r" % e["mo_cnt"])
    check(e["de_fm"] > 0 and e["de_ol"] > 0, "sampler %r %r" % (e["de_fm"], e["de_ol"]))
    check(e["res"] == "1920*1080" or e["res"], "res %r" % e["res"])
    # Statistics: one common and one video record become "tc_" entries.
    common = struct.pack("<7I4xQQ", 1, 2, 30, 120, 200, 0, 0, int(time.time() * 1000), 0)
    video = struct.pack("<8IQQQQQ", 11, 0, 0, 0, 30, 4096, 1, 7, int(time.time() * 1000), 1, 2, 3, 77)
    env.send("0x6012", common.hex())
    env.send("0x6013", video.hex())
    time.sleep(0.3)
    env.cli("telemetry", "post_vorncare")
    st = env.wait_req("uploadBasicData", 2, timeout=15)
    check(st["sig"] == "ok", "statistics signature: %s" % st["sig"])
    sb = json.loads(st["body"])
    check(sb["vs"] == 2 and set(sb["ex"]) == {"ac_id", "nt", "mm"}, "statistics head %r" % sb.get("ex"))
    eids = [x["eid"] for x in sb["el"]]
    check(eids == ["tc_3", "tc_7"], "eids %r" % eids)
    check(sb["el"][1]["ep"]["vi"]["ds"] == 4096 and sb["el"][0]["ep"]["hsc"] == 200, "entries %r" % sb["el"])
    log = open(env.p("camera.log")).read()
    check(SECRET not in log and "Signature=" not in log, "the secret or a signature reached the log")
    a = env.request({"method": "get", "telemetry": {"name": ["key"]}})
    check(a["telemetry"]["key"]["accessKey"] == "AK-e2e", "key %r" % a)
    print("key, strategy, record (%d keys, mo_cnt %d) and statistics %s uploaded, all signed"
          % (len(e), e["mo_cnt"], eids))


def case_failures(env):
    start(env, {API + "getAccessKey": [{"body": KEY}],
                API + "strategy/getDataCollectStrategy": [{"body": STRATEGY}],
                API + "uploadBasicData": [{"status": 404, "body": {}}, {"body": OK, "hold": 4},
                                          {"body": {"error_code": -10304}}, {"body": OK}]})
    collect(env)
    env.cli("telemetry", "post_now")
    first = env.wait_req("uploadBasicData", timeout=15)
    # The 404 is retried 2 to 32 s later.
    retry = env.wait_req("uploadBasicData", 2, timeout=40)
    gap = retry["t"] - first["t"]
    check(1.5 <= gap <= 33.5, "retry after %.1f s" % gap)
    sent = json.loads(retry["body"])["el"]
    check(len(sent) == 1, "retried upload holds %d records" % len(sent))
    # The stand-in holds that answer back 4 s; a record collected meanwhile
    # stays for the next upload.
    collect(env)
    time.sleep(3.5)
    env.cli("telemetry", "post_now")
    third = env.wait_req("uploadBasicData", 3, timeout=15)
    el = json.loads(third["body"])["el"]
    check(len(el) == 1 and el[0]["me_on"] != sent[0]["me_on"],
          "after the held-back upload: %r" % [x["me_on"] for x in el])
    # -10304: a new key request, and the failed upload is not retried.
    env.wait_req("getAccessKey", 2, timeout=15)
    time.sleep(3)
    check(len(env.reqs("uploadBasicData")) == 3, "an upload after -10304 was retried")
    print("404 retried after %.1f s; the record collected during a held-back upload went with the next one; "
          "-10304 asked for a key and was not retried" % gap)


def threads(env, name):
    m = env.out.wait(r"orva-monitor: started \S+ as (\d+)", 5)
    pid = re.search(r"as (\d+)", m[2]).group(1)
    out = subprocess.run(["ps", "-T", "-o", "comm=", "-p", pid], capture_output=True, text=True).stdout
    return sum(1 for l in out.splitlines() if l.strip() == name)


def consent_answer(is_open):
    return [{"error_code": 0, "result": {"serviceStatusInfo": [
        {"serviceName": "other", "isOpen": not is_open},
        {"serviceName": "userExperienceImprove", "isOpen": is_open}]}}]


def wait_basic(env, want, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        a = env.request({"method": "get", "telemetry": {"name": ["basic"]}})
        if a["telemetry"]["basic"]["enabled"] == want:
            return
        time.sleep(0.2)
    raise AssertionError("/telemetry/basic never %s" % want)


def wait_flash_quiet(env, quiet=2.0, timeout=30):
    """The configuration is saved by the idle worker some time after the
    change: wait until the flash images under the root have not been written
    for `quiet` seconds (a fixed pause was too short on a loaded machine)."""
    d = os.path.join(env.root, "dev/flash")
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        names = [os.path.join(d, f) for f in os.listdir(d) if f.endswith(".bin")]
        check(names, "no flash images in %s" % d)
        last = max(os.stat(n).st_mtime for n in names)
        if time.time() - last >= quiet:
            return
        time.sleep(0.1)
    raise AssertionError("the flash images never stopped changing")


def case_consent(env):
    import remote_test as rt
    rt.bound_root(env)
    no_motion_alarms(env)
    cloud = rt.Cloud(env)
    cloud.table({"/common/v3/getServiceStatusInfo": consent_answer(True)})
    rt.bring_up(env, cloud)
    cloud.wait_call("/common/v3/getServiceStatusInfo", 30)
    wait_basic(env, "on")
    check(threads(env, "sysinfo_manager") == 1, "sysinfo_manager threads: %d" % threads(env, "sysinfo_manager"))
    env.out.wait(r"telemetry isOpen:1", 5)
    # Withdrawn: the next start asks again and switches collection off.
    wait_flash_quiet(env)   # the saved configuration reaches the flash
    cloud.table({"/common/v3/getServiceStatusInfo": consent_answer(False)})
    k = len(cloud.seen())
    env.cam.terminate()
    env.cam.wait(20)
    env.start_camera()
    a = env.request({"method": "get", "telemetry": {"name": ["basic"]}})
    check(a["telemetry"]["basic"]["enabled"] == "on", "consent not kept across the restart: %r" % a)
    cloud.wait_call("/common/v3/getServiceStatusInfo", 30, k)
    wait_basic(env, "off")
    k = env.out.mark()
    env.cli("telemetry", "collect_now")
    env.cli("telemetry", "post_now")
    # Refused: the command answers -1.
    r = subprocess.run([os.path.join(cloud_test.TOOLS, "orva-cli"), "call", "telemetry", "get_key"],
                       capture_output=True, text=True, env=env.env)
    check(r.returncode != 0, "get_key without consent: %r" % r.stdout)
    env.out.wait(r"\[telemetry\]post disabled, request type: 0 failed", 5, k)
    time.sleep(2.5)
    check(not env.out.all(r"\[telemetry\]post req \d|\[telemetry\]Prequest new", k),
          "a request was started without consent")
    print("consent on after binding (one sysinfo_manager thread); withdrawn after a restart: basic off, "
          "nothing sent")


CASES = {n[5:]: f for n, f in globals().items() if n.startswith("case_")}

if __name__ == "__main__":
    env = TelEnv()
    try:
        CASES[sys.argv[1]](env)
        print("PASS")
    except Exception:
        for name in ("camera.log", "tel.log"):
            try:
                with open(env.p(name)) as f:
                    print("--- %s" % name, "".join(f.readlines()[-80:]), sep="\n", file=sys.stderr)
            except FileNotFoundError:
                pass
        raise
    finally:
        env.close()
