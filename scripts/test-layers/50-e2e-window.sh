#!/usr/bin/env bash
# The whole Linux program in a real window under Xvfb, against the support-site
# simulator and the fake RustDesk; screenshots of every view land in build/artifacts.
# Each run of the program has a PID namespace of its own; so has the layer, so
# that the simulator and the display end with it.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ZQ_ROOT"
ZQ_TESTCA=$(dirname "$ZQ_TEST_CA")
export ZQ_BUILD_DIR=$ZQ_BUILD/test-linux ZQ_TESTCA ZQ_TEST_PORT ZQ_ARTIFACTS=$ZQ_BUILD/artifacts
python3 scripts/nsrun.py xvfb-run -a -s "-screen 0 1024x900x24" node --test \
  --test-reporter=junit --test-reporter-destination="$ZQ_RESULTS/e2e-window.xml" \
  --test-reporter=tap --test-reporter-destination=stdout \
  tests/e2e/
