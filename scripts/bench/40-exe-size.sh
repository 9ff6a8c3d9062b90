#!/usr/bin/env bash
# The shipping Windows program's size beside the 3 MB it must stay under.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bash "$ZQ_ROOT/scripts/build.sh" test-windows >/dev/null
exe=$ZQ_BUILD/test-windows/ZQ-Support-Windows.exe
size=$(stat -c %s "$exe")
printf '| ZQ-Support-Windows.exe, one file | %.2f MB | 3.00 MB (limit) | %.2f |\n' \
  "$(awk -v s="$size" 'BEGIN { print s / 1e6 }')" "$(awk -v s="$size" 'BEGIN { print s / 3e6 }')"
