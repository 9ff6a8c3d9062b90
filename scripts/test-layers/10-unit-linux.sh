#!/usr/bin/env bash
# Core and Linux platform tests, natively, and the config writer against
# RustDesk's own reader; first, the shell scripts' style
# (no report of its own: a finding fails the layer).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$ZQ_ROOT/scripts/simulator-lib.sh"
b=$ZQ_BUILD/test-linux/tests
rc=0
bash "$ZQ_ROOT/scripts/check-shell.sh" || rc=1
"$b/zq_unit_tests" --gtest_output=xml:"$ZQ_RESULTS/unit-linux.xml" --gtest_brief=1 || rc=1
if [[ -x $b/zq_platform_tests ]]; then
  # The server check's sockets talk to a stand-in RustDesk server.
  zq_standin_start || rc=1
  "$b/zq_platform_tests" --gtest_output=xml:"$ZQ_RESULTS/platform-linux.xml" --gtest_brief=1 || rc=1
  zq_simulator_stop_all
fi
# The config writer's output read as RustDesk reads it (built without sanitizers only).
if [[ -x $b/zq_config_reader_tests ]]; then
  "$b/zq_config_reader_tests" --gtest_output=xml:"$ZQ_RESULTS/config-reader-linux.xml" --gtest_brief=1 || rc=1
fi
exit $rc
