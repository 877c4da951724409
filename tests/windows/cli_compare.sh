#!/bin/sh
# trovella-cli.exe under wine against the Linux trovella-cli on copies of one
# real tree: the same scan report (paths in Windows form, files tracked by
# git included), the same deletion report, the same tree left behind.
#   cli_compare.sh WINE_SH TROVELLA_CLI_EXE
# The Linux program is $TROVELLA_LINUX_CLI (scripts/test.sh sets it), else
# build/cli/trovella-cli of this checkout.
set -eu
wine_sh=$1
exe=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
linux=${TROVELLA_LINUX_CLI:-$here/build/cli/trovella-cli}
[ -x "$linux" ] || {
  echo "no Linux trovella-cli at $linux to compare with (scripts/test.sh builds it first)" >&2
  exit 1
}
# wine hands the program its arguments from the locale's encoding.
export LC_ALL=C.UTF-8

work=$(mktemp -d /tmp/trovella-cli-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
t="$work/lin"
put() { mkdir -p "$(dirname "$t/$1")" && head -c "$2" /dev/zero >"$t/$1"; }
put web/node_modules/pkg/index.js 1000
put web/node_modules/.bin/tool 10
put web/dist/app.js 300
put web/dist/lib/util.js 1
put web/src/main.js 5
put 目录/target/debug/é 2000
put rs/target/x 4000
put é/build/out 50
put deep/a/b/c/d/e/f/g/h/i/j/coverage/lcov 7
mkdir -p empty/.venv && mv empty "$t/"
# What vouches for a folder: a project file beside it, a cache tag inside.
put web/package.json 2
printf 'Signature: 8a477f597d28d172789f06886806bc55\n# made by cargo\n' >"$t/rs/target/CACHEDIR.TAG"
git -C "$t/web" -c init.defaultBranch=main init -q
printf 'node_modules/\n' >"$t/web/.gitignore"
git -C "$t/web" add dist src .gitignore
git -C "$t/web" -c user.name=t -c user.email=t@example.com commit -q -m one
# Two folders that both show as "t\uFFFD": one whose name is not UTF-8 (wine
# too lists it with U+FFFD) and one with a real U+FFFD.
mkdir -p "$t/amb/t$(printf '\377')" "$t/amb/t$(printf '\357\277\275')"
# A build folder that is a clone of its own: counted through its work tree.
git -C "$t/é/build" -c init.defaultBranch=main init -q
git -C "$t/é/build" add out
find "$t" -exec touch -h -d @1700000000 {} +
cp -a "$t" "$work/win"

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
wroot=$(winpath "$work/win")
run_exe() { sh "$wine_sh" run "$exe" "$@"; }

lin_scan=$("$linux" scan "$t")
win_scan=$(run_exe scan "$wroot")
# The directories' own blocks below a folder (as du counts them), which
# Linux gives and wine does not (it says 0 for a directory).
dir_blocks='
  const fs = require("fs");
  const dirBlocks = (p) => {
    const st = fs.lstatSync(p);
    if (!st.isDirectory()) return 0;
    let sum = st.blocks * 512;
    for (const e of fs.readdirSync(p, { encoding: "buffer" })) {
      sum += dirBlocks(Buffer.concat([Buffer.from(p), Buffer.from("/"), e]));
    }
    return sum;
  };'
# The Linux report with its paths in Windows form, less those blocks, must be
# the Windows report.
node -e "$dir_blocks"'
  const [lin, win, linRoot, winRoot] = process.argv.slice(1);
  const want = JSON.parse(lin);
  for (const d of want.dirs) d.disk_bytes -= dirBlocks(d.path);
  for (const d of want.dirs) d.path = winRoot + d.path.slice(linRoot.length).replaceAll("/", "\\");
  const got = JSON.parse(win);
  // Each names the folder it walked by an id of its own system.
  for (const r of [want, got]) {
    if (!/^[0-9]+:[0-9]+(:b[0-9]+)?(:g[0-9]+)?(:v[0-9]+)?(:f[0-9a-f]{32})?$/.test(r.root_id)) {
      console.error("no root_id:", JSON.stringify(r.root_id));
      process.exit(1);
    }
    delete r.root_id;
  }
  const tracked = want.dirs.map((d) => d.tracked).sort().join();
  const markers = want.dirs.map((d) => d.marker).sort().join();
  if (want.total_count !== 7 || tracked !== "0,0,0,0,0,1,2" ||
      markers !== ",,,,CACHEDIR.TAG,package.json,package.json") {
    console.error("the tree was not what the test expects:", lin);
    process.exit(1);
  }
  // Times count status changes too, which touch and the copy made: the
  // two trees differ by the moment between them.
  for (const key of ["newest", "active"]) {
    got.dirs.forEach((d, i) => {
      if (Math.abs(d[key] - want.dirs[i][key]) > 60) {
        console.error(key, "differs:", d.path, d[key], want.dirs[i][key]);
        process.exit(1);
      }
      delete d[key];
      delete want.dirs[i][key];
    });
  }
  require("assert").deepStrictEqual(got, want);
' "$lin_scan" "$win_scan" "$t" "$wroot" || {
  echo "Linux: $lin_scan" >&2
  echo "Windows: $win_scan" >&2
  exit 1
}

