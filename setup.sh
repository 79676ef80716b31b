#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need, then configures and builds.
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build pkg-config qt6-base-dev libzip-dev libdeflate-dev libsqlite3-dev libssl-dev
          libisal-dev libxxhash-dev libzstd-dev libargon2-dev zlib1g-dev libbz2-dev libasio-dev libgtest-dev p7zip-full libarchive-tools zip unzip sqlite3 xvfb xauth x11-utils imagemagick fonts-urw-base35 libqt6svg6 dpkg-dev lintian bash-completion clang-format time bc
          libcurl4-openssl-dev libexpat1-dev openssh-server rclone openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
# Node.js for the S3 test server: Debian's, unless the machine already has one.
if ! command -v npm >/dev/null; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nodejs npm
fi
# The test servers from the npm registry, into the project's own folder.
if [ ! -f tests/servers/node_modules/.package-lock.json ] ||
   [ tests/servers/package-lock.json -nt tests/servers/node_modules/.package-lock.json ]; then
  npm ci --prefix tests/servers --no-audit --no-fund --loglevel=error
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
