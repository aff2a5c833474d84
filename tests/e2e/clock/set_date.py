#!/usr/bin/python3
"""Runs "set_date" once per argument as root and prints "ARG error_code".
An argument N of one or two digits is "N seconds from the camera's clock"
(sent at the start of a camera second, so the camera sees exactly N), "none"
leaves "seconds_from_1970" out, any other number is sent as it is. The
camera's clock is the host's plus the offset in CLOCK_FILE.
Usage: set_date.py CLOCK_FILE ARG..."""
import json
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webapi_client"))
import client  # noqa: E402


def camera_now(clock_file):
    off = 0
    for line in open(clock_file):
        if line.startswith("offset_ns="):
            off = int(line.split("=", 1)[1])
    return time.time() + off / 1e9


def main():
    clock_file = sys.argv[1]
    user, passwd = client.default_credentials()
    c = client.Client("127.0.0.1", 80, username=user, password=passwd)
    c.login()
    for arg in sys.argv[2:]:
        if arg == "none":
            param = {}
        elif len(arg) <= 2:
            while camera_now(clock_file) % 1 > 0.1:
                time.sleep(0.02)
            param = {"seconds_from_1970": int(camera_now(clock_file)) + int(arg)}
        else:
            param = {"seconds_from_1970": int(arg)}
        r = c.multiple([{"method": "do", "params": {"system": {"set_date": param}}}])[0]
        print(arg, r.get("error_code"))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
