#!/usr/bin/python3
"""One request of the camera's local API as root through the reference
client: prints the batch entry ({"method", "result", "error_code"}) as
JSON. Usage: api.py '{"method":"get","params":{"network":{"name":"wan"}}}'"""
import json
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webapi_client"))
import client  # noqa: E402


def main():
    user, passwd = client.default_credentials()
    c = client.Client("127.0.0.1", 80, username=user, password=passwd)
    c.login()
    entries = [json.loads(a) for a in sys.argv[1:]]
    for r in c.multiple(entries):
        print(json.dumps(r, sort_keys=True))


if __name__ == "__main__":
    main()
