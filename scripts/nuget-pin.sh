#!/usr/bin/env bash
# The NuGet packages the build takes, each version pinned by its SHA-512 as
# NuGet gives it (Base64, as in the package folder's .nupkg.sha512), taken
# from the packages first fetched for this project.
#
# Usage: nuget-pin.sh ID VERSION NUPKG
#   exit 0 when NUPKG is that version of that package; otherwise a message
#   and exit 1 (also for a version that has no pin).
set -euo pipefail

declare -A pins=(
  ["microsoft.web.webview2 1.0.2903.40"]=pDLSrpyma3xyOGXlw3Aowy7XceBdeJbukZzKLVdPCFvyfnn8PrCLylMn6c456ja0TcOOal8IdQCVONDRU2OGkw==
  ["microsoft.web.webview2 1.0.3719.77"]=Cpq7EGgijiCN0lg1RlTZuZcRkzyo/USU9cEJMSPh6FG4PLjmTEpJ5NKuJqQ06ONnVVARCcTLf31IjjhFJUrApw==
)

(($# == 3)) || {
  echo "usage: $0 ID VERSION NUPKG" >&2
  exit 2
}
id=${1,,}
version=$2
file=$3
pin=${pins["$id $version"]:-}
if [[ -z $pin ]]; then
  echo "nuget-pin: $id $version has no pinned hash (add it to ${BASH_SOURCE[0]})" >&2
  exit 1
fi
[[ -f $file ]] || {
  echo "nuget-pin: $file is missing" >&2
  exit 1
}
got=$(openssl dgst -sha512 -binary "$file" | base64 -w0)
if [[ $got != "$pin" ]]; then
  echo "nuget-pin: $file is not $id $version as pinned (SHA-512 $got)" >&2
  exit 1
fi
