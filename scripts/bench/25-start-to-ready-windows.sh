#!/usr/bin/env bash
# The same start to "ready" for ZQ-Support-Windows.exe under Wine, in its window
# through the stand-in WebView2 runtime, beside a do-nothing .exe launched the
# same way. Prints a table row for scripts/bench.sh.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bash "$ZQ_ROOT/scripts/build.sh" test-windows:zq_program,zq_test_child,zq_webview2_standin >/dev/null
b=$ZQ_BUILD/test-windows
python3 "$ZQ_ROOT/tests/e2e/bench_start_to_ready_windows.py" --exe "$b/ZQ-Support-Windows.exe" \
  --child "$b/tests/zq_test_child.exe" --standin "$b/tests/webview2-standin" \
  --wine-run "$ZQ_ROOT/scripts/wine-run.sh" --runs 5
