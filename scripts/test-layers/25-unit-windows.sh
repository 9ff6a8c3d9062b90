#!/usr/bin/env bash
# The same core tests and the Windows platform tests, cross-built, under Wine.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$ZQ_ROOT/scripts/simulator-lib.sh"
b=$ZQ_BUILD/test-windows/tests
rc=0
# Wine reads the report path as a Windows path; Z: maps the Unix root.
zq_wine "$b/zq_unit_tests.exe" --gtest_output=xml:"Z:$ZQ_RESULTS/unit-windows.xml" --gtest_brief=1 || rc=1
if [[ -f $b/zq_platform_tests.exe ]]; then
  # The WinHTTP tests talk to simulators that this layer starts for them.
  # Wine hands URLs through winebrowser to xdg-open: a recording one goes first on PATH.
  fake=$(mktemp -d)
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/browser.txt"\n' "$fake" >"$fake/xdg-open"
  chmod +x "$fake/xdg-open"
  ca=$(dirname "$ZQ_TEST_CA")
  if zq_simulator_start ZQ_SIM_PORTS 0 "$ca" \
    && zq_simulator_start ZQ_SIM_ROGUE_PORTS 0 "$ca/rogue" \
    && zq_simulator_start ZQ_SIM_BASE_PORTS "$ZQ_TEST_PORT" "$ca" && zq_standin_start; then
    # A test puts a tasklist stand-in into the prefix's system folder; Wine
    # runs it instead of its own only when told so at the test's start.
    PATH=$fake:$PATH ZQ_BROWSER_RECORD=$fake/browser.txt WINEDLLOVERRIDES=tasklist.exe=n,b \
      zq_wine "$b/zq_platform_tests.exe" --gtest_output=xml:"Z:$ZQ_RESULTS/platform-windows.xml" --gtest_brief=1 || rc=1
  else
    rc=1
  fi
  zq_simulator_stop_all
  rm -rf "$fake"
fi
exit $rc