# The same counts of tracked files whatever the spelling of the root: the
# extended form and a network share (wine.sh maps \\trovella\z to /).
for spelt in "\\\\?\\$wroot" "\\\\trovella\\z$(printf '%s' "$work/win" | tr / '\\\\')"; do
  other=$(run_exe scan "$spelt")
  node -e '
    const [a, b] = process.argv.slice(1).map((t) => JSON.parse(t).dirs.map((d) => d.tracked));
    require("assert").deepStrictEqual(b, a);
  ' "$win_scan" "$other" || {
    printf 'root %s: %s\n' "$spelt" "$other" >&2
    exit 1
  }
done

paths() { node -e 'for (const d of JSON.parse(process.argv[1]).dirs) console.log(d.path)' "$1"; }
root_id() { node -e 'console.log(JSON.parse(process.argv[1]).root_id)' "$1"; }
lin_paths=$(paths "$lin_scan")
win_paths=$(paths "$win_scan")
lin_dir_blocks=$(node -e "$dir_blocks"'
  let sum = 0;
  for (const d of JSON.parse(process.argv[1]).dirs) sum += dirBlocks(d.path);
  console.log(sum);
' "$lin_scan")
# A folder moved into the scanned root's place is refused by its id, and
# nothing is touched.
mv "$work/win" "$work/win-scanned" && cp -a "$work/win-scanned" "$work/win"
swapped=$(run_exe delete --root "$wroot" --root-id "$(root_id "$win_scan")" "$wroot\\rs\\target") || true
case "$swapped" in
*'"ok":0,'*'has changed since the scan; scan again'*) ;;
*) echo "a swapped root was not refused: $swapped" >&2 && exit 1 ;;
esac
diff -r "$work/win-scanned" "$work/win" >&2
rm -rf "$work/win" && mv "$work/win-scanned" "$work/win"
IFS='
'
# shellcheck disable=SC2086
lin_del=$("$linux" delete --root "$t" --root-id "$(root_id "$lin_scan")" $lin_paths)
# shellcheck disable=SC2086
win_del=$(run_exe delete --root "$wroot" --root-id "$(root_id "$win_scan")" $win_paths)
unset IFS
# What comes back on disk, less the directories' blocks that wine does not count.
lin_del=$(node -e '
  const r = JSON.parse(process.argv[1]);
  r.freed_disk_bytes -= Number(process.argv[2]);
  console.log(JSON.stringify(r));
' "$lin_del" "$lin_dir_blocks")
[ "$lin_del" = "$win_del" ] || {
  echo "deletion reports differ: Linux $lin_del, Windows $win_del" >&2
  exit 1
}
case "$win_del" in
*'"ok":7,"failed":[]'*) ;;
*) echo "not everything was removed: $win_del" >&2 && exit 1 ;;
esac
# A cleanup by that text is refused on both as ambiguous, and touches nothing.
fffd=$(printf '\357\277\275')
lin_amb=$("$linux" delete --root "$t" "$t/amb/t$fffd") || true
win_amb=$(run_exe delete --root "$wroot" "$wroot\\amb\\t$fffd") || true
case "$win_amb" in
*'ambiguous name: 2 entries are shown as'*) ;;
*) echo "a look-alike name was not refused: $win_amb" >&2 && exit 1 ;;
esac
[ "${lin_amb#*\"error\":}" = "${win_amb#*\"error\":}" ] || {
  echo "look-alike refusals differ: Linux $lin_amb, Windows $win_amb" >&2
  exit 1
}
diff -r "$t" "$work/win" >&2
echo "same scan and deletion reports: $win_del"
