#!/usr/bin/env bash
# Builds the Debian package trovella_<version>_<arch>.deb in build-pkg/ (or
# $TROVELLA_PACKAGE_BUILD_DIR) and prints its path on the last line. The
# compiler and linker get Debian's own flags (dpkg-buildflags, all hardening
# on); lintian judges the result and any error fails the script. Installs
# what is missing first. Everything but the path goes to standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh >&2

build="${TROVELLA_PACKAGE_BUILD_DIR:-build-pkg}"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Release only for NDEBUG: the optimisation level is dpkg-buildflags' -O2.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DTROVELLA_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >&2
# Only what the package holds: no benchmarks.
cmake --build "$build" --target trovella trovella-cli trovella_package_docs >&2

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$here/$build/trovella_${version}_$(dpkg --print-architecture).deb"
rm -f "$deb"
(cd "$build" && cpack) >&2
[[ -f $deb ]] || { echo "cpack did not make $deb" >&2; exit 1; }

lintian --fail-on error "$deb" >&2
echo "$deb"
