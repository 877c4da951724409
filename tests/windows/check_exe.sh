#!/bin/sh
# trovella.exe as a file: a 64-bit (PE32+) program for the GUI subsystem,
# with resources, importing no WebView2 DLL (the loader is loaded at run
# time, so a missing one ends in the error dialog) and no MinGW runtime DLL
# (linked statically: one file besides the loader), no function Windows 10
# 1607 lacks (the oldest Windows it starts on; later ones are looked up at
# run time), and stripped, as shipped.
#   check_exe.sh trovella.exe
set -eu
exe="$1"
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
fail() {
  echo "$exe: $1" >&2
  exit 1
}
echo "$headers" | grep -q 'file format pei-x86-64' || fail "not a PE32+ file"
echo "$headers" | grep -q '^Magic.*020b' || fail "not PE32+"
echo "$headers" | grep -q 'Subsystem.*(Windows GUI)' || fail "not for the GUI subsystem"
x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.rsrc' || fail "no resources"
imports=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$imports" ] || fail "no imports read"
bad=$(echo "$imports" | grep -i -E 'webview2|libstdc|libgcc|winpthread|libtbb|libgit2|zlib|mingw' || true)
[ -z "$bad" ] || fail "imports $bad"
# Functions of user32 that came after 1607: SetProcessDpiAwarenessContext and
# the dialogs' DPI behaviours in 1703, the rest in 1803.
late=$(echo "$headers" | grep -o -w -E 'SetProcessDpiAwarenessContext|GetDpiAwarenessContextForProcess|GetDpiFromDpiAwarenessContext|SetThreadDpiHostingBehavior|GetThreadDpiHostingBehavior|GetWindowDpiHostingBehavior|SetDialogDpiChangeBehavior|GetDialogDpiChangeBehavior|SetDialogControlDpiChangeBehavior|GetDialogControlDpiChangeBehavior|GetSystemDpiForProcess' | sort -u || true)
[ -z "$late" ] || fail "imports what Windows 10 1607 lacks: $(echo $late)"
debug=$(x86_64-w64-mingw32-objdump -h "$exe" | grep -o -E '\.debug_[a-z_]+' | sort -u || true)
[ -z "$debug" ] || fail "not stripped: it has $(echo $debug)"
echo "imports:" $imports
