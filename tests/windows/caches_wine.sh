#!/bin/sh
# trovella-cli.exe caches under wine: the catalogue's Windows places in the
# prefix's own profile (%USERPROFILE%, %LOCALAPPDATA%), a cache moved by its
# variable found only there, nothing else offered; then each cleaned through
# delete with its root and root_id, and everything beside them left as it was.
#   caches_wine.sh WINE_SH TROVELLA_CLI_EXE
set -eu
wine_sh=$1
exe=$2
export LC_ALL=C.UTF-8
: "${WINEPREFIX:?WINEPREFIX names the private prefix}"
profile="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}"
[ -d "$profile" ] || { echo "no profile folder at $profile" >&2; exit 1; }
work=$(mktemp -d /tmp/trovella-caches-wine-XXXXXX)
made="$profile/.gradle $profile/.cargo $profile/.nuget $profile/go $profile/AppData/Local/pip
      $profile/AppData/Local/npm-cache $profile/AppData/Local/go-build"
# shellcheck disable=SC2086
trap 'rm -rf "$work" $made' EXIT
put() { mkdir -p "$(dirname "$1")" && head -c "$2" /dev/zero >"$1"; }
put "$profile/.gradle/caches/modules-2/a.jar" 123
put "$profile/.gradle/gradle.properties" 7
put "$profile/.cargo/registry/cache/index/serde.crate" 45
put "$profile/.cargo/bin/cargo.exe" 9
put "$profile/.cargo/credentials.toml" 3
put "$profile/.nuget/packages/newtonsoft.json/13.0.1/x.nupkg" 11
put "$profile/AppData/Local/pip/Cache/http/w" 67
put "$profile/AppData/Local/npm-cache/_cacache/index-v5/i" 89
put "$profile/AppData/Local/npm-cache/_logs/debug.log" 5
# Go's module cache at its default place, and moved: only the moved one counts.
put "$profile/go/pkg/mod/example.com/m@v1/go.mod" 999
put "$work/gomod/example.com/m@v1/go.mod" 21
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

report=$(GOMODCACHE=$(winpath "$work/gomod") sh "$wine_sh" run "$exe" caches)
node -e '
  const [text, work] = process.argv.slice(1);
  const r = JSON.parse(text);
  const got = r.caches.map((c) => [c.name, c.path, c.bytes]).sort();
  const win = (p) => "Z:" + p.replaceAll("/", "\\");
  const up = "C:\\users\\" + (process.env.USER || require("os").userInfo().username);
  const want = [
    ["Cargo registry downloads", up + "\\.cargo\\registry\\cache", 45],
    ["Go module cache", win(work + "/gomod"), 21],
    ["Gradle caches", up + "\\.gradle\\caches", 123],
    ["NuGet packages", up + "\\.nuget\\packages", 11],
    ["npm cache", up + "\\AppData\\Local\\npm-cache\\_cacache", 89],
    ["pip cache", up + "\\AppData\\Local\\pip\\Cache", 67],
  ].sort();
  require("assert").deepStrictEqual(got, want);
  if (r.total_bytes !== 45 + 21 + 123 + 11 + 89 + 67) throw new Error("total " + r.total_bytes);
  for (const c of r.caches) {
    if (c.root !== c.path.slice(0, c.path.lastIndexOf("\\"))) throw new Error("root of " + c.path);
    if (c.in_use !== "") throw new Error("in use: " + c.path + " " + c.in_use);
  }
' "$report" "$work" || { echo "report: $report" >&2; exit 1; }

# Each removed beneath its own folder; what lies beside them stays.
node -e '
  for (const c of JSON.parse(process.argv[1]).caches) console.log([c.root, c.root_id, c.path].join("\t"));
' "$report" | while IFS="$(printf '\t')" read -r root id path; do
  out=$(sh "$wine_sh" run "$exe" delete --root "$root" --root-id "$id" "$path")
  case "$out" in
    *'"failed":[]'*) ;;
    *) echo "cleanup of $path: $out" >&2; exit 1 ;;
  esac
done
for gone in .gradle/caches .cargo/registry/cache .nuget/packages AppData/Local/pip/Cache \
            AppData/Local/npm-cache/_cacache; do
  [ ! -e "$profile/$gone" ] || { echo "$gone is still there" >&2; exit 1; }
done
[ ! -e "$work/gomod" ] || { echo "the moved module cache is still there" >&2; exit 1; }
for kept in .gradle/gradle.properties .cargo/bin/cargo.exe .cargo/credentials.toml \
            AppData/Local/npm-cache/_logs/debug.log go/pkg/mod/example.com/m@v1/go.mod; do
  [ -f "$profile/$kept" ] || { echo "$kept was removed" >&2; exit 1; }
done
echo "tool caches under wine: found, moved, cleaned"
