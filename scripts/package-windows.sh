#!/usr/bin/env bash
# Builds the Windows Installer package trovella-<version>-x64.msi with wixl
# (msitools) from data/windows/trovella.wxs and prints its path on the last
# line; everything else goes to standard error.
#
#   scripts/package-windows.sh [--no-build] [--version X.Y.Z] [--out DIR]
#
# First cross-builds the Windows programs (scripts/build-windows.sh, which
# installs what is missing), unless --no-build: then it packs what the build
# folder already holds (the tests do this). The build folder is build-win/,
# or $TROVELLA_WIN_BUILD_DIR as for build-windows.sh; the package goes there
# too, or to --out. --version packs the same programs under another version
# (the tests build a later and an earlier package this way); the default is
# the project's version.
#
# The package holds <build>/shell/trovella.exe, <build>/cli/trovella-cli.exe
# and, only if the build put one beside trovella.exe,
# <build>/shell/WebView2Loader.dll. A missing program fails the script.
#
# Every package gets a product code of its own, so a package rebuilt at the
# same version replaces the installed one (a major upgrade that takes the
# same version) instead of failing with error 1638: from the version and
# $TROVELLA_BUILD_NUMBER when the builder gives one (the same build number
# gives the same code), else generated.
#
# Signing, off unless the builder gives a certificate (osslsigncode):
#   TROVELLA_SIGN_PKCS12         the certificate and its key, a PKCS#12 file
#   TROVELLA_SIGN_PASSWORD_FILE  a file holding its password (optional)
#   TROVELLA_SIGN_TIMESTAMP      an RFC 3161 time-stamping URL (optional)
# signs trovella.exe and trovella-cli.exe before they are packed, then the
# package. WebView2Loader.dll is Microsoft's, signed by Microsoft, and stays
# as it is.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

fail() {
  echo "package-windows.sh: $*" >&2
  exit 1
}

