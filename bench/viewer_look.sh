#!/usr/bin/env bash
# A look at tessaro-view as a person sees it, under Xvfb: the 16000 x 12000 pyramid of bench/viewer.sh
# fitted, zoomed with the wheel around the pointer, at 1:1 with the cell grid, dragged, and right after
# a jump (the coarser level standing in while the cells arrive); then a damaged and a stopped pyramid
# with their placeholders and messages. Screenshots go to BENCH_DIR/look/*.png, to be looked at.
# Not a test. Usage: bench/viewer_look.sh   (run bench/viewer.sh first, or let this make the pyramid)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh xvfb xdotool imagemagick x11-utils

work=${BENCH_DIR:-/tmp/tessaro-viewer-bench}
build=${BENCH_BUILD:-$root/build-viewer-bench}
look=$work/look
mkdir -p "$look"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 3 --target tessaro-convert tessaro-view >/dev/null
view=$build/viewer/tessaro-view
convert_=$build/cli/tessaro-convert

src=$work/source-16000x12000-24.bmp
pyramid=$work/pyramid-jpeg
if [ ! -f "$pyramid/1.tsr" ]; then
    [ -f "$src" ] || { g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"; "$work/make_source" 16000 12000 24 "$src"; }
    "$convert_" --quiet --threads 3 "$src" "$pyramid" >/dev/null
fi
# A small PNG pyramid (22 x 17 cells at level 1) with cell (10, 8), under the centre, damaged; and
# one whose run stopped after 150 cells of level 1, as the converter leaves it (the cells after the
# stop empty, no further level).
small=$work/look-source.bmp
[ -f "$small" ] || { g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"; "$work/make_source" 2400 1800 24 "$small" >/dev/null; }
rm -rf "$work/look-damaged" "$work/look-stopped"
"$convert_" --quiet --method png --threads 3 "$small" "$work/look-damaged" >/dev/null
mkdir -p "$work/look-stopped"
python3 - "$work/look-damaged/1.tsr" "$work/look-stopped/1.tsr" <<'PY'
import struct, sys
source, stopped = sys.argv[1], sys.argv[2]
data = bytearray(open(source, 'rb').read())
start = struct.unpack_from('<i', data, 18)[0]
count = (start - 22) // 4
ends = list(struct.unpack_from('<%di' % count, data, 22))
# The stopped copy: cells 150 on hold no bytes, the file ends after cell 149.
cut = ends[149]
table = ends[:150] + [cut] * (count - 150)
open(stopped, 'wb').write(bytes(data[:22]) + struct.pack('<%di' % count, *table) + bytes(data[start:cut]))
# The damaged one: the middle of cell 8 x 22 + 10 overwritten.
i = 8 * 22 + 10
begin, end = ends[i - 1], ends[i]
for k in range(begin + (end - begin) // 3, end - 8):
    data[k] ^= 0x5A
open(source, 'wb').write(data)
PY

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=
trap 'kill $app $xvfb 2>/dev/null || true' EXIT
sleep 1
export DISPLAY=$display
export XDG_CONFIG_HOME=$work/look-config
unset QT_QPA_PLATFORM

shot() { import -window root "$look/$1.png"; echo "   $look/$1.png"; }
start_view() {
    "$view" "$@" >/dev/null 2>&1 &
    app=$!
    # Without a window manager nothing gives the window the keyboard: give it by hand.
    xdotool search --sync --onlyvisible --pid $app --name Tessaro windowfocus --sync >/dev/null 2>&1 || true
    sleep 1
    xdotool mousemove 600 400
}
stop_view() { kill $app 2>/dev/null || true; wait $app 2>/dev/null || true; app=; }

echo "== $pyramid"
start_view "$pyramid"
shot 1-fitted
for _ in 1 2 3 4 5 6 7 8; do xdotool click 4; done
sleep 0.5
shot 2-wheel-zoom
xdotool key 1 key g
sleep 0.5
shot 3-one-to-one-grid
xdotool mousedown 1 mousemove 500 350 mousemove 300 250 mouseup 1
sleep 0.5
shot 4-dragged
xdotool key g
sleep 0.2
xdotool key 0
sleep 0.5
xdotool key 1
shot 5-right-after-a-jump
sleep 0.5
xdotool key Right Right Right Down Down
sleep 0.3
shot 6-arrows
stop_view

echo "== $work/look-damaged (cell 10, 8 damaged)"
start_view "$work/look-damaged"
xdotool key 1
sleep 0.5
xdotool mousemove 370 450
sleep 0.3
shot 7-damaged-cell
stop_view

echo "== $work/look-stopped (a run stopped after 150 cells)"
start_view "$work/look-stopped"
sleep 0.5
shot 8-stopped-run
stop_view
