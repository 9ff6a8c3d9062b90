#!/usr/bin/env bash
# The shipping executable itself: format, imports and resources.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
python3 "$ZQ_ROOT/tests/windows/check_windows_exe.py" "$ZQ_BUILD/test-windows/ZQ-Support-Windows.exe" \
  "$ZQ_RESULTS/windows-exe.xml"
