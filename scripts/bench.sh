#!/usr/bin/env bash
# Builds the Linux test build and runs every benchmark part in scripts/bench/,
# in order. Each part prints rows of one table: what was measured, the
# program's figure, the reference figure from the same run, and their ratio.
# The table is also kept in build/bench.txt.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ZQ_ROOT"
bash scripts/build.sh test-linux >/dev/null

mkdir -p "$ZQ_BUILD"
out=$ZQ_BUILD/bench.txt
{
  echo "| benchmark | ZQ Support | reference | ratio |"
  echo "|---|---|---|---|"
} >"$out"
cat "$out"
status=0
for part in scripts/bench/*.sh; do
  bash "$part" | tee -a "$out" || status=1
done
exit $status
