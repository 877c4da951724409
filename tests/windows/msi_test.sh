#!/usr/bin/env bash
# The Windows Installer package under wine, in a prefix of its own: built by
# scripts/package-windows.sh from this build's programs, installed silently
# (files, stripped, shortcut, the "Apps and features" entry; the installed
# trovella-cli.exe scans like the build's), replaced by a later version (one
# entry left), refusing an earlier one, and uninstalled through its entry
# without leaving anything of ours behind: the prefix's files and the user's
# registry hive are compared before and after, and the user's data stays.
#   msi_test.sh WINE_SH PACKAGE_SCRIPT BUILD_DIR TROVELLA_EXE TROVELLA_CLI_EXE
# The two programs are the build's (CTest passes the targets' files); the
# package script must find them in BUILD_DIR, where it looks for them.
set -euo pipefail
wine_sh=$1
package_script=$2
build=$3
program=$4
cli=$5

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[[ -f $program ]] || fail "$program is missing: the Windows program is not built, so there is no package to test"
[[ -f $cli ]] || fail "$cli is missing"
command -v msiinfo >/dev/null || fail "msiinfo (msitools) is missing: scripts/install-deps.sh installs it"

work=$(mktemp -d "${TMPDIR:-/tmp}/trovella-msi-test-XXXXXX")
export WINEPREFIX="$work/prefix"
cleanup() {
  sh "$wine_sh" cleanup
  rm -rf "$work"
}
trap cleanup EXIT
wine() { sh "$wine_sh" run "$@"; }
# Text from wine's console programs: CRLF, and reg export writes UTF-16.
text() { tr -d '\r'; }
# Paths between the two sides: a Linux path is drive Z, drive C is the prefix's.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
linux_path() {
  [[ $1 == [Cc]:\\* ]] || fail "not a path on drive C: $1"
  printf '%s/drive_c%s' "$WINEPREFIX" "$(tr '\\' / <<<"${1:2}")"
}

echo "== packages"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "no project version in $build"
later="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))"
pack() { TROVELLA_WIN_BUILD_DIR="$build" bash "$package_script" --no-build --out "$work/$1" "${@:2}"; }
msi=$(pack current | tail -1)
[[ $msi == "$work/current/trovella-$version-x64.msi" && -f $msi ]] ||
  fail "the script's last line is not the package: $msi"
later_msi=$(pack later --version "$later" | tail -1)
[[ $later_msi == "$work/later/trovella-$later-x64.msi" && -f $later_msi ]] ||
  fail "no package for version $later: $later_msi"
msiinfo suminfo "$msi" | grep -qx 'Source: [0-9]* ([0-9a-f]*)' || fail "no summary information"
# Word count bit 8: no elevated privileges needed.
(($(msiinfo suminfo "$msi" | sed -n 's/^Source: \([0-9]*\).*/\1/p') & 8)) ||
  fail "the package asks for elevated privileges"
# Every package is a product of its own: two builds of one version differ;
# a build number given makes the code reproducible.
code_of() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }
rebuilt_msi=$(pack rebuilt | tail -1)
[[ -f $rebuilt_msi ]] || fail "no rebuilt package: $rebuilt_msi"
[[ $(code_of "$msi") =~ ^\{[0-9A-F-]{36}\}$ ]] || fail "no product code in $msi: $(code_of "$msi")"
[[ $(code_of "$rebuilt_msi") != "$(code_of "$msi")" ]] || fail "two builds of $version have one product code"
numbered() { TROVELLA_BUILD_NUMBER=$1 pack "build-$1-$2" | tail -1; }
[[ $(code_of "$(numbered 41 a)") == "$(code_of "$(numbered 41 b)")" ]] ||
  fail "build 41 packed twice has two product codes"
[[ $(code_of "$(numbered 41 a)") != "$(code_of "$(numbered 42 a)")" ]] ||
  fail "builds 41 and 42 have one product code"
# The same version upgrades (the maximum inclusive), a newer one is refused.
upgrade_rows=$(msiinfo export "$msi" Upgrade | tr -d '\r' | tail -n +4 | cut -f2,3,5,7 | LC_ALL=C sort)
[[ $upgrade_rows == $'\t'"$version"$'\t513\tWIX_UPGRADE_DETECTED'$'\n'"$version"$'\t\t2\tWIX_DOWNGRADE_DETECTED' ]] ||
  fail "the Upgrade table is not a major upgrade taking the same version: $upgrade_rows"
