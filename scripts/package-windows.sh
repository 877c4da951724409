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
for tool in wixl convert sha1sum; do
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

# The product code is a name-based (version 5) UUID of the version under the
# upgrade code: every build of one version gets the same, every version a
# different one, as a major upgrade needs.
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
product_code=$(uuid5 "$upgrade_code" "Trovella $version x64")

out="${out:-$build}"
mkdir -p "$out"
out=$(cd "$out" && pwd)
msi="$out/trovella-$version-x64.msi"
rm -f "$msi"
(cd "$stage" && wixl --arch x64 -D "Version=$version" -D "ProductCode=$product_code" \
  "${defines[@]}" -o "$msi" "$wxs") >&2 || fail "wixl failed"
[[ -f "$msi" ]] || fail "wixl made no $msi"
echo "$msi"
