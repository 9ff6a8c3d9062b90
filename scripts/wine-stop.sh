#!/usr/bin/env bash
# Ends the persistent wineserver (and the Wine processes) of the build's prefix.
set -euo pipefail

ZQ_DEPS=${ZQ_DEPS:-/var/cache/zq-support}
export WINEPREFIX="${ZQ_WINEPREFIX:-$ZQ_DEPS/wineprefix}"
wineserver=/usr/lib/wine/wineserver64

[[ -x $wineserver && -d $WINEPREFIX ]] || exit 0
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true
