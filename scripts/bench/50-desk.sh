#!/usr/bin/env bash
# zq-desk under load, with Debian's wrk on loopback: status polls at 1,000
# kept-alive connections (one instance on SQLite, two on PostgreSQL behind
# nginx) beside nginx answering the same JSON itself, and durable
# registrations beside the disk's own synced writes. Prints table rows for
# scripts/bench.sh.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
# 1,000 connections on each side of the proxy, and more.
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
python3 "$ZQ_ROOT/tests/desk/bench_desk.py" --build "$ZQ_BUILD/test-linux" --seconds 10 ${ZQ_DESK_PROFILE:+--profile "$ZQ_DESK_PROFILE"}
