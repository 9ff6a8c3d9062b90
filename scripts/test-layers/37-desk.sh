#!/usr/bin/env bash
# The support site, zq-desk: its rules with a fake clock and its handlers
# (GoogleTest), then the real program on SQLite: the pairing API's contract,
# downloads, the support page, hostile input and SIGKILL during writes.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
b=$ZQ_BUILD/test-linux
rc=0
"$b/tests/desk/zq_desk_tests" --gtest_output=xml:"$ZQ_RESULTS/desk-unit.xml" --gtest_brief=1 || rc=1
python3 "$ZQ_ROOT/tests/desk/contract.py" --build "$b" --results "$ZQ_RESULTS" || rc=1
exit $rc
