#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack, checks its control
# fields and exact contents, has lintian judge it, then runs both programs
# unpacked from it (dpkg -x into a temporary folder, so nothing on the machine
# changes): the command line on a small tree, and the window through the
# end-to-end shell suite. Run by CTest, which sets BUILD_DIR, SOURCE_DIR,
# VERSION, CPACK, LINTIAN, XVFB_RUN and NODE.
set -euo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/trovella-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "== building the package"
"$CPACK" --config "$BUILD_DIR/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$work/out/trovella_${VERSION}_$(dpkg --print-architecture).deb"
[[ -f $deb ]] || fail "expected $deb; cpack made: $(ls "$work/out")"

echo "== control fields"
dpkg-deb --field "$deb"
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == trovella && $(field Version) == "$VERSION" ]] || fail "package name or version"
for name in Maintainer Section Priority Description; do
  [[ -n $(field "$name") ]] || fail "no $name field"
done
# Computed by dpkg-shlibdeps from what the binaries link: a few that must be there.
depends=$(field Depends)
names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libtbb12 libgtk-3-0 libwebkit2gtk-4.1-0; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done

echo "== contents"
expected="./usr/bin/trovella
./usr/bin/trovella-cli
./usr/share/applications/com.trovella.app.desktop
./usr/share/doc/trovella/changelog.gz
./usr/share/doc/trovella/copyright
$(for size in 16 24 32 48 64 128 256; do
  echo "./usr/share/icons/hicolor/${size}x${size}/apps/com.trovella.app.png"
done)
./usr/lib/systemd/user/trovella-clean.service
./usr/lib/systemd/user/trovella-clean.timer
./usr/share/man/man1/trovella-cli.1.gz
./usr/share/man/man1/trovella.1.gz
./usr/share/metainfo/com.trovella.app.metainfo.xml"
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)
[[ $actual == "$(LC_ALL=C sort <<<"$expected")" ]] ||
  fail "contents differ:$(diff <(LC_ALL=C sort <<<"$expected") <(echo "$actual") | sed 's/^/ /')"

root="$work/root"
dpkg -x "$deb" "$root"
data="$SOURCE_DIR/data"
cmp "$root/usr/share/applications/com.trovella.app.desktop" "$data/com.trovella.app.desktop"
cmp "$root/usr/share/metainfo/com.trovella.app.metainfo.xml" "$data/com.trovella.app.metainfo.xml"
cmp "$root/usr/share/doc/trovella/copyright" "$data/copyright"
for unit in trovella-clean.service trovella-clean.timer; do
  cmp "$root/usr/lib/systemd/user/$unit" "$data/$unit"
done
for size in 16 24 32 48 64 128 256; do
  cmp "$root/usr/share/icons/hicolor/${size}x${size}/apps/com.trovella.app.png" \
    "$data/icons/com.trovella.app-$size.png"
done
for bin in trovella trovella-cli; do
  [[ -x $root/usr/bin/$bin ]] || fail "$bin is not executable"
done

echo "== lintian"
"$LINTIAN" --fail-on error --display-info "$deb" || fail "lintian reports errors"

echo "== trovella-cli from the package"
tree="$work/tree"
mkdir -p "$tree/app/node_modules/left-pad" "$tree/app/src"
printf 'module.exports = 1;\n' >"$tree/app/node_modules/left-pad/index.js"
printf 'console.log(1);\n' >"$tree/app/src/main.js"
report=$("$root/usr/bin/trovella-cli" scan "$tree")
echo "$report"
[[ $report == *"\"path\":\"$tree/app/node_modules\""* ]] || fail "the scan did not report app/node_modules"

echo "== the window from the package (end-to-end shell suite)"
TROVELLA_BINARY="$root/usr/bin/trovella" "$XVFB_RUN" -a -s "-screen 0 1280x1024x24" \
  "$NODE" --test "$SOURCE_DIR/tests/e2e/shell.test.mjs"
