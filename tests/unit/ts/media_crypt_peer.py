#!/usr/bin/python3
"""Independent reading of the HTTP streaming media encryption, for the tests.

derive NONCE USER CREDENTIAL          prints the key and IV in hex
decrypt NONCE USER CREDENTIAL OUT PART...
    decrypts each part file from the IV (nothing chained between parts),
    removes the PKCS#7 padding strictly and writes the parts' plain bytes,
    one after the other, to OUT
"""
import hashlib
import sys

from Cryptodome.Cipher import AES
from Cryptodome.Util.Padding import unpad


def derive(nonce, user, credential):
    key = hashlib.md5(f"{nonce}:{credential}".encode()).digest()
    iv = hashlib.md5(f"{user}:{nonce}".encode()).digest()
    return key, iv


def main(argv):
    cmd, nonce, user, credential = argv[1:5]
    key, iv = derive(nonce, user, credential)
    if cmd == "derive":
        print(key.hex(), iv.hex())
        return 0
    if cmd == "decrypt":
        out = bytearray()
        for path in argv[6:]:
            with open(path, "rb") as f:
                data = f.read()
            out += unpad(AES.new(key, AES.MODE_CBC, iv).decrypt(data), 16, style="pkcs7")
        with open(argv[5], "wb") as f:
            f.write(out)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
