#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping the install when all are present.
# Usage: scripts/deps.sh [extra package ...]
set -euo pipefail
packages=(
    build-essential cmake pkg-config
    qt6-base-dev libgl-dev qt6-translations-l10n
    libjpeg62-turbo-dev zlib1g-dev
    libgtest-dev googletest
    libpng-dev
    clang-14 libclang-rt-14-dev
    fonts-dejavu-core
    libcpp-httplib-dev libmicrohttpd-dev
    chromium nodejs
    "$@"
)
# Some machines bring npm with their own nodejs package; Debian's nodejs needs Debian's npm beside it.
command -v npm >/dev/null || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
