"""Cases of the transfer URLs against a running camera on 127.0.0.1:80."""
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "webapi_client"))
import client  # noqa: E402

PART5 = 0x10000


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def curl(*args):
    return subprocess.run(["curl", "-s", "--max-time", "10"] + list(args), check=False,
                          stdout=subprocess.PIPE).stdout


def do(c, action, params=None):
    return c.multiple([{"method": "do", "params": {"system": {action: params or {}}}}])[0]


def printed(cli, path):
    out = subprocess.run([cli, "call", "ds", "config.print", path], stdout=subprocess.PIPE, check=False).stdout
    return out.decode()


def login():
    user, passwd = client.default_credentials()
    c = client.Client("127.0.0.1", 80, username=user, password=passwd)
    c.login()
    return c


def case_transfer(root, cli):
    c = login()
    t = c.token
    r = do(c, "download_conf")
    if r["error_code"] != 0 or r["result"].get("url") != "/admin/system/download_conf":
        fail("download_conf: %r" % r)
    conf = curl("http://127.0.0.1/admin/system/download_conf?stok=" + t)
    if len(conf) < 16 + PART5 + 24 or (len(conf) - 16) % 8:
        fail("export length %d" % len(conf))
    # No token, no file.
    if curl("http://127.0.0.1/admin/system/download_conf") == conf:
        fail("export without a token")
    before = printed(cli, "/abnormal_events/login_err")
    r = c.multiple([{"method": "setLoginErrConfig",
                     "params": {"abnormal_events": {"login_err": {"max_num_err": "7"}}}}])[0]
    if r["error_code"] != 0 or '"max_num_err":"7"' not in printed(cli, "/abnormal_events/login_err").replace(" ", ""):
        fail("set: %r" % r)
    up = "http://127.0.0.1/admin/system/upload_conf?stok=" + t
    bad = bytearray(conf)
    bad[-1] ^= 1
    a = json.loads(post(up, bytes(bad)))
    if a.get("error_code") != -40101:
        fail("changed byte accepted: %r" % a)
    a = json.loads(post(up, conf))
    if a.get("error_code") != 0:
        fail("import: %r" % a)
    if printed(cli, "/abnormal_events/login_err") != before:
        fail("import did not restore: %s / %s" % (printed(cli, "/abnormal_events/login_err"), before))
    # A GET of the import URL is no transfer: a file path, missing.
    code = curl("-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/admin/system/upload_conf?stok=" + t)
    if code != b"404":
        fail("GET upload_conf: %r" % code)


def post(url, body):
    return subprocess.run(["curl", "-s", "--max-time", "10", "-H", "Content-Type: application/octet-stream",
                           "--data-binary", "@-", url], input=body, stdout=subprocess.PIPE,
                          check=False).stdout


