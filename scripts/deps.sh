#!/usr/bin/env bash
# Installs the Debian packages the programs need to build and run (what ./run needs), skipping the
# install when all are present; with --test, also those only the tests need (what ./test needs).
# Usage: scripts/deps.sh [--test] [extra package ...]
#        scripts/deps.sh --list | --list-test   (prints the programs' or the tests' own packages, one a line)
set -euo pipefail
with_tests=0
list=
case "${1:-}" in
--test) with_tests=1; shift ;;
--list | --list-test) list=$1; shift ;;
esac
# Building and running the four programs, and the page's pinned library (npm, scripts/web_deps.sh).
packages=(
    build-essential cmake pkg-config
    qt6-base-dev libgl-dev qt6-translations-l10n
    libjpeg62-turbo-dev zlib1g-dev
    fonts-dejavu-core
    libmicrohttpd-dev
    libvips-dev
    help2man
    nodejs
    "$@"
)
# The tests alone: GoogleTest, the second decoders, the sanitizers' and the fuzzers' compiler, the
# page's browser (its driver and the IIIF viewers Leaflet-IIIF and Mirador come pinned from npm through
# scripts/web_deps.sh --test), an independent JSON reader, an HTTP client for the server's tests, a static web server for the viewer's remote reading.
test_packages=(
    libgtest-dev googletest
    libpng-dev
    libvips-doc libvips-tools liblcms2-dev
    clang-14 libclang-rt-14-dev
    chromium
    nlohmann-json3-dev
    libcpp-httplib-dev
    nginx-light
)
if [ "$list" = --list ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
elif [ "$list" = --list-test ]; then
    printf '%s\n' "${test_packages[@]}"
    exit 0
fi
[ "$with_tests" = 1 ] && packages+=("${test_packages[@]}")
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
