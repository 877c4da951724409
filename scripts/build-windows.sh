#!/usr/bin/env bash
# Cross-builds Trovella for 64-bit Windows with Debian's mingw-w64, tests
# included (run them under wine: ctest --test-dir build-win). Prints the path
# of trovella-cli.exe on its last line.
#
# The libraries the Windows build links are built here once and cached
# outside the source tree, keyed by their versions and the compiler's:
#   oneTBB       from Debian's source package (apt-get source onetbb)
#   GoogleTest   from Debian's /usr/src/googletest
# The WebView2 SDK (its header and WebView2Loader.dll) is the NuGet package
# Microsoft.Web.WebView2 at one pinned version, restored with dotnet and
# checked against the package's pinned SHA-512, cached under that version.
# Header-only libraries (nlohmann/json, CLI11) are Debian's, copied on every
# run into a folder of their own so that the cross build never sees
# /usr/include.
# TROVELLA_WIN_CACHE overrides the cache folder, TROVELLA_WIN_BUILD_DIR the build folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

build="${TROVELLA_WIN_BUILD_DIR:-build-win}"
cache="${TROVELLA_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trovella-win}"
toolchain="$here/cmake/mingw-w64-x86_64.cmake"
jobs="${TROVELLA_JOBS:-2}"

gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null ||
  dpkg-query -W -f='${Version}' libgtest-dev)
tbb_version=$(apt-cache showsrc onetbb | sed -n 's/^Version: //p' | sort -V | tail -1)
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
compiler=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
key="tbb-$tbb_version gtest-$gtest_version json-$json_version"
key+=" gcc-$compiler $(sha1sum "$toolchain" | cut -c1-12)"
prefix="$cache/prefix-$(echo "$key" | sha1sum | cut -c1-12)"

build_libraries() {
  local src="$cache/src" work="$cache/work"
  rm -rf "$src" "$work" "$prefix"
  mkdir -p "$src" "$work"
  local common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)

  echo "building oneTBB $tbb_version for Windows (once; cached in $cache)" >&2
  (cd "$src" && apt-get source -qq "onetbb=$tbb_version" >/dev/null)
  local tbb_src
  tbb_src=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'onetbb-*' | head -1)
  # Static, so the programs stay one file; TBB_STRICT would turn this
  # compiler's warnings in oneTBB's sources into errors.
  nice cmake -S "$tbb_src" -B "$work/tbb" "${common[@]}" -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF \
    -DTBB_STRICT=OFF -DTBBMALLOC_BUILD=OFF -DTBB_ENABLE_IPO=OFF >/dev/null
  nice cmake --build "$work/tbb" -j "$jobs" >/dev/null
  cmake --install "$work/tbb" >/dev/null

  echo "building GoogleTest $gtest_version for Windows" >&2
  nice cmake -S /usr/src/googletest -B "$work/gtest" "${common[@]}" >/dev/null
  nice cmake --build "$work/gtest" -j "$jobs" >/dev/null
  cmake --install "$work/gtest" >/dev/null

  rm -rf "$src" "$work"
  echo "$key" >"$prefix/.complete"
}

# Bump both together; the hash is the package file's, as nuget.org lists it
# (base64 of its SHA-512).
webview2_version=1.0.2903.40
webview2_sha512=pDLSrpyma3xyOGXlw3Aowy7XceBdeJbukZzKLVdPCFvyfnn8PrCLylMn6c456ja0TcOOal8IdQCVONDRU2OGkw==
webview2="$cache/webview2-$webview2_version"

restore_webview2() {
  if ! command -v dotnet >/dev/null; then
    echo "the WebView2 SDK comes from NuGet through dotnet (the .NET SDK), which is not on PATH" >&2
    exit 1
  fi
  local work
  work=$(mktemp -d "$cache/webview2-restore.XXXXXX")
  # A project that only downloads the package, for the SDK's own target framework.
  cat >"$work/restore.csproj" <<XML
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>net\$(BundledNETCoreAppTargetFrameworkVersion)</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Microsoft.Web.WebView2" Version="[$webview2_version]" />
  </ItemGroup>
</Project>
XML
  echo "restoring the WebView2 SDK $webview2_version from NuGet" >&2
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$work/restore.csproj" --packages "$work/packages" >&2
  local package="$work/packages/microsoft.web.webview2/$webview2_version"
  local nupkg="$package/microsoft.web.webview2.$webview2_version.nupkg"
  local got
  got=$(openssl dgst -sha512 -binary "$nupkg" | base64 -w0)
  if [[ "$got" != "$webview2_sha512" || "$(cat "$package"/*.nupkg.sha512)" != "$webview2_sha512" ]]; then
    echo "the WebView2 package's SHA-512 is $got, not the pinned $webview2_sha512" >&2
    rm -rf "$work"
    exit 1
  fi
  rm -rf "$webview2"
  mv "$package" "$webview2"
  rm -rf "$work"
  touch "$webview2/.complete"
}

mkdir -p "$cache"
(
  flock 9
  if [[ ! -f "$webview2/.complete" ]]; then
    restore_webview2
    find "$cache" -mindepth 1 -maxdepth 1 -name 'webview2-*' ! -path "$webview2" -exec rm -rf {} +
  fi
) 9>"$cache/.webview2-lock"

(
  # Two builds at once must not build the same prefix into each other.
  flock 9
  if [[ ! -f "$prefix/.complete" ]]; then
    build_libraries
    # Prefixes of older versions are not needed any more.
    find "$cache" -mindepth 1 -maxdepth 1 -name 'prefix-*' ! -path "$prefix" -exec rm -rf {} +
  fi
) 9>"$cache/.lock"

# Their package files find the headers relative to themselves. Copies keep
# their times, so an unchanged header rebuilds nothing.
headers="$cache/headers"
mkdir -p "$headers/include" "$headers/share/cmake"
cp -rup /usr/include/nlohmann /usr/include/CLI "$headers/include/"
cp -rup /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$headers/share/cmake/"

nice cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  "-DTROVELLA_WIN_PREFIX=$prefix;$headers" "-DWEBVIEW2_SDK_DIR=$webview2" \
  -DTROVELLA_WERROR=ON >/dev/null
nice cmake --build "$build" -j "$jobs"

out="$here/$build"
[[ "$build" = /* ]] && out="$build"
for exe in "$out/cli/trovella-cli.exe" "$out/shell/trovella.exe"; do
  if [[ ! -f "$exe" ]]; then
    echo "the build made no $exe" >&2
    exit 1
  fi
  echo "$exe"
done
