#!/usr/bin/env bash
# The real ZQ-Support-Windows.exe under Wine on an Xvfb display.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
b=$ZQ_BUILD/test-windows
python3 "$ZQ_ROOT/tests/e2e/windows_smoke.py" --exe "$b/ZQ-Support-Windows.exe" \
  --child "$b/tests/zq_test_child.exe" --wine-run "$ZQ_ROOT/scripts/wine-run.sh" \
  --support-base "$ZQ_TEST_BASE" --simulator "$ZQ_ROOT/tools/simulator/simulator.py" \
  --test-ca "$(dirname "$ZQ_TEST_CA")" --report "$ZQ_RESULTS/windows-smoke.xml"
