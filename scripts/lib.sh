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

# The stand-in RustDesk server beside the simulator (tools/rustdesk-standin),
# signing with the key whose public half the test builds carry.
ZQ_TEST_RENDEZVOUS_PORT=$((ZQ_TEST_PORT - 10000))
ZQ_TEST_RELAY_PORT=$((ZQ_TEST_PORT - 20000))
ZQ_TEST_SERVER_KEY=F0F76PzAKCwvSPO8BbVfpcpo6DHcBaNJGbygzMWvv1A=

# The test builds' CMake settings, one a line.
zq_test_settings() {
  printf '%s\n' -DZQ_WERROR=ON "-DZQ_SUPPORT_BASE=$ZQ_TEST_BASE" -DZQ_SERVER_HOST=rustdesk.test.invalid \
    "-DZQ_SERVER_KEY=$ZQ_TEST_SERVER_KEY" -DZQ_SERVER_CHECK_HOST=127.0.0.1 \
    "-DZQ_SERVER_CHECK_PORTS=$ZQ_TEST_RENDEZVOUS_PORT,$ZQ_TEST_RELAY_PORT"
  if [[ -f $ZQ_TEST_CA ]]; then printf '%s\n' "-DZQ_CA_BUNDLE=$ZQ_TEST_CA"; fi
}

zq_wine() { bash "$ZQ_ROOT/scripts/wine-run.sh" "$@"; }
