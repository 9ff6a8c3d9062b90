#!/usr/bin/env bash
# Builds everything, runs every test layer (each in scripts/test-layers, in
# order), and ends with one summary line over all of them.
# No -e: after a failure the other layers still run and the summary still comes.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ZQ_ROOT" || exit 1
mkdir -p "$ZQ_BUILD"
rm -rf "$ZQ_RESULTS" && mkdir -p "$ZQ_RESULTS"

failed=()
# Wall time of each step, shown at the end, so the slowest one stands out.
times=$ZQ_BUILD/layer-times.tsv
: >"$times"
timed() { # name command...
  local name=$1 start=$EPOCHREALTIME rc=0
  shift
  "$@" || rc=$?
  printf '%s\t%s\n' "$name" "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')" >>"$times"
  return $rc
}
if ! timed build bash scripts/build.sh test-linux test-windows tsan; then
  failed+=(build)
else
  for layer in scripts/test-layers/*.sh; do
    name=$(basename "$layer" .sh)
    echo "== test layer $name"
    timed "$name" bash "$layer" || failed+=("$name")
  done
fi
bash scripts/wine-stop.sh >/dev/null 2>&1
python3 scripts/summary.py --times "$times" "$ZQ_RESULTS" "${failed[@]}"
