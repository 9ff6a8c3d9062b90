#!/usr/bin/env bash
# Makes the test CA and a certificate for `localhost` signed by it, into
# build/testca/ (ca.pem, server.pem, server.key). Test builds trust ca.pem on
# top of the system's store; the support-site simulator serves server.pem.
# build/testca/rogue/ holds the same set from a CA nobody trusts, for the tests
# that the clients refuse it. Nothing here is ever installed into a trust store.
# Keeps existing files while they stay valid for another 30 days.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/testca}
mkdir -p "$dir"
cd "$dir"

valid() {
  [[ -s ca.pem && -s server.pem && -s server.key ]] \
    && openssl x509 -in ca.pem -noout -checkend 2592000 >/dev/null 2>&1 \
    && openssl x509 -in server.pem -noout -checkend 2592000 >/dev/null 2>&1 \
    && openssl verify -CAfile ca.pem server.pem >/dev/null 2>&1
}
if valid && (cd rogue 2>/dev/null && valid); then
  echo "test CA: $dir (kept)"
  exit 0
fi

# Build elsewhere and move in at the end, so a parallel reader never sees half a set.
work=$(mktemp -d "$dir/.new.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

makeSet() {
  openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -keyout ca.key -out ca.pem -subj "/O=ZQ Support tests/CN=$1" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null

  openssl req -new -newkey rsa:2048 -nodes -sha256 -keyout server.key -out server.csr \
    -subj "/O=ZQ Support tests/CN=localhost" 2>/dev/null
  # Wine matches only DNS names of the subject alternative names, so the name is localhost.
  printf '%s\n' "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
    "subjectAltName=DNS:localhost" "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" \
    >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 \
    -days 800 -extfile server.ext -out server.pem 2>/dev/null
  openssl verify -CAfile ca.pem server.pem >/dev/null
}

makeSet "ZQ Support test CA"
mkdir rogue
(cd rogue && makeSet "Untrusted test CA")

chmod 600 ca.key server.key rogue/ca.key rogue/server.key
rm -rf "$dir/rogue.old"
[[ -d $dir/rogue ]] && mv "$dir/rogue" "$dir/rogue.old"
mv rogue "$dir/rogue"
rm -rf "$dir/rogue.old"
mv -f ca.key ca.pem server.key server.pem "$dir/"
echo "test CA: $dir (new)"
