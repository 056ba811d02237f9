#!/usr/bin/env bash
# Installs a build tree into a new prefix with `cmake --install` and checks that every program, the
# user guide beside the window, the man pages, the page and the image loader module are there, that the
# installed converter writes the page from the installed copy and reads an image other than a bitmap
# through the installed module. Usage: scripts/check_install.sh BUILD_DIR
# Skipped (status 77) when the page's viewer library was not installed (scripts/web_deps.sh).
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
if [ ! -f "$build/site/viewer/openseadragon/openseadragon.min.js" ]; then
    echo "check_install.sh: skipped: the page's viewer library is missing (scripts/web_deps.sh installs it)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() {
    echo "check_install.sh: $1" >&2
    exit 1
}
for f in bin/tessaro-convert bin/tessaro-view bin/tessaro-serve libexec/tessaro/tessaro; do
    [ -x "$prefix/$f" ] || fail "$f is not installed"
done
[ "$(readlink -f "$prefix/bin/tessaro")" = "$(readlink -f "$prefix/libexec/tessaro/tessaro")" ] ||
    fail "bin/tessaro does not lead to the window beside its guide"
[ -s "$prefix/libexec/tessaro/help.rtf" ] || fail "the user guide is not beside the window"
for p in tessaro-convert tessaro-view tessaro-serve; do
    page=$prefix/share/man/man1/$p.1
    [ -s "$page" ] || fail "the man page of $p is not installed"
    grep -q '^\.SH SYNOPSIS' "$page" && grep -q '^\.TP' "$page" || fail "the man page of $p holds no synopsis or options"
done
module=$(find "$prefix" -name tessaro-image-loader.so -path '*/tessaro/*' | head -n 1)
[ -n "$module" ] || fail "the image loader module is not installed"
site=$prefix/share/tessaro/site
[ -s "$site/index.html" ] || fail "the page is not installed"
[ -s "$site/viewer/openseadragon/openseadragon.min.js" ] || fail "the page's viewer library is not installed"

# A 2 x 1 24-bit bitmap: the 14-byte file header, the 40-byte information header, one row of two
# pixels padded to 8 bytes.
printf 'BM\x3e\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00' >"$work/tiny.bmp"
printf '\x28\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x01\x00\x18\x00' >>"$work/tiny.bmp"
printf '\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >>"$work/tiny.bmp"
printf '\x00\x00\xff\xff\x00\x00\x00\x00' >>"$work/tiny.bmp"
TESSARO_SITE_DIR='' "$prefix/bin/tessaro-convert" --quiet --web "$work/tiny.bmp" "$work/out" ||
    fail "the installed tessaro-convert --web failed"
cmp -s "$site/index.html" "$work/out/index.html" || fail "the installed converter did not write the installed page"
# A 2 x 1 PPM, read through the module.
printf 'P6\n2 1\n255\n\x00\x00\xff\xff\x00\x00' >"$work/tiny.ppm"
info=$("$prefix/bin/tessaro-convert" --info "$work/tiny.ppm") || fail "the installed tessaro-convert cannot read a PPM"
grep -q '^format: PPM$' <<<"$info" || fail "the installed tessaro-convert did not read the PPM through its module"
echo "check_install.sh: every program, the guide, the man pages, the page and the image loader module are installed"
