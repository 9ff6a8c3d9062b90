# Start to "ready" with nothing to fetch, beyond the fixed 2-second pause.
source "$(dirname "$0")/../lib.sh"
python3 "$ZQ_ROOT/tests/e2e/bench_start_to_ready.py" --build "$ZQ_BUILD/test-linux" --runs 10
