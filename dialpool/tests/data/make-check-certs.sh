#!/usr/bin/env bash
# TEST ONLY. Makes the CA and the server certificate that the proxy-check
# tests' echo server uses (127.0.0.1 and localhost), valid 2000..2100 so a
# machine's clock never matters. The keys are public: never trust this CA
# anywhere else. Run it again only to replace them:
#   bash dialpool/tests/data/make-check-certs.sh
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/index.txt"
cat > "$work/ca.conf" <<CONF
[ca]
default_ca = test
[test]
dir = $work
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = copy
[anything]
commonName = supplied
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
authorityKeyIdentifier = keyid
CONF
echo 1000 > "$work/serial"
dates=(-startdate 20000101000000Z -enddate 21000101000000Z)
openssl ecparam -name prime256v1 -genkey -noout -out check-ca.key
openssl req -new -config "$work/ca.conf" -key check-ca.key -subj "/CN=dialpool check tests CA (TEST ONLY)" -out "$work/ca.csr"
openssl ca -batch -config "$work/ca.conf" -selfsign -keyfile check-ca.key -extensions ca_ext \
    "${dates[@]}" -in "$work/ca.csr" -out "$work/ca.pem" 2>/dev/null
openssl x509 -in "$work/ca.pem" -out check-ca.pem
openssl ecparam -name prime256v1 -genkey -noout -out check-server.key
openssl req -new -config "$work/ca.conf" -key check-server.key -subj "/CN=localhost (TEST ONLY)" -out "$work/server.csr"
openssl ca -batch -config "$work/ca.conf" -cert check-ca.pem -keyfile check-ca.key -extensions server_ext \
    "${dates[@]}" -in "$work/server.csr" -out "$work/server.pem" 2>/dev/null
openssl x509 -in "$work/server.pem" -out check-server.pem
openssl verify -CAfile check-ca.pem check-server.pem
