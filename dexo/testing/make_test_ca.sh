#!/usr/bin/env bash
# Test key material for the TLS tests of the Dexo link, made with the openssl command into DIR
# (the build tree): a CA, a core certificate for the host name "localhost" signed by it, and
# ffdhe2048 Diffie-Hellman parameters. For the tests of what the client trusts, also: a copy of
# the CA with the same name and key whose validity has ended (ca-expired.pem); an intermediate
# CA signed by the CA with a core certificate signed by it (chained-key.pem, and
# chained-chain.pem: that certificate, then the intermediate's, as a core sends them; the
# same with a copy of the intermediate whose validity has ended, chained-expired-chain.pem);
# and a self-signed core certificate for "localhost" (self-signed-cert.pem,
# self-signed-key.pem).
# Nothing of it is ever committed.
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
# Valid until a day before it was made.
openssl x509 -in ca.pem -key ca-key.pem -days -1 -out ca-expired.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout inter-key.pem -out inter.csr -subj "/CN=WYN test intermediate" \
    2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >inter.ext
openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3650 \
    -extfile inter.ext -out inter-ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout chained-key.pem -out chained.csr -subj "/CN=localhost" \
    2>/dev/null
openssl x509 -req -in chained.csr -CA inter-ca.pem -CAkey inter-key.pem -CAcreateserial \
    -days 3650 -extfile core.ext -out chained-cert.pem 2>/dev/null
cat chained-cert.pem inter-ca.pem >chained-chain.pem
openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days -1 \
    -extfile inter.ext -out inter-expired.pem 2>/dev/null
cat chained-cert.pem inter-expired.pem >chained-expired-chain.pem
openssl req -x509 -newkey rsa:2048 -nodes -keyout self-signed-key.pem -out self-signed-cert.pem \
    -days 3650 -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" 2>/dev/null
rm -f core.csr core.ext ca.srl inter.csr inter.ext inter-key.pem inter-ca.srl chained.csr \
    chained-cert.pem inter-expired.pem
