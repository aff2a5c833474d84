#!/usr/bin/env bash
# Writes the third account (the ONVIF clients' login) into a camera root
# before the start: the password encrypted with the root's ONVIF public key,
# as the local API stores it.
#   third_account.sh ROOT USER PASSWORD
set -euo pipefail
root="$1" user="$2" pass="$3"
ct=$(printf '%s' "$pass" | openssl pkeyutl -encrypt -pubin -inkey "$root/www/cert/onvif/public_key.pem" \
    -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
/usr/bin/python3 - "$root" "$user" "$ct" <<'PYEOF'
import json, sys, urllib.parse
root, user, ct = sys.argv[1:4]
p = root + "/etc/default/user_management/user_management.json"
d = json.load(open(p))
d["third_account"].update({"username": user, "ciphertext": urllib.parse.quote(ct, safe=""), "enabled": "on"})
json.dump(d, open(p, "w"), indent=4)
PYEOF
