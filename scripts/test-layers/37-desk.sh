#!/usr/bin/env bash
# The support site, zq-desk: its rules with a fake clock (the technicians'
# accounts, sessions, record and sweeper too) and its handlers (GoogleTest);
# the real program on SQLite: the pairing API's contract, downloads, the
# support page, hostile input, SIGKILL during writes, and the technicians' API
# (sessions, CSRF, roles, login limits, the live stream, CSV); and its pages
# in Chromium (axe-core, screenshots in build/artifacts): the customer's, the
# technicians' against a stand-in API, and a technician's round with the real
# site and the real program.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ZQ_ROOT"
b=$ZQ_BUILD/test-linux
rc=0
"$b/tests/desk/zq_desk_tests" --gtest_output=xml:"$ZQ_RESULTS/desk-unit.xml" --gtest_brief=1 || rc=1
python3 tests/desk/contract.py --build "$b" --results "$ZQ_RESULTS" || rc=1
# The technicians' round runs the program in a window: the pages' tests get
# a display, and a PID namespace so that it ends with them.
ZQ_TESTCA=$(dirname "$ZQ_TEST_CA")
export ZQ_DESK=$b/desk/zq-desk ZQ_BUILD_DIR=$b ZQ_TESTCA ZQ_TEST_PORT ZQ_ARTIFACTS=$ZQ_BUILD/artifacts
python3 scripts/nsrun.py xvfb-run -a -s "-screen 0 1024x900x24" node --test \
  --test-reporter=junit --test-reporter-destination="$ZQ_RESULTS/desk-page.xml" \
  --test-reporter=tap --test-reporter-destination=stdout \
  tests/desk/ || rc=1
exit $rc
