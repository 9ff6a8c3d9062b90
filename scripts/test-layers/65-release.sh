#!/usr/bin/env bash
# A help desk's release: reproducible bytes, signing with a test certificate,
# and the refusals of bad signing settings.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
mkdir -p "$ZQ_RESULTS"
python3 "$ZQ_ROOT/tests/release/release_test.py" "$ZQ_ROOT" "$ZQ_BUILD/release-test" \
  "$ZQ_RESULTS/release.xml" "$ZQ_BUILD/test-windows"
