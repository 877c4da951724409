#!/usr/bin/env bash
# Installs what building and testing Trovella needs on Debian 12.
# Idempotent and quick when everything is present: apt runs only for missing packages.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # engine
  libtbb-dev nlohmann-json3-dev
  # the command line's argument parser
  libcli11-dev
  # shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests: engine, page in Chromium, real window under Xvfb
  libgtest-dev libgmock-dev chromium webkit2gtk-driver xvfb xauth imagemagick e2fsprogs
  fonts-noto-cjk fonts-noto-color-emoji
  # the engine tests make real git repositories
  git
  # the engine tests read the Trash back as GIO does (gio trash --list, through gvfs
  # on a D-Bus session of their own)
  libglib2.0-bin gvfs dbus
  # the engine tests run the command line under a seccomp filter that refuses one call
  libseccomp-dev
  # a real btrfs subvolume below a found folder in the engine tests
  btrfs-progs
  # the WebView2 package's hash (build-windows.sh)
  openssl
  # checks in the test command: C++ formatting, the Debian package
  clang-format-14 lintian
  # systemd-analyze verify: the user units of an unattended cleanup
  systemd
  # the zh_CN locale source: the end-to-end tests compile it for a first start in Chinese
  locales
  # the Windows build (scripts/build-windows.sh): cross-compiler, wine for its tests,
  # dpkg-dev to unpack Debian's source package of oneTBB
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev
  # the Windows Installer package (scripts/package-windows.sh): wixl builds it from WiX
  # source; msibuild (msitools) adds what wixl cannot author, and its tests read the
  # package's tables with msiinfo; osslsigncode signs the programs and the package
  # when the builder gives a certificate
  wixl msitools osslsigncode
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(gdu fd-find time)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# oneTBB for Windows is built from Debian's source package, which needs a
# deb-src line for Debian's archive; it gets a file of its own.
need_update=0
if ! apt-cache showsrc onetbb >/dev/null 2>&1; then
  debsrc=/etc/apt/sources.list.d/trovella-deb-src.sources
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$(. /etc/os-release && echo "$VERSION_CODENAME")" | $sudo tee "$debsrc" >/dev/null
  need_update=1
fi

if ((${#missing[@]} || need_update)); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi
# Debian 12's own Node.js is 18; the pinned playwright-core supports it.
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
  echo "The page and end-to-end tests need Node.js 18 or newer; $(command -v node) is $(node --version)." >&2
  exit 1
fi

# npm packages of the page's browser tests, pinned by the lock file.
if [[ -f "$here/package-lock.json" ]]; then
  stamp="$here/node_modules/.lock-stamp"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$here/package-lock.json" "$stamp"; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/package-lock.json" "$stamp"
  fi
fi