# The files-in-use dialog: the programs holding files listed, a button that
# has the Restart Manager close them.
msiinfo export "$msi" Dialog | grep -q '^MsiRMFilesInUse' || fail "no MsiRMFilesInUse dialog"
msiinfo export "$msi" Control | tr -d '\r' | grep -q $'^MsiRMFilesInUse\tList\tListBox\t.*\tFileInUseProcess\t' ||
  fail "the files-in-use dialog lists no programs"
msiinfo export "$msi" ControlEvent | tr -d '\r' | grep -q $'^MsiRMFilesInUse\tClose\tRMShutdownAndRestart\t' ||
  fail "the files-in-use dialog cannot close the programs"
downgrade_message=$(msiinfo export "$msi" LaunchCondition | sed -n 's/^NOT WIX_DOWNGRADE_DETECTED\t//p')
[[ $downgrade_message == *"newer version of Trovella"* ]] ||
  fail "no clear message for a downgrade: '$downgrade_message'"

echo "== signed with the builder's certificate"
# A code-signing certificate of our own, in the PKCS#12 file a builder gives.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Trovella test signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
echo 'test password' >"$work/password"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/sign.p12" \
  -passout "file:$work/password"
signed_msi=$(TROVELLA_SIGN_PKCS12="$work/sign.p12" TROVELLA_SIGN_PASSWORD_FILE="$work/password" pack signed | tail -1)
verify() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1 ||
  fail "$1 is not signed with the test certificate: $(cat "$work/verify.log")"; }
verify "$signed_msi"
mkdir -p "$work/signed/files"
msiextract -C "$work/signed/files" "$signed_msi" >/dev/null
for exe in trovella.exe trovella-cli.exe; do
  found=$(find "$work/signed/files" -name "$exe" | head -1)
  [[ -n $found ]] || fail "no $exe in the signed package"
  verify "$found"
done
# Unsigned by default: the build's own programs, as they are.
if osslsigncode verify -in "$msi" >/dev/null 2>&1; then fail "the package is signed without a certificate"; fi

echo "== a prefix of its own"
sh "$wine_sh" setup
localappdata_windows=$(wine cmd /c 'echo %LOCALAPPDATA%' | text)
localappdata=$(linux_path "$localappdata_windows")
appdata=$(linux_path "$(wine cmd /c 'echo %APPDATA%' | text)")
installdir="$localappdata/Programs/Trovella"
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Trovella.lnk"
# The program's data from an earlier run: the package never owns it.
userdata="$localappdata/com.trovella.app/EBWebView/Local Storage/leveldb"
mkdir -p "$userdata" && echo language-zh >"$userdata/000003.log"

