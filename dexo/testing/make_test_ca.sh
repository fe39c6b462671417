#!/usr/bin/env bash
# Test key material for the TLS tests of the Dexo link, made with the openssl command into DIR
# (the build tree): a CA, a core certificate for the host name "localhost" signed by it, and
# ffdhe2048 Diffie-Hellman parameters. Nothing of it is ever committed.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 3650 \
    -subj "/CN=WYN test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout core-key.pem -out core.csr -subj "/CN=localhost" \
    2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >core.ext
openssl x509 -req -in core.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3650 \
    -extfile core.ext -out core-cert.pem 2>/dev/null
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem 2>/dev/null
rm -f core.csr core.ext ca.srl
