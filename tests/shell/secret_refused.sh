#!/bin/sh
# The Linux window refuses to open when the kernel's random generator fails,
# rather than give the page's bridge a secret anyone could guess; with it
# working the program goes on to open its display (none here, so that it
# ends there instead of showing a window).
#   secret_refused.sh TROVELLA_NARROW TROVELLA
set -u
narrow="$1"
trovella="$2"
unset DISPLAY WAYLAND_DISPLAY
fails=0
check() {  # what, expected status, expected text, status, output
  if [ "$4" -ne "$2" ] || ! printf '%s' "$5" | grep -qF "$3"; then
    echo "$1: status $4 (expected $2), output:" >&2
    printf '%s\n' "$5" >&2
    echo "expected it to hold: $3" >&2
    fails=1
  fi
}
out=$("$narrow" --refuse getrandom 38 -- "$trovella" 2>&1)
check "getrandom refused" 1 \
  "error while running the application: the bridge's secret cannot be made: getrandom: Function not implemented" \
  $? "$out"
out=$("$trovella" 2>&1)
check "getrandom working" 1 "cannot open a display" $? "$out"
exit $fails
