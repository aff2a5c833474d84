#!/usr/bin/python3
"""Gives a running camera its third account (the login of its RTSP and ONVIF
clients) the way the phone application does: logged in as root over the
local API, the password RSA-encrypted with the camera's ONVIF public key.

    rtsp_account.py ROOT HOST PORT USER:PASSWORD

ROOT is the camera root (its key pair is under ROOT/www/cert/onvif). Prints
nothing secret; exit status 0 when the account is set."""
import base64
import hashlib
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "webapi_client"))
import client  # noqa: E402


def encrypt(root, password):
    """base64 of the RSA PKCS#1 v1.5 cipher text under the ONVIF public key."""
    key = os.path.join(root, "www", "cert", "onvif", "public_key.pem")
    out = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", key,
                          "-pkeyopt", "rsa_padding_mode:pkcs1"],
                         input=password.encode(), capture_output=True, check=True).stdout
    return base64.b64encode(out).decode()


def main(argv):
    if len(argv) != 5 or ":" not in argv[4]:
        print(__doc__, file=sys.stderr)
        return 2
    root, host, port = argv[1], argv[2], int(argv[3])
    user, password = argv[4].split(":", 1)
    # The account's limits: the RTSP and ONVIF checks take 6 to 32 characters
    # of user name, and the cipher text carries at most 32 of password.
    if not 6 <= len(user) <= 32 or not user.isprintable() or " " in user:
        print("ORVA_RTSP_ACCOUNT: the user name takes 6 to 32 characters without spaces", file=sys.stderr)
        return 2
    if not 1 <= len(password) <= 32:
        print("ORVA_RTSP_ACCOUNT: the password takes 1 to 32 characters", file=sys.stderr)
        return 2
    c = client.Client(host, port)
    try:
        c.login()
    except client.ApiError:
        # A camera still in its factory mode takes the plain login.
        c = client.Client(host, port, factory=True)
        c.login()
    account = {"username": user, "passwd": hashlib.md5(password.encode()).hexdigest(),
               "ciphertext": encrypt(root, password), "encrypt_type": "1", "enabled": "on"}
    c.request({"method": "set", "user_management": {"third_account": account}})
    print(f"third account \"{user}\" set ({len(password)}-character password)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (client.ClientError, client.ApiError, OSError, subprocess.CalledProcessError) as e:
        print(f"rtsp_account: {e}", file=sys.stderr)
        sys.exit(1)
