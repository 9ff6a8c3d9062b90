#!/usr/bin/env bash
# The whole system: zq-desk, the help desk's site, on its embedded default, and
# the program's main job against it: shown on this desktop, or (no display)
# under Xvfb with a screenshot of every phase.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ZQ_ROOT"
# The program, its fake RustDesk and the site, nothing else.
bash scripts/build.sh test-linux:zq_program,fake_rustdesk,zq_desk
if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  exec node tools/demo/demo.mjs
fi
ZQ_DEMO_HEADLESS=1 exec xvfb-run -a -s "-screen 0 1024x900x24" node tools/demo/demo.mjs
