#!/usr/bin/env bash
# Installs every Debian package and npm module the build, the host and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake g++ pkg-config git
  libssl-dev libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev
  libzip-dev libpugixml-dev libexpat1-dev libxlsxwriter-dev zlib1g-dev libisal-dev
  libgtest-dev libgmock-dev
  python3 python3-openpyxl python3-cryptography libreoffice-calc-nogui
  chromium fonts-noto-cjk
  clang libclang-rt-14-dev wrk
  # The Windows build and its tests: MinGW-w64, Wine, the tools that unpack Debian's source
  # packages of the libraries, zip for the package and wixl for the installer.
  g++-mingw-w64-x86-64-posix wine64 dpkg-dev zip unzip ccache wixl
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js ships with the machine image; Debian's packages serve where it does not.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The Windows libraries are cross-built from Debian's source packages of the main suite.
SRC_LIST=/etc/apt/sources.list.d/tarnwick-debian-src.sources
need_update=0
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  echo "adding the deb-src entry for bookworm main"
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
    $SUDO tee "$SRC_LIST" >/dev/null
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

# Browser-test driver, pinned by tests/e2e/package-lock.json.
if [ -f tests/e2e/package.json ] && [ ! -d tests/e2e/node_modules/playwright-core ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --silent)
fi
