#!/usr/bin/env bash
# A look at tessaro-view as a person sees it, under Xvfb: the 16000 x 12000 pyramid of bench/viewer.sh
# fitted, zoomed with the wheel around the pointer, at 1:1 with the cell grid, dragged, and right after
# a jump (the coarser level standing in while the cells arrive); then a damaged and a stopped pyramid
# with their placeholders and messages; a --levels 1 pyramid (one 16000 x 12000 cell) fitted and at
# 1:1, a level 1 cut short in the middle, the overview moved by a click, full screen, the keys (F1),
# the folder dialog in Russian, and the pyramid read over loopback from tessaro-serve. Screenshots go
# to BENCH_DIR/look/*.png, to be looked at.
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
cmake --build "$build" -j 3 --target tessaro-convert tessaro-view tessaro-serve >/dev/null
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
rm -rf "$work/look-damaged" "$work/look-stopped" "$work/look-cut"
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
# A copy of the damaged pyramid whose level 1 ends halfway through its cells.
cp -r "$work/look-damaged" "$work/look-cut"
truncate -s $(( $(stat -c %s "$work/look-cut/1.tsr") / 2 )) "$work/look-cut/1.tsr"
levels1=$work/pyramid-levels1
[ -f "$levels1/1.tsr" ] || "$convert_" --quiet --threads 3 --levels 1 "$src" "$levels1" >/dev/null

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=
serve=
trap 'kill $app $xvfb $serve 2>/dev/null || true' EXIT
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

echo "== $work/look-cut (level 1 cut short halfway)"
start_view "$work/look-cut"
sleep 0.5
shot 9-cut-fitted
xdotool key 1 key End
sleep 0.8
shot 10-cut-end-at-one-to-one
stop_view

echo "== $levels1 (--levels 1: one cell of 16000 x 12000)"
start_view "$levels1"
sleep 1
shot 11-levels1-fitted
xdotool key 1
sleep 2
shot 12-levels1-one-to-one
# A click in the overview (bottom-right corner of the view) moves the view there.
xdotool mousemove 800 730 click 1
sleep 2
shot 13-overview-clicked
xdotool key F11
sleep 1.5
shot 14-full-screen
xdotool key Escape
sleep 0.5
xdotool key F1
sleep 0.8
shot 15-keys
xdotool key Return
sleep 0.3
xdotool search --onlyvisible --pid $app --name Tessaro windowfocus --sync >/dev/null 2>&1 || true
xdotool key ctrl+o
sleep 1.5
shot 16-folder-dialog
xdotool key Escape
stop_view

echo "== $pyramid over loopback from tessaro-serve"
"$build/server/tessaro-serve" --port 0 "$pyramid" >"$work/look-serve.out" 2>&1 &
serve=$!
for _ in $(seq 50); do grep -q 'http://' "$work/look-serve.out" && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.:]*/' "$work/look-serve.out" | head -1)
start_view "$url"
sleep 1
xdotool key 1
sleep 1
shot 17-remote-one-to-one
stop_view
kill $serve 2>/dev/null || true