build_first=1
version=""
out=""
while (($#)); do
  case "$1" in
    --no-build) build_first=0 ;;
    --version)
      (($# >= 2)) || fail "--version needs a value"
      version=$2
      shift
      ;;
    --out)
      (($# >= 2)) || fail "--out needs a value"
      out=$2
      shift
      ;;
    *) fail "unknown argument $1 (usage: package-windows.sh [--no-build] [--version X.Y.Z] [--out DIR])" ;;
  esac
  shift
done

build="${TROVELLA_WIN_BUILD_DIR:-build-win}"
[[ "$build" = /* ]] || build="$here/$build"
if ((build_first)); then
  TROVELLA_WIN_BUILD_DIR="$build" bash scripts/build-windows.sh >&2
fi
for tool in wixl msibuild msiinfo convert sha1sum; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

if [[ -z "$version" ]]; then
  [[ -f "$build/CMakeCache.txt" ]] || fail "no Windows build in $build (scripts/build-windows.sh makes it)"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
fi
# Windows Installer compares only major.minor.build, each within its range.
if [[ ! "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || ((10#${BASH_REMATCH[1]} > 255 ||
  10#${BASH_REMATCH[2]} > 255 || 10#${BASH_REMATCH[3]} > 65535)); then
  fail "version '$version' is not major.minor.build (at most 255.255.65535)"
fi

program="$build/shell/trovella.exe"
cli="$build/cli/trovella-cli.exe"
[[ -f "$program" ]] || fail "$program is missing: the Windows program (CMake target trovella in shell/) is not built, so there is nothing to package"
[[ -f "$cli" ]] || fail "$cli is missing: trovella-cli.exe is not built"

# wixl finds the files the source names in the folder it runs in.
stage=$(mktemp -d "${TMPDIR:-/tmp}/trovella-msi-XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$program" "$cli" "$stage/"

# Signs FILE in place when the builder gave a certificate; $2 is the
# description Windows shows for it.
sign() {
  [[ -n "${TROVELLA_SIGN_PKCS12:-}" ]] || return 0
  command -v osslsigncode >/dev/null || fail "osslsigncode is missing (scripts/install-deps.sh installs it)"
  [[ -f "$TROVELLA_SIGN_PKCS12" ]] || fail "TROVELLA_SIGN_PKCS12: no file $TROVELLA_SIGN_PKCS12"
  local args=(sign -pkcs12 "$TROVELLA_SIGN_PKCS12" -h sha256 -n "$2")
  if [[ -n "${TROVELLA_SIGN_PASSWORD_FILE:-}" ]]; then args+=(-readpass "$TROVELLA_SIGN_PASSWORD_FILE"); fi
  if [[ -n "${TROVELLA_SIGN_TIMESTAMP:-}" ]]; then args+=(-ts "$TROVELLA_SIGN_TIMESTAMP"); fi
  osslsigncode "${args[@]}" -in "$1" -out "$1.signed" >&2 || fail "signing $1 failed"
  mv "$1.signed" "$1"
  echo "signed $(basename "$1")" >&2
}
sign "$stage/trovella.exe" "Trovella"
sign "$stage/trovella-cli.exe" "Trovella command line"
defines=()
# The WebView2 loader goes in exactly when the build put it beside the program
# (linked against the DLL rather than the static loader).
if [[ -f "$build/shell/WebView2Loader.dll" ]]; then
  cp "$build/shell/WebView2Loader.dll" "$stage/"
  defines+=(-D WebView2Loader=yes)
  echo "packing WebView2Loader.dll beside trovella.exe" >&2
fi
# The program's icon, the same images and order as the programs' own.
icons=()
for size in 32 16 24 48 64 256; do
  icons+=("$here/data/icons/com.trovella.app-$size.png")
done
convert "${icons[@]}" "$stage/trovella.ico"

# The product code: a name-based (version 5) UUID of the version and the
# build number under the upgrade code, or, without a build number, a random
# one. Either way a rebuilt package is a new product, which a major upgrade
# replaces.
wxs="$here/data/windows/trovella.wxs"
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9A-Fa-f-]\{36\}\)".*/\1/p' "$wxs")
[[ -n "$upgrade_code" ]] || fail "no UpgradeCode in $wxs"
uuid5() {
  local namespace=${1//-/} h
  h=$( {
    printf "$(sed 's/../\\x&/g' <<<"$namespace")"
    printf '%s' "$2"
  } | sha1sum | cut -c1-32)
  printf '%s-%s-5%s-%02x%s-%s\n' "${h:0:8}" "${h:8:4}" "${h:13:3}" \
    $(((0x${h:16:2} & 0x3f) | 0x80)) "${h:18:2}" "${h:20:12}" | tr a-f A-F
}
if [[ -n "${TROVELLA_BUILD_NUMBER:-}" ]]; then
  [[ "$TROVELLA_BUILD_NUMBER" =~ ^[0-9A-Za-z._-]+$ ]] ||
    fail "TROVELLA_BUILD_NUMBER '$TROVELLA_BUILD_NUMBER' is not a build number (letters, digits, . _ -)"
  product_code=$(uuid5 "$upgrade_code" "Trovella $version x64 build $TROVELLA_BUILD_NUMBER")
else
  product_code=$(tr a-f A-F </proc/sys/kernel/random/uuid)
fi

out="${out:-$build}"
mkdir -p "$out"
out=$(cd "$out" && pwd)
msi="$out/trovella-$version-x64.msi"
rm -f "$msi"
(cd "$stage" && wixl --arch x64 -D "Version=$version" -D "ProductCode=$product_code" \
  "${defines[@]}" -o "$msi" "$wxs") >&2 || fail "wixl failed"
[[ -f "$msi" ]] || fail "wixl made no $msi"

# What wixl cannot author, added to its tables with msibuild.
tables="$stage/tables"
mkdir -p "$tables"
# The major upgrade takes the same version too (wixl has no
# AllowSameVersionUpgrades): the upgrade row's maximum is made inclusive
# (msidbUpgradeAttributesVersionMaxInclusive, 512).
msiinfo export "$msi" Upgrade | tr -d '\r' |
  awk -F '\t' 'BEGIN { OFS = "\t" } NR > 3 && $7 == "WIX_UPGRADE_DETECTED" { if (int($5 / 512) % 2 == 0) $5 += 512; n++ }
    { print } END { exit n == 1 ? 0 : 1 }' >"$tables/Upgrade.idt" ||
  fail "not one upgrade row to widen in $msi"
# The files-in-use dialog of Windows Installer with the Restart Manager: a
# running Trovella is listed and closed (it ends on WM_ENDSESSION) instead of
# a restart being asked for.
cp "$here/data/windows/rm-files-in-use/"*.idt "$tables/"
for table in "$tables"/*.idt; do
  msibuild "$msi" -i "$table" >&2 || fail "msibuild could not add $(basename "$table") to $msi"
done
sign "$msi" "Trovella $version"
echo "$msi"
