#!/bin/sh
# Runs a Windows program under wine: wine-run.sh <prefix-dir> <program.exe> [arguments...]
# or only prepares the prefix: wine-run.sh <prefix-dir> --prepare
# The prefix is a throw-away one inside the build directory, created on first use (once,
# even when several tests start at the same time) and quietly. It is built under a
# temporary name and renamed into place only when complete, so an interrupted set-up
# (a test timeout killing the first run) never leaves a broken prefix behind.
# Wine's own messages are off.
set -e
prefix=$1
shift
WINEDEBUG=-all
# No Mono or Gecko installers: console programs need neither.
WINEDLLOVERRIDES="mscoree,mshtml="
# The same Windows locale on every machine (English, ANSI code page 1252), and UTF-8 names
# on the Linux side.
LC_ALL=C.UTF-8
export WINEDEBUG WINEDLLOVERRIDES LC_ALL
wine=${WINE:-/usr/lib/wine/wine64}
wineserver=${WINESERVER:-/usr/lib/wine/wineserver}
if [ ! -f "$prefix.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix.ready" ]; then
      rm -rf "$prefix" "$prefix.partial"
      WINEPREFIX=$prefix.partial "$wine" wineboot --init >/dev/null 2>&1 </dev/null
      WINEPREFIX=$prefix.partial "$wineserver" -w
      mv "$prefix.partial" "$prefix"
      touch "$prefix.ready"
    fi
  ) 9>"$prefix.lock"
fi
[ "${1-}" = "--prepare" ] && exit 0
WINEPREFIX=$prefix
export WINEPREFIX
# Now and then, with many programs starting at once, the emulator ends a program before it
# has run any of its code: a failure status and not a byte of output (every program run
# here writes something when it fails). Such a start is tried again, twice at most, and
# said on standard error; a program that wrote anything keeps its first result. The
# output is kept in files until the program ends so that an empty one can be told.
out=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -rf "$out"' EXIT
attempt=1
while :; do
  status=0
  "$wine" "$@" >"$out/stdout" 2>"$out/stderr" || status=$?
  if [ "$status" -eq 0 ] || [ -s "$out/stdout" ] || [ -s "$out/stderr" ] || [ "$attempt" -ge 3 ]; then
    break
  fi
  echo "wine-run.sh: $1 ended with status $status before writing anything; starting it again" >&2
  attempt=$((attempt + 1))
done
cat "$out/stdout"
cat "$out/stderr" >&2
exit "$status"
