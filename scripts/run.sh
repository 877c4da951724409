#!/usr/bin/env bash
# Builds Trovella and starts it. Installs what is missing first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target trovella

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  cat >&2 <<MSG
Built build/shell/trovella, but there is no display to show its window
(neither DISPLAY nor WAYLAND_DISPLAY is set).

Start it from a desktop session, or run it in a virtual X server:
  xvfb-run -a -s "-screen 0 1280x1024x24" build/shell/trovella
and look at it with a screenshot from the same server, for example:
  xvfb-run -a -s "-screen 0 1280x1024x24" bash -c \\
    'build/shell/trovella & sleep 5; import -window root trovella.png; kill \$!'
MSG
  exit 1
fi

exec build/shell/trovella