files() { (cd "$WINEPREFIX" && find drive_c | LC_ALL=C sort); }
# The user's hive as one line per key and one per value, the key in front;
# continued lines (long binary values) joined.
hive() {
  wine reg export HKCU 'C:\hkcu.reg' /y >/dev/null
  iconv -f UTF-16 -t UTF-8 "$WINEPREFIX/drive_c/hkcu.reg" | text | awk '
    NR == 1 { next }
    /^\[/ { key = $0; print key; next }
    /^$/ { next }
    { line = line $0 }
    /\\$/ { sub(/\\$/, "", line); next }
    { print key "\t" line; line = "" }' | LC_ALL=C sort
  rm "$WINEPREFIX/drive_c/hkcu.reg"
}
files >"$work/files.before"
hive >"$work/hive.before"

reg_values() { wine reg query "$@" 2>/dev/null | text; }
# "Apps and features" entries named Trovella, wherever wine keeps them, one
# line each: key, DisplayVersion, Publisher, UninstallString.
entries() {
  local root
  for root in HKCU HKLM; do
    reg_values "$root\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s || true
  done | awk -F '    ' '
    function flush() { if (v["DisplayName"] == "Trovella")
      print key "|" v["DisplayVersion"] "|" v["Publisher"] "|" v["UninstallString"]; delete v }
    /^HKEY_/ { flush(); key = $0; next }
    NF >= 4 { v[$2] = $4 }
    END { flush() }'
}
product_code() { sed 's/.*\\\({[0-9A-F-]*}\)|.*/\1/' <<<"$1"; }
# A GUID as Windows Installer's keys spell it: each of the first three groups
# reversed, each byte of the rest with its two digits swapped.
packed() {
  local h=${1//[\{\}-]/} out="" i
  [[ ${#h} == 32 ]] || { echo "$1"; return; }
  for i in 7 6 5 4 3 2 1 0 11 10 9 8 15 14 13 12; do out+=${h:i:1}; done
  for ((i = 16; i < 32; i += 2)); do out+=${h:i+1:1}${h:i:1}; done
  echo "$out"
}
# The icon "Apps and features" shows: the per-user product's ProductIcon.
product_icon() {
  reg_values 'HKCU\Software\Microsoft\Installer\Products' /s | awk -F '    ' '
    /^HKEY_/ { if (name == "Trovella") print icon; name = icon = ""; next }
    $2 == "ProductName" { name = $4 }
    $2 == "ProductIcon" { icon = $4 }
    END { if (name == "Trovella") print icon }'
}
expected_files() {
  echo trovella-cli.exe
  echo trovella.exe
  if [[ -f "$(dirname "$program")/WebView2Loader.dll" ]]; then echo WebView2Loader.dll; fi
}
# A Windows path naming the program's icon: an .ico file of six images.
is_icon() {
  [[ -n $1 ]] && [[ $(od -An -tx1 -N6 "$(linux_path "$1")" 2>/dev/null) == " 00 00 01 00 06 00" ]]
}
check_installed() { # VERSION
  local got entry
  got=$(cd "$installdir" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)
  [[ $got == "$(expected_files | LC_ALL=C sort)" ]] || fail "files in $installdir: $got"
  cmp "$installdir/trovella.exe" "$program"
  cmp "$installdir/trovella-cli.exe" "$cli"
  # Shipped stripped: the debugging sections would be most of each file.
  local exe sections
  for exe in trovella.exe trovella-cli.exe; do
    sections=$(x86_64-w64-mingw32-objdump -h "$installdir/$exe")
    [[ $sections == *"file format pei-x86-64"* ]] || fail "objdump cannot read the installed $exe"
    [[ $sections != *.debug_* ]] || fail "the installed $exe is not stripped"
  done
  if [[ -f "$(dirname "$program")/WebView2Loader.dll" ]]; then
    cmp "$installdir/WebView2Loader.dll" "$(dirname "$program")/WebView2Loader.dll"
  fi

  [[ -f $shortcut ]] || fail "no Start-menu shortcut at $shortcut"
  # The link's target and icon, as the shell link stores them.
  local link icon
  link=$(strings -a "$shortcut" && strings -a -el "$shortcut")
  grep -qixF "$localappdata_windows\\Programs\\Trovella\\trovella.exe" <<<"$link" ||
    fail "the shortcut does not start trovella.exe: $link"
  icon=$(grep -oi '[a-z]:\\.*\.ico$' <<<"$link" | head -1)
  is_icon "$icon" || fail "the shortcut has no icon: $link"

  entry=$(entries)
  [[ $(wc -l <<<"$entry") == 1 && -n $entry ]] || fail "not one entry in Apps and features: $entry"
  IFS='|' read -r _ displayversion publisher uninstall <<<"$entry"
  [[ $displayversion == "$1" ]] || fail "the entry says version $displayversion, not $1"
  [[ $publisher == trovella ]] || fail "the entry's publisher is '$publisher'"
  [[ $uninstall == "MsiExec.exe /X$(product_code "$entry")" ]] ||
    fail "the entry's uninstall command is '$uninstall'"
  icon=$(product_icon)
  is_icon "$icon" || fail "the entry has no icon: '$icon'"
}

echo "== install $version"
wine msiexec /i "$(windows_path "$msi")" /qn || fail "installing $msi failed with status $?"
check_installed "$version"
first_code=$(product_code "$(entries)")
echo "entry: $(entries)"

echo "== the same version rebuilt replaces it"
wine msiexec /i "$(windows_path "$rebuilt_msi")" /qn || fail "installing the rebuilt $version failed with status $?"
check_installed "$version"
rebuilt_code=$(product_code "$(entries)")
[[ $rebuilt_code == "$(code_of "$rebuilt_msi")" && $rebuilt_code != "$first_code" ]] ||
  fail "the rebuilt package did not replace the first: entry $(entries)"

echo "== the installed trovella-cli.exe scans like the build's"
tree="$work/tree"
mkdir -p "$tree/web/node_modules/pkg" "$tree/web/src" "$tree/rs/target/debug"
head -c 1000 /dev/zero >"$tree/web/node_modules/pkg/index.js"
head -c 10 /dev/zero >"$tree/web/src/main.js"
head -c 4000 /dev/zero >"$tree/rs/target/debug/app"
find "$tree" -exec touch -h -d @1700000000 {} +
wtree=$(windows_path "$tree")
want=$(wine "$cli" scan "$wtree")
got=$(wine "$installdir/trovella-cli.exe" scan "$wtree")
[[ $want == *'node_modules'*'target'* || $want == *'target'*'node_modules'* ]] ||
  fail "the build's trovella-cli.exe did not find the tree's folders: $want"
[[ $got == "$want" ]] || fail "reports differ: installed $got, build $want"

echo "== upgrade to $later"
wine msiexec /i "$(windows_path "$later_msi")" /qn || fail "upgrading to $later failed with status $?"
check_installed "$later"
later_code=$(product_code "$(entries)")
[[ $later_code != "$first_code" ]] || fail "the later version has the same product code"

echo "== $version after $later is refused"
status=0
wine msiexec /i "$(windows_path "$msi")" /qn || status=$?
# 1603 (ERROR_INSTALL_FAILURE), as wine's exit status modulo 256.
((status == 1603 % 256)) || fail "installing the earlier version gave status $status, not 1603"
check_installed "$later"

echo "== uninstall through the entry"
uninstall=$(entries | cut -d'|' -f4)
# shellcheck disable=SC2086  # the command line as Windows runs it
wine $uninstall /qn || fail "'$uninstall /qn' failed with status $?"
[[ -z $(entries) ]] || fail "the entry is still there: $(entries)"
[[ -f "$userdata/000003.log" ]] || fail "the user's data was removed"

files >"$work/files.after"
hive >"$work/hive.after"
# Windows Installer's own folders and keys (empty once nothing is installed)
# stay, as they do on Windows; nothing else may differ.
added_files=$(LC_ALL=C comm -13 "$work/files.before" "$work/files.after" |
  grep -vx -e 'drive_c/windows/Installer' -e 'drive_c/users/[^/]*/AppData/Roaming/Microsoft/Installer' || true)
removed_files=$(LC_ALL=C comm -23 "$work/files.before" "$work/files.after")
for dir in drive_c/windows/Installer drive_c/users/*/AppData/Roaming/Microsoft/Installer; do
  [[ ! -d "$WINEPREFIX/$dir" || -z "$(ls -A "$WINEPREFIX/$dir")" ]] ||
    fail "$dir still holds: $(ls -A "$WINEPREFIX/$dir")"
done
added_keys=$(LC_ALL=C comm -13 "$work/hive.before" "$work/hive.after" |
  grep -vx '\[HKEY_CURRENT_USER\\Software\\Microsoft\\Installer\(\\[A-Za-z]*\)\?\]' || true)
removed_keys=$(LC_ALL=C comm -23 "$work/hive.before" "$work/hive.after")
[[ -z $added_files && -z $removed_files ]] ||
  fail "files left behind:"$'\n'"$added_files"$'\n'"files removed:"$'\n'"$removed_files"
[[ -z $added_keys && -z $removed_keys ]] ||
  fail "registry left behind:"$'\n'"$added_keys"$'\n'"registry removed:"$'\n'"$removed_keys"
# The machine's part of Windows Installer's records and of "Apps and
# features", where wine keeps the entry: nothing names our product, its
# upgrade code or either product code (also in their packed form).
wine reg export 'HKLM\Software\Microsoft\Windows\CurrentVersion' 'C:\hklm.reg' /y >/dev/null
machine=$(iconv -f UTF-16 -t UTF-8 "$WINEPREFIX/drive_c/hklm.reg" | text)
rm "$WINEPREFIX/drive_c/hklm.reg"
upgrade_code=$(msiinfo export "$msi" Property | sed -n 's/^UpgradeCode\t//p')
for name in Trovella "$upgrade_code" "$first_code" "$rebuilt_code" "$later_code"; do
  for form in "$name" "$(packed "$name")"; do
    left=$(grep -iF -- "$form" <<<"$machine" || true)
    [[ -z $left ]] || fail "the machine's hive still holds $form:"$'\n'"$left"
  done
done
echo "installed, upgraded to $later, refused $version, removed: nothing left"
