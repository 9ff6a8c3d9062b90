#!/usr/bin/env bash
# The shell scripts' one style: shellcheck finds nothing (see .shellcheckrc) and
# shfmt -i 2 -ci -bn would change nothing. Prints what differs; fails on any.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ZQ_ROOT"
mapfile -t files < <(find scripts tests tools -name '*.sh' -type f | sort)
files+=(.ci/run)
rc=0
shellcheck "${files[@]}" || rc=1
shfmt -i 2 -ci -bn -d "${files[@]}" || rc=1
exit $rc
