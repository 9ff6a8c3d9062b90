#!/usr/bin/env bash
# The status page in Chromium (Debian's), with a scripted bridge and a fake
# clock; screenshots of every view land in build/artifacts.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ZQ_ROOT"
ZQ_PAGE_TOOL=$ZQ_BUILD/test-linux/zq-page ZQ_ARTIFACTS=$ZQ_BUILD/artifacts \
  node --test \
  --test-reporter=junit --test-reporter-destination="$ZQ_RESULTS/page.xml" \
  --test-reporter=tap --test-reporter-destination=stdout \
  tests/page/
