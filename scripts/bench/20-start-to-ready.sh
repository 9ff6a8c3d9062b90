#!/usr/bin/env bash
# Start to "ready" with nothing to fetch, beyond the fixed 2-second pause, beside
# a do-nothing program started the same way. Prints a table row for scripts/bench.sh.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
python3 "$ZQ_ROOT/tests/e2e/bench_start_to_ready.py" --build "$ZQ_BUILD/test-linux" --runs 10
