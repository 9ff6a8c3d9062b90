#!/usr/bin/env bash
# Shared by the build and test scripts: where things are and how the test
# builds are configured. Sourced, not run: the caller sets the shell options.
# shellcheck disable=SC2034  # the variables are read by the scripts that source this
ZQ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZQ_DEPS=${ZQ_DEPS:-/var/cache/zq-support}
ZQ_BUILD=$ZQ_ROOT/build
ZQ_RESULTS=$ZQ_BUILD/results

# Test builds talk to the local support-site simulator over real TLS.
ZQ_TEST_PORT=${ZQ_TEST_PORT:-47443}
ZQ_TEST_BASE=https://localhost:$ZQ_TEST_PORT
ZQ_TEST_CA=$ZQ_BUILD/testca/ca.pem

# The test builds' CMake settings, one a line.
zq_test_settings() {
  printf '%s\n' -DZQ_WERROR=ON "-DZQ_SUPPORT_BASE=$ZQ_TEST_BASE" -DZQ_SERVER_HOST=rustdesk.test.invalid
  if [[ -f $ZQ_TEST_CA ]]; then printf '%s\n' "-DZQ_CA_BUNDLE=$ZQ_TEST_CA"; fi
}

zq_wine() { bash "$ZQ_ROOT/scripts/wine-run.sh" "$@"; }
