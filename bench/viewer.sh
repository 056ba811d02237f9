#!/usr/bin/env bash
# Benchmark of tessaro-view on the 16000 x 12000 source of bench/run.sh (same generator), converted
# to a JPEG pyramid at the default settings, measured by an off-screen driver (bench/viewer_bench.cpp):
#   - time from start to the first complete frame: the viewer's window (1920 x 1080) opens the pyramid
#     fitted, and the clock stops when a frame is painted with every cell under the view from the level
#     shown. Measured from the exec of the process (and from main()), with a warm file cache: one run
#     to warm it, then BENCH_REPEAT (9) runs; prints the median and the slowest (target: under 150 ms);
#   - frames per second while panning at 1:1 across level 1 with a warm cell cache: the view, 1920 x
#     1080, pans 16 pixels a frame across the image's width, once to fill the cache and once measured,
#     the whole process on one core (taskset) (target: at least 60). With xvfb installed, the same pan
#     is also measured through a real X server;
#   - the --levels 1 pyramid of the same source (one cell of 16000 x 12000): the first complete frame
#     fitted and the process's peak memory, with the cache at its 256 MiB (targets: within 1 s, within
#     the cache's budget);
#   - the pyramid over loopback from tessaro-serve beside the same from the folder, runs alternated:
#     the first complete frame (target: remote within 1.5 times the local time);
#   - --snapshot of level 3 from the server beside the folder: time;
#   - --snapshot of the whole of level 1, of both pyramids: time and peak memory (target: under 256 MiB).
# Not a test. Usage: bench/viewer.sh   (BENCH_DIR, BENCH_BUILD, BENCH_REPEAT, BENCH_CPU override)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh xvfb util-linux time

width=16000
height=12000
work=${BENCH_DIR:-/tmp/tessaro-viewer-bench}
build=${BENCH_BUILD:-$root/build-viewer-bench}
repeat=${BENCH_REPEAT:-9}
cpu=${BENCH_CPU:-0}
mkdir -p "$work"

echo "== building (Release, $build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 3 --target tessaro-convert tessaro-view tessaro-viewer-bench tessaro-serve >/dev/null
driver=$build/viewer/tessaro-viewer-bench

src=$work/source-${width}x${height}-24.bmp
if [ ! -f "$src" ]; then
    echo "== making $src"
    g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"
    "$work/make_source" "$width" "$height" 24 "$src"
fi
pyramid=$work/pyramid-jpeg
if [ ! -f "$pyramid/1.tsr" ]; then
    echo "== converting into $pyramid"
    "$build/cli/tessaro-convert" --quiet --threads 3 "$src" "$pyramid" >/dev/null
fi

export QT_QPA_PLATFORM=offscreen
export XDG_CONFIG_HOME=$work/config  # the driver's settings stay out of the user's

echo "== first complete frame, 1920 x 1080 window, fitted (1 warm-up run, then $repeat)"
"$driver" first-frame "$pyramid" 1920x1080 >/dev/null 2>&1
from_exec=()
from_main=()
for _ in $(seq "$repeat"); do
    start=$(date +%s%N)
    out=$("$driver" first-frame "$pyramid" 1920x1080 2>/dev/null)
    at=$(awk '/^first-frame-realtime-ns/ { print $2 }' <<<"$out")
    from_exec+=("$(awk -v s="$start" -v e="$at" 'BEGIN { printf "%.1f", (e - s) / 1e6 }')")
    from_main+=("$(awk '/^first-frame-ms-since-main/ { print $2 }' <<<"$out")")
    shape=$(grep '^view' <<<"$out")
done
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "median %.1f ms, slowest %.1f ms", v[int((NR + 1) / 2)], v[NR] }'; }
echo "   $shape"
echo "   from exec: $(stats "${from_exec[@]}")"
echo "   from main: $(stats "${from_main[@]}")"

echo "== panning at 1:1 across level 1, warm cell cache, one core (cpu $cpu)"
taskset -c "$cpu" "$driver" pan "$pyramid" 1920x1080 16 2>/dev/null | sed 's/^/   /'

