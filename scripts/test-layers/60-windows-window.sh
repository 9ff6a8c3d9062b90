#!/usr/bin/env bash
# The real ZQ-Support-Windows.exe in its window under Wine, through the stand-in
# WebView2 runtime, on an Xvfb display; its screenshots land in build/artifacts.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
b=$ZQ_BUILD/test-windows
python3 "$ZQ_ROOT/tests/e2e/windows_window.py" --exe "$b/ZQ-Support-Windows.exe" \
  --child "$b/tests/zq_test_child.exe" --standin "$b/tests/webview2-standin" \
  --wine-run "$ZQ_ROOT/scripts/wine-run.sh" --support-base "$ZQ_TEST_BASE" \
  --simulator "$ZQ_ROOT/tools/simulator/simulator.py" --test-ca "$(dirname "$ZQ_TEST_CA")" \
  --report "$ZQ_RESULTS/windows-window.xml" --artifacts "$ZQ_BUILD/artifacts"
