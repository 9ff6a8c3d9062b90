#!/usr/bin/env bash
# The real Linux program end to end: the simulator, a fake RustDesk, no
# display; then the warning box, which needs one, under Xvfb.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
rc=0
python3 "$ZQ_ROOT/tests/e2e/e2e_linux.py" --build "$ZQ_BUILD/test-linux" --results "$ZQ_RESULTS" || rc=1
xvfb-run -a "$ZQ_BUILD/test-linux/tests/zq_platform_tests" --gtest_filter='WarningBoxTest.*' \
  --gtest_output=xml:"$ZQ_RESULTS/platform-linux-display.xml" --gtest_brief=1 || rc=1
exit $rc
