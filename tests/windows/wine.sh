#!/bin/sh
# Runs the Windows tests under wine, in one private prefix per test run.
#   wine.sh setup           makes a fresh prefix at $WINEPREFIX, set to Windows 10
#   wine.sh run PROGRAM ... runs a Windows program in it
#   wine.sh cleanup         stops its wine server (and display) and removes it
#   wine.sh gui-setup       the same as setup, on a display of its own (Xvfb),
#                           for the tests of windows and dialogs
# CTest runs setup and cleanup as fixtures around the tests.
set -eu
: "${WINEPREFIX:?WINEPREFIX names the private prefix}"
export WINEPREFIX
# No debug chatter on the tests' output; no Mono or Gecko, which a new prefix
# would otherwise try to download and install; no menu entries or icons on
# the Linux desktop for the shortcuts a test installs (winemenubuilder).
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# A new prefix needs no display; a GUI prefix has its own, written beside it.
unset DISPLAY WAYLAND_DISPLAY
display_file="$WINEPREFIX.display"
xvfb_pid_file="$WINEPREFIX.xvfb"
if [ -s "$display_file" ] && [ "${1:-}" != gui-setup ]; then
  DISPLAY=":$(cat "$display_file")"
  export DISPLAY
fi

stop_display() {
  if [ -s "$xvfb_pid_file" ]; then
    kill "$(cat "$xvfb_pid_file")" 2>/dev/null || true
  fi
  rm -f "$display_file" "$xvfb_pid_file"
}

case "${1:-}" in
  gui-setup)
    # A wine server first started without a display keeps failing window
    # calls later: this prefix is made and used under Xvfb only.
    wineserver -k 2>/dev/null || true
    stop_display
    rm -f "$display_file.tmp"
    # -displayfd picks a free display and writes its number once it is ready.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file.tmp" \
      </dev/null >/dev/null 2>&1 &
    echo $! >"$xvfb_pid_file"
    tries=0
    until [ -s "$display_file.tmp" ]; do
      tries=$((tries + 1))
      if [ "$tries" -gt 100 ]; then
        echo "Xvfb did not start" >&2
        exit 1
      fi
      sleep 0.1
    done
    mv "$display_file.tmp" "$display_file"
    DISPLAY=":$(cat "$display_file")"
    export DISPLAY
    TROVELLA_WINE_GUI=1 exec sh "$0" setup
    ;;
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
    if [ -n "${TROVELLA_WINE_GUI:-}" ]; then
      # Windows the window manager does not manage: with none on Xvfb, wine
      # would wait 2 s for one at every window that closes.
      wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    fi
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
    stop_display
    rm -rf "$WINEPREFIX"
    ;;
  *)
    echo "usage: wine.sh setup|gui-setup|run PROGRAM [ARG...]|cleanup" >&2
    exit 2
    ;;
esac
