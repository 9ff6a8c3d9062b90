#!/usr/bin/env bash
# The core tests once more under ThreadSanitizer.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  "$ZQ_BUILD/tsan/tests/zq_unit_tests" --gtest_output=xml:"$ZQ_RESULTS/unit-tsan.xml" --gtest_brief=1
