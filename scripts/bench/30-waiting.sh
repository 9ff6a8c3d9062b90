#!/usr/bin/env bash
# The program's CPU and peak memory while its window waits (paired, and the
# failure view), the web engine's processes apart. Prints table rows for scripts/bench.sh.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
python3 "$ZQ_ROOT/tests/e2e/bench_waiting.py" --build "$ZQ_BUILD/test-linux" --seconds 10
