#!/usr/bin/env bash
# The fuzz targets over their committed seeds, each seed once.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
mkdir -p "$ZQ_RESULTS"
if ! bash "$ZQ_ROOT/scripts/fuzz.sh" build >"$ZQ_BUILD/fuzz-build.log" 2>&1; then
  tail -30 "$ZQ_BUILD/fuzz-build.log"
  exit 1
fi
bash "$ZQ_ROOT/scripts/fuzz.sh" corpus "$ZQ_RESULTS/fuzz-corpus.xml"
