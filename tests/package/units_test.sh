#!/usr/bin/env bash
# The systemd user units of an unattended cleanup pass `systemd-analyze
# verify` with nothing said: the units as shipped, with the one program they
# name (/usr/bin/trovella-cli) pointed at the built one, since verify wants
# it to be there. Run by CTest with CLI and SOURCE_DIR set.
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "FAIL: systemd-analyze is missing (scripts/install-deps.sh installs systemd)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trovella-units-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
for unit in trovella-clean.service trovella-clean.timer; do
  sed "s|/usr/bin/trovella-cli|$CLI|" "$SOURCE_DIR/data/$unit" >"$work/$unit"
done
grep -q "^ExecStart=$CLI clean --older-than 90d --yes %h/code$" "$work/trovella-clean.service"
said=$(cd "$work" && XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --user --man=no \
  ./trovella-clean.timer ./trovella-clean.service 2>&1) || { echo "FAIL: $said" >&2; exit 1; }
[[ -z $said ]] || { echo "FAIL: systemd-analyze said: $said" >&2; exit 1; }
echo "units verified"
