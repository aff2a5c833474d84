#!/usr/bin/python3
"""User requests and the cloud firmware download against the real camera:
the setting of remote_test.py (the responder answers the proxied calls),
a firmware server (fw_server.py, plain HTTP and HTTPS) in the cloud
namespace, and the camera's own upgrade module: the root is a device
running a base image signed with test keys (tools/mkfw.py), and the server
offers a newer image signed with the same keys, or bytes that are no image.

    upgrade_test.py CASE       (ORVA_BUILD_DIR and ORVA_SOURCE_DIR set)
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import cloud_test as ct  # noqa: E402
from cloud_test import check, in_ns, spawn, PY, NS_CLOUD, CLOUD_IP, TOOLS, SRC  # noqa: E402
from remote_test import Cloud, bound_root, edit_default  # noqa: E402

import sysv_ipc  # noqa: E402

FW_HTTP = "http://%s:8080" % CLOUD_IP
FW_HTTPS = "https://auth.prd.orva-cloud.invalid:8443"


MKFW = os.path.join(SRC, "tools", "mkfw.py")
HWID = "4F525641433130300000000000000001"
NEW_ID = "00000000000000000000000000C10D01"


def mkfw(env, *args):
    subprocess.run(["/usr/bin/python3", MKFW] + list(args), check=True)


def device_with_base_image(env):
    """Keys of the maker in the root, the partitions of a base image."""
    keys = env.p("keys")
    mkfw(env, "key", keys)
    cert = os.path.join(env.root, "www/cert/firmware")
    os.makedirs(cert, exist_ok=True)
    for f in ("firmware-pub-key.pem", "firmware-pub-key.rsa2048key"):
        with open(os.path.join(keys, f)) as src, open(os.path.join(cert, f), "w") as dst:
            dst.write(src.read())
    mkfw(env, "build", "--key2048", keys + "/fw2048.pem", "--hwid", HWID, "--fw-id", "0" * 28 + "BA5E",
         "--content-seed", "base", env.p("base.bin"))
    mkfw(env, "install", env.root, env.p("base.bin"), "--key2048", keys + "/fw2048.pem")


def start(env, bound=True):
    if bound:
        bound_root(env)
    device_with_base_image(env)
    edit_default(env, "motion_detection", lambda d: d["motion_det"].update(enabled="off"))
    cloud = Cloud(env)
    env.answers({"/v1/auth/device": [ct.good_answer()]})
    env.start_web()
    env.start_mosquitto()
    cloud.start()
    env.start_camera()
    env.cli("cloudiot", "set_dbg_level", '{"level":1}')
    ct.connected(env)
    return cloud, env.dev_id()


def start_fw_server(env, signed=False):
    if signed:
        mkfw(env, "build", "--key2048", env.p("keys") + "/fw2048.pem", "--hwid", HWID, "--fw-id", NEW_ID,
             "--kernel-size", "120000", "--romfs-size", "150000", env.p("fw.img"))
        img = open(env.p("fw.img"), "rb").read()
    else:
        img = os.urandom(300000)
        with open(env.p("fw.img"), "wb") as f:
            f.write(img)
    p = spawn(in_ns(NS_CLOUD, [PY, os.path.join(HERE, "fw_server.py"), env.p("server.crt"), env.p("server.key"),
                               CLOUD_IP, "8080", env.p("fw.img"), env.dir]),
              stdout=subprocess.PIPE, stderr=open(env.p("fw_server.log"), "w"))
    check(p.stdout.readline().strip() == b"listening", "firmware server did not start")
    return img


def request(env, req, rights=7):
    # The camera's trace lines printed during the call come first.
    out = env.cli("e2e", "request", json.dumps({"rights": rights, "request": req}))
    return json.loads(out.strip().splitlines()[-1])


def fw_requests(env):
    try:
        with open(env.p("fw_requests.jsonl")) as f:
            return [json.loads(l) for l in f if l.strip()]
    except FileNotFoundError:
        return []


def do(env, action, param="null", rights=7):
    return request(env, {"method": "do", "cloud_config": {action: param}}, rights)


def announce(env, cloud, url):
    cloud.table({"/common/v1/getIntlFwList": [{"result": {"fwList": [{
        "fwType": 1, "fwVer": "9.9.9", "fwReleaseDate": "2026-12-01", "fwUrl": url, "fwReleaseLog": "fixes",
        "fwReleaseLogUrl": "", "fwLocation": 0}]}}]})
    k = len(cloud.seen())
    a = do(env, "check_fw_version")
    check(a["error_code"] == 0, "check_fw_version %r" % a)
    cloud.wait_call("/common/v1/getIntlFwList", 10, k)
    end = time.monotonic() + 10
    while time.monotonic() < end:
        info = request(env, {"method": "get", "cloud_config": {"name": ["upgrade_info"]}})["cloud_config"]["upgrade_info"]
        if info.get("download_url") == url:
            return info
        time.sleep(0.1)
    raise AssertionError("upgrade_info not filled: %r" % info)


def client_info(env):
    return request(env, {"method": "get", "cloud_status": {"name": ["client_info"]}})["cloud_status"]["client_info"]


def wait_restart(env, since, timeout=20):
    env.out.wait(r"^EXIT \d+", timeout, since)
    env.out.wait(r"^STATE ORVA_START \d+", timeout, since)
    env.out.wait(r"^STATE ORVA_START_DONE", 30, since)


# ---------------------------------------------------------------- cases

def case_requests(env):
    cloud, dev = start(env)
    before = request(env, {"method": "get", "cloud_config": {"name": ["extra_bind"]}})["cloud_config"]["extra_bind"]
    long_name = "a" * 54 + "@example.com"   # 65 characters
    a = do(env, "bind", {"username": long_name, "password": "abc123"})
    after = request(env, {"method": "get", "cloud_config": {"name": ["extra_bind"]}})["cloud_config"]["extra_bind"]
    check(a["error_code"] == -51220 and after == before, "65-character name: %r, %r -> %r" % (a, before, after))
    print("do bind with a 65-character name -> %s; extra_bind unchanged %s" % (json.dumps(a), json.dumps(after)))
    a = do(env, "bind", {"username": "13900000000", "password": "abc123"}, rights=3)
    check(a["error_code"] != 0, "an admin ran bind: %r" % a)
    print("do bind as admin -> %s (root only)" % json.dumps(a))
    k = len(cloud.seen())
    a = do(env, "bind", {"username": "13900000000", "password": "abc123"})
    check(a["error_code"] == 0, "bind %r" % a)
    call = cloud.wait_call("/common/v3/bindDevice", 10, k)
    check(call["request"]["body"] == {"deviceId": dev, "cloudUserName": "13900000000", "cloudPassword": "abc123"},
          "bindDevice %r" % call)
    print("do bind 13900000000 while connected -> bindDevice envelope %s" % json.dumps(call["request"]["body"]))
    a = do(env, "fw_download")
    check(a["error_code"] == -40101 and a.get("wait_time") == 0, "fw_download without URL %r" % a)
    print("do fw_download with nothing announced -> %s" % json.dumps(a))
    out = env.cli("cloudiot", "set_svr_type", '{"server_type":"uat2"}')
    check("set_svr_type: 0" in out, "set_svr_type %r" % out)
    a = request(env, {"method": "get", "cloud_iot": {"name": ["cloud"]}})
    check(a["cloud_iot"]["cloud"]["server_type"] == "uat2", "server type %r" % a)
    print("console set_svr_type uat2 -> %s" % json.dumps(a["cloud_iot"]["cloud"]))


def download_ok(env, base, path, signed):
    cloud, dev = start(env)
    img = start_fw_server(env, signed)
    ready = env.listen(["0x5012"])
    result = env.listen(["147"])
    url = base + path
    info = announce(env, cloud, url)
    print("check_fw_version -> upgrade_info %s" % json.dumps({k: info[k] for k in ("version", "download_url")}))
    m0 = env.out.mark()
    a = do(env, "fw_download")
    check(a["error_code"] == 0 and "wait_time" in a, "fw_download %r" % a)
    _, _, line = ready.wait(r"^20498 112 ", 30)
    raw = bytes.fromhex(line.split()[2])
    typ, mid, length, key = (int.from_bytes(raw[i:i + 4], "little") for i in (0, 4, 8, 12))
    check(typ == 1 and length == len(img) and raw[16:] == bytes(96), "0x5012 %r" % raw[:16].hex())
    host = base.split("//")[1]
    req = fw_requests(env)[0]
    want = ("GET %s HTTP/1.1\r\nAccept: text/html, image/jpeg\r\nAccept-Language: zh-cn\r\nHost: %s\r\n"
            "Connection: Keep-Alive\r\n\r\n" % (path, host.split(":")[0]))
    check(req["head"] == want and req["tls"] == base.startswith("https"), "GET head %r" % req)
    if signed:
        # The check runs before the write job is queued, which waits half a
        # second: the verdict is there before the 147.
        ci = client_info(env)
        check(str(ci["fw_download_progress"]) == "100" and str(ci["fw_download_status"]) == "2" and
              str(ci["fw_verify_status"]) == "1", "client_info %r" % ci)
    else:
        # A refusal answers at once and the cloud link restarts the device:
        # the verdict is read from the log.
        env.out.wait(r"\[UPGRADE\]check firmware erro", 20, m0)
        ci = {"verdict": "refused, in the log"}
    progress = [int(l.split("%")[-1]) for t, l in env.out.all(r"\*\*\*\*\*download progress: %\d+", m0)]
    check(progress and progress[-1] == 100 and progress == sorted(progress), "progress %r" % progress)
    want147 = "147 12 %s" % bytes(b"\x01\0\0\0" + mid.to_bytes(4, "little") +
                                  (0 if signed else -1).to_bytes(4, "little", signed=True)).hex()
    result.wait("^" + want147, 30)
    print("a=%s; GET head exact (%s); client_info %s; progress %s; 0x5012 {1, %d, %d, %#x}; %s" %
          (json.dumps(a), "TLS" if req["tls"] else "plain", json.dumps(ci), progress[-3:], mid, length, key,
           want147))
    m1 = env.out.mark()
    wait_restart(env, m1)
    us = request(env, {"method": "get", "upgrade": {"name": ["status"]}})["upgrade"]["status"]
    insp = subprocess.run(["/usr/bin/python3", MKFW, "inspect", env.root], capture_output=True, text=True).stdout
    if signed:
        check(str(us["lastUpgradingSuccess"]) == "1" and insp.strip() == "primary fw_id " + NEW_ID,
              "upgrade status %r, partitions %r" % (us, insp))
    else:
        check(insp.strip().endswith("BA5E"), "partitions %r" % insp)
    print("-> EXIT, STATE ORVA_START again; after the restart /upgrade/status %s; mkfw.py inspect: %s" %
          (json.dumps(us), insp.strip()))
    try:
        sysv_ipc.SharedMemory(key).remove()
    except sysv_ipc.ExistentialError:
        pass


def case_fw_http(env):
    download_ok(env, FW_HTTP, "/slow.bin", True)


def case_fw_https(env):
    download_ok(env, FW_HTTPS, "/fw.bin", False)


def case_fw_fail(env):
    cloud, dev = start(env)
    start_fw_server(env)
    announce(env, cloud, FW_HTTP + "/missing.bin")
    m0 = env.out.mark()
    a = do(env, "fw_download")
    check(a["error_code"] == 0, "fw_download %r" % a)
    env.out.wait(r"\[CloudIot\]-90402 HTTP status_code 404", 20, m0)
    end = time.monotonic() + 5
    while str(client_info(env)["fw_download_status"]) != "0" and time.monotonic() < end:
        time.sleep(0.05)
    ci = client_info(env)
    check(str(ci["fw_download_status"]) == "0", "client_info %r" % ci)
    wait_restart(env, m0)
    print("404 -> \"[CloudIot]-90402 HTTP status_code 404\", status 0 (%s), restart" % json.dumps(ci))
    # After the restart: a body cut short, and no segment stays.
    ct.connected(env, m0)
    announce(env, cloud, FW_HTTP + "/short.bin")
    m0 = env.out.mark()
    a = do(env, "fw_download")
    check(a["error_code"] == 0, "fw_download %r" % a)
    env.out.wait(r"download fw, read left message failed!", 20, m0)
    env.out.wait(r"fw download error", 10, m0)
    r = subprocess.run(["ipcs", "-m"], capture_output=True, text=True)
    segs = [l for l in r.stdout.splitlines() if " 300000 " in l]
    check(not segs, "segment left: %s" % r.stdout)
    wait_restart(env, m0)
    print("body cut short -> \"download fw, read left message failed!\", ipcs -m shows no segment of the image, "
          "restart")


def case_fw_refused(env):
    os.makedirs(os.path.join(env.root, "tmp"), exist_ok=True)
    cloud, dev = start(env)
    announce(env, cloud, "ftp://host/fw.bin")
    m0 = env.out.mark()
    a = do(env, "fw_download")
    check(a["error_code"] == -40109, "ftp accepted %r" % a)
    time.sleep(1)
    check(str(client_info(env)["fw_download_status"]) == "0" and not env.out.all(r"dns query", m0),
          "ftp URL went further")
    print("ftp://host/fw.bin -> %s, no name resolution, status 0" % json.dumps(a))
    # Recovery mode: a failed download clears the announcement, no restart.
    start_fw_server(env)
    open(os.path.join(env.root, "tmp/recovery_mode"), "w").close()
    announce(env, cloud, FW_HTTP + "/missing.bin")
    m0 = env.out.mark()
    a = do(env, "fw_download")
    check(a["error_code"] == 0, "fw_download %r" % a)
    env.out.wait(r"IN RECOVERY MODE DONOT reboot right now", 20, m0)
    time.sleep(2)
    info = request(env, {"method": "get", "cloud_config": {"name": ["upgrade_info"]}})["cloud_config"]["upgrade_info"]
    check(info.get("download_url", "") == "", "upgrade_info %r" % info)
    check(not env.out.all(r"^EXIT ", m0), "restarted in recovery mode")
    print("recovery mode, 404 -> upgrade_info cleared (download_url \"\"), no restart")


CASES = {n[5:]: f for n, f in globals().items() if n.startswith("case_")}

if __name__ == "__main__":
    env = ct.Env()
    try:
        CASES[sys.argv[1]](env)
        print("PASS")
    except Exception:
        for name in ("camera.log", "web.log", "responder.log", "fw_server.log"):
            try:
                with open(env.p(name)) as f:
                    print("--- %s" % name, "".join(f.readlines()[-80:]), sep="\n", file=sys.stderr)
            except FileNotFoundError:
                pass
        raise
    finally:
        env.close()