def case_logs(root, cli):
    c = login()
    t = c.token
    # Each export pushes one "info" record with the product id.
    for _ in range(3):
        if do(c, "download_conf")["error_code"] != 0:
            fail("export")
    r = do(c, "download_logs", {"type": "info"})
    if r["error_code"] != 0 or r["result"].get("url") != "/admin/system/downloads_logs" or \
            r["result"].get("url1") != "/admin/system/downloads_logserr":
        fail("download_logs: %r" % r)
    text = curl("http://127.0.0.1/admin/system/downloads_logs?stok=" + t).decode()
    lines = [x for x in text.split("\r\n") if x]
    pid = [x for x in lines if "[HTTPD]product_id device[" in x]
    if len(pid) < 3 or not all(x.startswith("<4>") for x in lines):
        fail("log file: %r" % text)
    import re
    if not re.match(r"^<4>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[", pid[0]):
        fail("record form: %r" % pid[0])
    if not os.path.exists(os.path.join(root, "root", "tmp", "syslogerr.txt")):
        fail("no error log file")
    if do(c, "download_logs", {"type": "nonsense"})["error_code"] != -40101:
        fail("bad type accepted")
    # Pages of one record, newest first.
    r = do(c, "read_logs", {"page_num": 1, "logs_per_page": 2, "type": "info"})
    res = r["result"]
    if r["error_code"] != 0 or len(res["syslog"]) != 2 or res["page"] != 1 or res["total"] < 3:
        fail("read_logs: %r" % r)
    total = res["total"]
    r2 = do(c, "read_logs", {"page_num": (total + 1) // 2 + 1, "logs_per_page": 2, "type": "info"})
    if r2["error_code"] != 0 or r2["result"]["syslog"] != [] or r2["result"]["total"] != total:
        fail("page past the end: %r" % r2)
    if "syslog_1" not in res["syslog"][0] or "product_id" not in res["syslog"][0]["syslog_1"]:
        fail("newest first: %r" % res)
    if do(c, "read_logs", {"page_num": 0, "logs_per_page": 2})["error_code"] != -40101:
        fail("page 0 accepted")


def case_actions(root, cli):
    c = login()

    def video(params):
        return c.multiple([{"method": "do", "params": {"video": {"set_resolution": params}}}])[0]["error_code"]
    cases = [({"secname": "minor", "resolution": "640*360"}, 0),      # unchanged
             ({"secname": "minor", "resolution": "320*180"}, 0),
             ({"secname": "minor", "resolution": "99*99"}, -61911),
             ({"secname": "third", "resolution": "320*180"}, -61911)]
    for params, code in cases:
        got = video(params)
        if got != code:
            fail("set_resolution %r: %r" % (params, got))
    if '"resolution":"320*180"' not in printed(cli, "/video/minor").replace(" ", "").replace("\t", ""):
        fail("resolution not stored: %s" % printed(cli, "/video/minor"))
    r = c.multiple([{"method": "get", "params": {"network": {"name": "wan"}}}])[0]
    wan = r.get("result", {}).get("network", {}).get("wan", {})
    if r["error_code"] != 0 or wan.get("wan_type") not in ("dhcp", "static") or "link_status" not in wan:
        fail("network wan: %r" % r)
    r = do(c, "get_plugin_url", {"browser_type": 1, "browser_bits": 0, "browser_os": 2,
                                  "browser_version": "1", "os_version": "10"})
    if r["error_code"] not in (0, -63601):
        fail("get_plugin_url: %r" % r)
    if do(c, "firmware_upgrade")["result"].get("url") != "/admin/system/image_upgrade":
        fail("firmware_upgrade")


def case_guest(root, cli):
    mac = json.loads(open(os.path.join(root, "root", "etc", "default", "zt_manage", "zt_manage.json")).read())
    g = client.Client("127.0.0.1", 80, username="guest", password=client.guest_password(mac["info"]["mac"]))
    g.login()
    if g.user_group != "guest":
        fail("not a guest: %r" % g.user_group)
    t = g.token
    for action in ("download_conf", "upload_conf", "firmware_upgrade", "download_logs", "read_logs"):
        r = do(g, action, {"type": "all", "page_num": 1, "logs_per_page": 1})
        if r["error_code"] != -40107:
            fail("guest ran %s: %r" % (action, r))
    if os.path.exists(os.path.join(root, "root", "tmp", "config.bin")):
        fail("guest export written")
    # The diagnose-log URL is the owner's: a guest gets an error answer,
    # not the archive of the memory log (diagnose mode is off).
    diag_url = "http://127.0.0.1/admin/system/diagnose_logs?stok="
    got = curl(diag_url + t)
    if got[257:262] == b"ustar" or b"-40107" not in got:
        fail("guest diagnose log download: %r" % got[:80])
    # A root export, then the guest's transfers of it.
    c = login()
    if do(c, "download_conf")["error_code"] != 0:
        fail("root export")
    conf = curl("http://127.0.0.1/admin/system/download_conf?stok=" + c.token)
    got = curl("http://127.0.0.1/admin/system/download_conf?stok=" + t)
    if got == conf or got.startswith(conf[:16]):
        fail("guest download: %r" % got[:80])
    logs = curl(diag_url + c.token)
    if logs[257:262] != b"ustar":
        fail("root diagnose log download: %r" % logs[:80])
    # The refusal comes before the body is read (the server may close on
    # the rest of it): what counts is that nothing was imported.
    r = c.multiple([{"method": "setLoginErrConfig",
                     "params": {"abnormal_events": {"login_err": {"max_num_err": "7"}}}}])[0]
    if r["error_code"] != 0:
        fail("set: %r" % r)
    changed = printed(cli, "/abnormal_events/login_err")
    answer = post("http://127.0.0.1/admin/system/upload_conf?stok=" + t, conf)
    if b'"error_code":0' in answer.replace(b" ", b""):
        fail("guest import answered success: %r" % answer)
    if printed(cli, "/abnormal_events/login_err") != changed:
        fail("guest import applied")


def write_header(path):
    h = bytearray(b"\xff" * PART5)
    h[0:232] = bytes(232)
    h[4:24] = b"ORVA-ZTHEAD-C100\x00\x01\x02\x03"
    h[32:34] = (0x2a).to_bytes(2, "big")
    h[34:36] = (0x07).to_bytes(2, "big")
    with open(path, "wb") as f:
        f.write(h)


def main():
    if sys.argv[1] == "header":
        write_header(sys.argv[2])
        return
    {"transfer": case_transfer, "logs": case_logs, "actions": case_actions, "guest": case_guest}[sys.argv[1]](sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    main()
