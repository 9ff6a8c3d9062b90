#!/usr/bin/env bash
# Signs copies of a program for the download check's tests, with throw-away
# test CAs. Usage: make-signed.sh PROGRAM OUTDIR
#   signed-ca.der          the test root (the tests trust it in their Wine prefix)
#   signed.exe             signed by "ZQ Test Publisher" under that root
#   signed-other.exe       signed by "ZQ Other Publisher" under that root
#   signed-untrusted.exe   signed by "ZQ Test Publisher" under a root nobody trusts
#   signed-tampered.exe    signed.exe with one byte changed after signing
set -euo pipefail
program=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

root() { # NAME CN
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout "$1.key" -out "$1.pem" \
    -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

sign() { # ROOT PUBLISHER OUTPUT
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout signer.key -out signer.csr \
    -subj "/O=ZQ Tests/CN=$2" 2>/dev/null
  printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
    extendedKeyUsage=codeSigning >signer.ext
  openssl x509 -req -sha256 -days 3650 -in signer.csr -CA "$1.pem" -CAkey "$1.key" \
    -CAcreateserial -extfile signer.ext -out signer.pem 2>/dev/null
  cat signer.pem "$1.pem" >chain.pem
  osslsigncode sign -certs chain.pem -key signer.key -h sha256 -n "ZQ test program" \
    -in "$program" -out "$3" >/dev/null
}

root trusted "ZQ Support Test Root"
root untrusted "ZQ Support Untrusted Root"
sign trusted "ZQ Test Publisher" signed.exe
sign trusted "ZQ Other Publisher" signed-other.exe
sign untrusted "ZQ Test Publisher" signed-untrusted.exe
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
openssl x509 -in trusted.pem -outform DER -out "$out/signed-ca.der"
cp signed.exe signed-other.exe signed-untrusted.exe "$out/"
cp tampered.exe "$out/signed-tampered.exe"
