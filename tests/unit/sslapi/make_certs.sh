#!/bin/sh
# Makes the certificates the TLS tests use, in the folder given as $1:
#   ca.crt             test CA (also copied alone into cadir/)
#   other-ca.crt       an unrelated CA, whose chain must be refused
#   server.crt/.key    EC server certificate for "localhost", signed by the CA
#   rsa-server.crt/.key the same with an RSA key
#   device.crt/.key    EC client certificate "Orva Device", signed by the CA
#   expired.crt/.key   valid 2020-2021 only
#   future.crt/.key    valid from 2090 on
#   broken-bundle.pem  the CA followed by a certificate that does not parse
set -eu
d=$1
cd "$d"
ossl() { openssl "$@" >/dev/null 2>&1; }

eckey() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1"; }

eckey ca.key
ossl req -x509 -new -key ca.key -out ca.crt -days 30 -subj "/CN=Orva Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
eckey other-ca.key
ossl req -x509 -new -key other-ca.key -out other-ca.crt -days 30 -subj "/CN=Other Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
mkdir -p cadir
cp ca.crt cadir/ca.crt

cat > ext.cnf <<'CNF'
basicConstraints=CA:FALSE
subjectAltName=DNS:localhost
CNF

# CA database for the certificates with fixed validity dates.
mkdir -p db
: > db/index.txt
echo 1000 > db/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
dir = $d/db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $d/ca.crt
private_key = $d/ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost
CNF

leaf() { # name keytype [startdate enddate], or name keytype subject
    if [ "$2" = rsa ]; then
        ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key"
    else
        eckey "$1.key"
    fi
    subj="/CN=localhost"
    if [ $# -eq 3 ]; then subj=$3; fi
    ossl req -new -key "$1.key" -out "$1.csr" -subj "$subj"
    if [ $# -ge 4 ]; then
        ossl ca -batch -config ca.cnf -notext -startdate "$3" -enddate "$4" -in "$1.csr" -out "$1.crt"
    else
        ossl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
            -extfile ext.cnf -out "$1.crt"
    fi
}

leaf server ec
leaf rsa-server rsa
leaf device ec "/CN=Orva Device"
leaf expired ec 20200101000000Z 20210101000000Z
leaf future ec 20900101000000Z 20910101000000Z

# A bundle whose second certificate has a damaged body.
{
    cat ca.crt
    echo "-----BEGIN CERTIFICATE-----"
    echo "MIIBszCCAVmgAwIBAgIUThisIsNotAValidCertificateBodyAtAll0123456789"
    echo "-----END CERTIFICATE-----"
} > broken-bundle.pem
