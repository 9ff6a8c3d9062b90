#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own prefix and passes its
# exit code through. Usage: wine-run.sh EXE [ARGS...]   or   wine-run.sh --init
#
# The prefix lives in $ZQ_DEPS/wineprefix (never the user's ~/.wine; a run that
# must not share it, such as a second work tree, names another in ZQ_WINEPREFIX), reports
# Windows 10, and is created on first use under a lock so parallel callers do not
# race. One persistent wineserver is kept for the prefix, so that each run costs
# a fraction of a second instead of seconds; scripts/wine-stop.sh ends it.
# Console programs need no display.
set -euo pipefail

ZQ_DEPS=${ZQ_DEPS:-/var/cache/zq-support}
export WINEPREFIX="${ZQ_WINEPREFIX:-$ZQ_DEPS/wineprefix}"
export WINEARCH=win64
export WINEDEBUG=-all
# Debian's /usr/bin/wine and /usr/lib/wine/wineserver are wrappers; the latter
# starts every server with -p0, which would throw the warm server away.
export WINELOADER=/usr/lib/wine/wine64
export WINESERVER=/usr/lib/wine/wineserver64
# No Mono or Gecko (wineboot would try to download them) and no menu entries
# in the user's desktop.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}mscoree=;mshtml=;winemenubuilder.exe=d"

die() {
  echo "wine-run: $*" >&2
  exit 125
}

[[ -x $WINELOADER && -x $WINESERVER ]] \
  || die "Wine is not installed ($WINELOADER missing); run scripts/setup.sh"
[[ $# -ge 1 ]] || die "usage: wine-run.sh EXE [ARGS...] | --init"

ready="$WINEPREFIX/.zq-ready"

initPrefix() {
  # A prefix without the marker is a broken earlier attempt: start over.
  "$WINESERVER" -k >/dev/null 2>&1 || true
  "$WINESERVER" -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$WINELOADER" wineboot -i </dev/null >/dev/null 2>&1 \
    || die "wineboot -i failed for $WINEPREFIX"
  "$WINELOADER" winecfg /v win10 </dev/null >/dev/null 2>&1 \
    || die "could not set Windows 10 in $WINEPREFIX"
  # Let the server write the registry out before the prefix counts as ready.
  "$WINESERVER" -k >/dev/null 2>&1 || true
  "$WINESERVER" -w >/dev/null 2>&1 || true
  grep -q '"ProductName"="Microsoft Windows 10' "$WINEPREFIX/system.reg" \
    || die "the prefix does not report Windows 10"
  touch "$ready"
}

mkdir -p "$(dirname "$WINEPREFIX")" || die "cannot create the folder of $WINEPREFIX"
exec 8>"$WINEPREFIX.lock" || die "cannot open $WINEPREFIX.lock"
flock 8
[[ -f $ready ]] || initPrefix
if [[ $1 == --init ]]; then
  exit 0
fi
# Wine's background services (services.exe and friends) live as long as the
# server and inherit the stdio of whichever program starts them: a caller
# reading our output through a pipe (ctest, gtest discovery) would wait for
# them forever. So they are started here, on /dev/null, right after a new
# server. -p on a running server is a cheap no-op (status 2).
if "$WINESERVER" -p </dev/null >/dev/null 2>&1; then
  "$WINELOADER" wineboot </dev/null >/dev/null 2>&1 || true
fi
flock -u 8
exec 8>&-

exec "$WINELOADER" "$@"
