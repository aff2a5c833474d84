"""One request through the camera's local JSON API as root: the two-step
login, then the request in the encrypted envelope.

  local_api.py PORT JSON       prints the answer's error_code
  local_api.py PORT JSON --answer   prints the whole answer (JSON)
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webapi"))
import proto  # noqa: E402


def main():
    port, text = int(sys.argv[1]), sys.argv[2]
    s = proto.Session(port=port)
    s.login()
    out = s.secure(json.loads(text)).json()
    if "result" in out and "response" in out["result"]:
        out = s.decrypt(out["result"]["response"])
    if "--answer" in sys.argv[3:]:
        print(json.dumps(out))
    else:
        print(out.get("error_code"))


if __name__ == "__main__":
    main()
