#!/usr/bin/env bash
# The bridge in a real WebKitGTK window, under Xvfb, in a PID namespace of its own.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
python3 "$ZQ_ROOT/scripts/nsrun.py" xvfb-run -a -s "-screen 0 1024x900x24" \
  "$ZQ_BUILD/test-linux/tests/zq_window_tests" --gtest_output=xml:"$ZQ_RESULTS/window.xml" --gtest_brief=1
