#!/usr/bin/env bash
# Trusts a test root certificate in the build's own Wine prefix (the machine's
# Root store of $ZQ_WINEPREFIX, else $ZQ_DEPS/wineprefix; see wine-run.sh), so
# that files signed under that root pass the program's signature check there.
# It never touches the trust store of the machine itself.
#
# Usage: wine-trust-root.sh [--tool zq-trust-root.exe] add|remove|has CERT.der|CERT.pem
#   The tool is built with the Windows tests (build/<tree>/tools/trust-root/),
#   or alone: cmake --build build/<tree> --target zq_trust_root
#   Exit status: 0 done ("has": trusted), 1 not done ("has": not trusted), 2 usage.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: wine-trust-root.sh [--tool zq-trust-root.exe] add|remove|has CERT.der|CERT.pem"

tool=
if [[ ${1:-} == --tool ]]; then
  tool=${2:?$usage}
  shift 2
fi
[[ $# -eq 2 && $1 =~ ^(add|remove|has)$ ]] || {
  echo "$usage" >&2
  exit 2
}
[[ -f $2 ]] || {
  echo "wine-trust-root: no certificate at $2" >&2
  exit 2
}
if [[ -z $tool ]]; then
  for candidate in "$here"/../build/*/tools/trust-root/zq-trust-root.exe; do
    [[ -f $candidate ]] && {
      tool=$candidate
      break
    }
  done
fi
[[ -n $tool && -f $tool ]] || {
  echo "wine-trust-root: zq-trust-root.exe not found; build it: cmake --build build/<tree> --target zq_trust_root, or name it with --tool" >&2
  exit 2
}
cert=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
exec bash "$here/wine-run.sh" "$tool" "$1" "Z:${cert//\//\\}"
