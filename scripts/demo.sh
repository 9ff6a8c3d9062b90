#!/usr/bin/env bash
# The program's main job against a local stand-in of the support site: shown on
# this desktop, or (no display) under Xvfb with a screenshot of every phase.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ZQ_ROOT"
# The program and its two tools, nothing else.
bash scripts/build.sh test-linux:zq_program,fake_rustdesk
if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  exec node tools/demo/demo.mjs
fi
ZQ_DEMO_HEADLESS=1 exec xvfb-run -a -s "-screen 0 1024x900x24" node tools/demo/demo.mjs
