#!/bin/sh
# Runs the Windows tests under wine, in one private prefix per test run.
#   wine.sh setup           makes a fresh prefix at $WINEPREFIX, set to Windows 10
#   wine.sh run PROGRAM ... runs a Windows program in it
#   wine.sh cleanup         stops its wine server and removes it
# CTest runs setup and cleanup as fixtures around the tests.
set -eu
: "${WINEPREFIX:?WINEPREFIX names the private prefix}"
export WINEPREFIX
# No debug chatter on the tests' output; no Mono or Gecko, which a new prefix
# would otherwise try to download and install; no menu entries or icons on
# the Linux desktop for the shortcuts a test installs (winemenubuilder).
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# A new prefix needs no display.
unset DISPLAY WAYLAND_DISPLAY

case "${1:-}" in
  setup)
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # A server kept for the whole run keeps every start warm (0.1 s instead
    # of seconds); it leaves by itself a minute after the last program if
    # cleanup never runs. Started before the prefix is made: a persistent
    # server started after the one that made it left the next program
    # waiting a minute.
    wineserver -p60 </dev/null >/dev/null 2>&1
    # The first start makes the prefix (about 15 s); it says Windows 7 until told.
    wineboot -i >/dev/null 2>&1
    wine winecfg /v win10 >/dev/null 2>&1
    # Network shares for the tests of UNC paths: \\trovella\c is drive C,
    # \\trovella\z the Linux root (drive Z).
    mkdir -p "$WINEPREFIX/dosdevices/unc/trovella"
    ln -s ../../../drive_c "$WINEPREFIX/dosdevices/unc/trovella/c"
    ln -s / "$WINEPREFIX/dosdevices/unc/trovella/z"
    [ "$(wine winecfg /v 2>/dev/null | tr -d '\r')" = win10 ] || {
      echo "the wine prefix did not take Windows 10" >&2
      exit 1
    }
    ;;
  run)
    shift
    exec wine "$@"
    ;;
  cleanup)
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    ;;
  *)
    echo "usage: wine.sh setup|run PROGRAM [ARG...]|cleanup" >&2
    exit 2
    ;;
esac
