#!/usr/bin/env bash
# Signs copies of a program for the download check's tests: a test root CA, a
# code-signing certificate "ZQ Test Publisher" issued by it, a signed copy and
# a copy altered after signing. Usage: make-signed.sh PROGRAM OUTDIR
set -euo pipefail
program=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout ca.key -out ca.pem \
    -subj "/CN=ZQ Support Test Root" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -keyout signer.key -out signer.csr \
    -subj "/O=ZQ Tests/CN=ZQ Test Publisher" 2>/dev/null
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
    extendedKeyUsage=codeSigning >signer.ext
openssl x509 -req -sha256 -days 3650 -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -extfile signer.ext -out signer.pem 2>/dev/null
cat signer.pem ca.pem >chain.pem

osslsigncode sign -certs chain.pem -key signer.key -h sha256 -n "ZQ test program" \
    -in "$program" -out signed.exe >/dev/null
# One byte of the code changed after signing: the hash no longer matches.
cp signed.exe tampered.exe
python3 - tampered.exe <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[0x1000] ^= 0xFF
open(path, "wb").write(bytes(data))
PY

mkdir -p "$out"
openssl x509 -in ca.pem -outform DER -out "$out/signed-ca.der"
cp signed.exe "$out/signed.exe"
cp tampered.exe "$out/signed-tampered.exe"
