#!/bin/sh
# Runs a Windows program under wine: wine-run.sh <prefix-dir> <program.exe> [arguments...]
# The prefix is a throw-away one inside the build directory, created on first use (once,
# even when several tests start at the same time) and quietly. Wine's own messages are off.
set -e
prefix=$1
shift
WINEPREFIX=$prefix
WINEDEBUG=-all
# No Mono or Gecko installers: console programs need neither.
WINEDLLOVERRIDES="mscoree,mshtml="
# The same Windows locale on every machine (English, ANSI code page 1252), and UTF-8 names
# on the Linux side.
LC_ALL=C.UTF-8
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES LC_ALL
wine=${WINE:-/usr/lib/wine/wine64}
# The marker is written only once the prefix is complete.
if [ ! -f "$prefix.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix.ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 </dev/null
      "${WINESERVER:-/usr/lib/wine/wineserver}" -w
      touch "$prefix.ready"
    fi
  ) 9>"$prefix.lock"
fi
exec "$wine" "$@"
