#!/usr/bin/python3
"""format_poll.py: formats disk 1 through the local JSON API ("format_hd")
and polls "get_format_status" as fast as one session can, printing each
distinct answer as "RESULT PERCENT" until "success", or "failed" after a
"waiting", or the time-out. Exit status 0 when it ended with "success"."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webapi_client"))
import client  # noqa: E402


def main():
    c = client.Client("127.0.0.1", 80)
    c.login()
    r = c.multiple([{"method": "do", "harddisk_manage": {"format_hd": "1"}}])[0]
    print("format_hd", r["error_code"])
    if r["error_code"] != 0:
        return 1
    seen, waited, end = [], False, time.time() + float(sys.argv[1] if len(sys.argv) > 1 else 60)
    while time.time() < end:
        s = c.request({"method": "do", "harddisk_manage": {"get_format_status": {"disk_name": 1}}})
        pair = "%s %s" % (s["result"], s["percent"])
        if not seen or seen[-1] != pair:
            seen.append(pair)
            print(pair, flush=True)
        waited |= s["result"] == "waiting"
        if s["result"] == "success" or (s["result"] == "failed" and waited):
            break
    return 0 if seen and seen[-1] == "success 100" else 1


if __name__ == "__main__":
    sys.exit(main())
