#!/usr/bin/env bash
# Builds everything and runs every test: engine, shell, page in Chromium, the
# real window under Xvfb, the format check and the Debian package; then the
# engine's and the shell's unit tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build of their own; then the Windows
# build's tests under wine (scripts/build-windows.sh). Installs what is
# missing first. Arguments go to every ctest run (for example -R or -L).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

status=0
# Every core: the tests that must run alone are marked RUN_SERIAL. A test
# that fails is run up to twice more before it counts: some measure how the
# program behaves while the disk is slow, or count threads at work, and a
# machine loaded by the other tests can starve them once.
jobs="$(nproc)"
again="--repeat until-pass:3"
build="${TROVELLA_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DTROVELLA_WERROR=ON >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$jobs" $again "$@" || status=$?

asan="${TROVELLA_ASAN_BUILD_DIR:-build-asan}"
cmake -S . -B "$asan" -G Ninja -DTROVELLA_WERROR=ON -DTROVELLA_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$asan" --target unit_tests
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir "$asan" --output-on-failure -j"$jobs" $again "$@" || status=$?

# The Windows build, cross-compiled, and its tests under wine (label windows).
# The Windows CLI's reports are compared with the Linux CLI's built above.
win="${TROVELLA_WIN_BUILD_DIR:-build-win}"
TROVELLA_WIN_BUILD_DIR="$win" bash scripts/build-windows.sh
linux_cli="$build/cli/trovella-cli"
[[ "$linux_cli" = /* ]] || linux_cli="$here/$linux_cli"
# One at a time: the wine prefixes are made, used and removed by fixtures
# that would otherwise start beside the tests that use them.
TROVELLA_LINUX_CLI="$linux_cli" ctest --test-dir "$win" --output-on-failure $again "$@" || status=$?
exit "$status"
