#!/usr/bin/env bash
# Builds everything and runs every test: engine, shell, page in Chromium, and
# the real window under Xvfb. Installs what is missing first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

build="${TROVELLA_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DTROVELLA_WERROR=ON >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure "$@"
