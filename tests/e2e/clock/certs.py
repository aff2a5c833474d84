#!/usr/bin/python3
"""Test certificates for the time service stand-in, written to DIR: ca.crt
(the camera's "/www/cert/cloud.crt"), valid.{crt,key} and expired.{crt,key}
for HOST signed by it, other.{crt,key} for HOST signed by another CA.
Usage: certs.py DIR HOST"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca(cn):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn)).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=3650))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, host, before, after):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(host)).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(before).not_valid_after(after)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def write(d, base, key, cert):
    with open(os.path.join(d, base + ".crt"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if key is not None:
        with open(os.path.join(d, base + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))


def main():
    d, host = sys.argv[1], sys.argv[2]
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    ca_key, ca = make_ca("orva test time CA")
    write(d, "ca", None, ca)
    write(d, "valid", *make_leaf(ca_key, ca, host, now - day, now + 365 * day))
    write(d, "expired", *make_leaf(ca_key, ca, host, now - 800 * day, now - 400 * day))
    o_key, o_ca = make_ca("another CA")
    write(d, "other", *make_leaf(o_key, o_ca, host, now - day, now + 365 * day))


if __name__ == "__main__":
    main()