if command -v Xvfb >/dev/null; then
    echo "== the same pan through an X server (Xvfb, 1920 x 1080)"
    display=:$((90 + RANDOM % 100))
    Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null || true' EXIT
    sleep 1
    DISPLAY=$display QT_QPA_PLATFORM=xcb taskset -c "$cpu" "$driver" pan "$pyramid" 1920x1080 16 2>/dev/null | sed 's/^/   /'
fi

pyramid1=$work/pyramid-levels1
if [ ! -f "$pyramid1/1.tsr" ]; then
    echo "== converting into $pyramid1 (--levels 1)"
    "$build/cli/tessaro-convert" --quiet --threads 3 --levels 1 "$src" "$pyramid1" >/dev/null
fi
# Milliseconds from main() to the first complete frame, and the peak resident memory in MiB.
frame_and_memory() {
    /usr/bin/time -f "peak-kib %M" "$driver" first-frame "$1" 1920x1080 2>&1 |
        awk '/^first-frame-ms-since-main/ { ms = $2 } /^peak-kib/ { kib = $2 } END { printf "%s %.1f\n", ms, kib / 1024 }'
}
echo "== the --levels 1 pyramid (one cell of 16000 x 12000), fitted, cache 256 MiB (1 warm-up run, then $repeat)"
frame_and_memory "$pyramid1" >/dev/null
ms=(); mib=()
for _ in $(seq "$repeat"); do
    read -r m k < <(frame_and_memory "$pyramid1")
    ms+=("$m"); mib+=("$k")
done
echo "   first complete frame: $(stats "${ms[@]}")"
echo "   peak memory of the process: $(printf '%s\n' "${mib[@]}" | sort -g | tail -1) MiB"

echo "== remote over loopback (tessaro-serve) beside local, the first complete frame ($repeat each, alternated)"
serve_log=$work/serve.out
"$build/server/tessaro-serve" --port 0 "$pyramid" >"$serve_log" 2>&1 &
serve=$!
trap 'kill $serve 2>/dev/null || true; kill ${xvfb:-} 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q 'http://' "$serve_log" && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.:]*/' "$serve_log" | head -1)
"$driver" first-frame "$url" 1920x1080 >/dev/null 2>&1
local_ms=(); remote_ms=()
for _ in $(seq "$repeat"); do
    local_ms+=("$("$driver" first-frame "$pyramid" 1920x1080 2>/dev/null | awk '/^first-frame-ms-since-main/ { print $2 }')")
    remote_ms+=("$("$driver" first-frame "$url" 1920x1080 2>/dev/null | awk '/^first-frame-ms-since-main/ { print $2 }')")
done
echo "   local  ($pyramid): $(stats "${local_ms[@]}")"
echo "   remote ($url): $(stats "${remote_ms[@]}")"
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "   remote / local (medians): $(awk -v r="$(median "${remote_ms[@]}")" -v l="$(median "${local_ms[@]}")" 'BEGIN { printf "%.2f", r / l }')"
echo "== --snapshot of level 3 (4000 x 3000), remote beside local ($repeat each, alternated)"
local_s=(); remote_s=()
for _ in $(seq "$repeat"); do
    local_s+=("$( { /usr/bin/time -f %e "$build/viewer/tessaro-view" --snapshot "$work/snapshot.png" --level 3 "$pyramid" >/dev/null; } 2>&1 | tail -1)")
    remote_s+=("$( { /usr/bin/time -f %e "$build/viewer/tessaro-view" --snapshot "$work/snapshot.png" --level 3 "$url" >/dev/null; } 2>&1 | tail -1)")
done
echo "   local: median $(median "${local_s[@]}") s; remote (a row of cells a request): median $(median "${remote_s[@]}") s"
kill $serve 2>/dev/null || true

echo "== --snapshot of the whole of level 1 (16000 x 12000)"
for p in "$pyramid" "$pyramid1"; do
    /usr/bin/time -f "   $(basename "$p"): %e s, peak memory %M KiB" "$build/viewer/tessaro-view" --snapshot "$work/snapshot.png" "$p" 2>&1 | tail -1
done
rm -f "$work/snapshot.png"
