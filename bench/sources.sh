#!/usr/bin/env bash
# Side by side in one run, the sources read through libvips against the bitmap of the same pixels
# (the 16000 x 12000 picture of bench/run.sh), at 1 thread and at every core:
#   - uncompressed and LZW TIFF against the BMP (target: at most 1.15 x the BMP's wall), and the PPM;
#   - a JPEG (quality 90) against the larger of the BMP's run and `vips copy SOURCE.jpg x.v` alone at
#     the same thread count (target: at most 1.15 x);
#   - --resample average against the point-sampled run of the BMP (target: at most 1.3 x);
#   - peak memory and bytes read of a 65536 x 4000 tiled TIFF (128 x 128 tiles, LZW) at the default cell
#     size (target: under 128 MiB, the file read once);
#   - sources 65536 wide (x 2400): an LZW TIFF of libvips's 128-row strips, a tiled one and a JPEG
#     65500 wide, at 1 thread and at every core: peak memory (targets: at most 128 MiB at 1 thread and
#     256 MiB at every core, as for every run above) and the strip TIFF's speed-up (target: at least 3).
# Beside them, what no run through libvips goes below: its start, and its decoding of the LZW TIFF
# alone; beside the wide TIFF, the bitmap of its pixels and libvips reading the TIFF alone.
# Every run of a format also checks that its level files are those of the BMP. Walls are the best of
# BENCH_REPEAT (2) runs. Not a test.
# Usage: bench/sources.sh   (BENCH_DIR, BENCH_WIDTH, BENCH_HEIGHT, BENCH_THREADS, BENCH_REPEAT override)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib.sh
scripts/deps.sh time

width=${BENCH_WIDTH:-16000}
height=${BENCH_HEIGHT:-12000}
work=${BENCH_DIR:-/tmp/tessaro-bench}
cores=$(nproc)
thread_counts=${BENCH_THREADS:-"1 $cores"}
repeat=${BENCH_REPEAT:-2}
build=$root/build-bench
mkdir -p "$work"

echo "== building (Release, $build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_UI=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-6}" --target tessaro-convert >/dev/null
convert=$build/cli/tessaro-convert
g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"
g++ -O2 -std=c++20 "$root/bench/bmp_to_ppm.cpp" -o "$work/bmp_to_ppm"

# The bitmap and the other formats of its pixels, made once.
make_formats() {
    local w=$1 h=$2 base=$work/source-$1x$2
    [ -f "$base-24.bmp" ] || "$work/make_source" "$w" "$h" 24 "$base-24.bmp"
    [ -f "$base.ppm" ] || "$work/bmp_to_ppm" "$base-24.bmp" "$base.ppm"
}
echo "== making the sources in $work"
make_formats "$width" "$height"
base=$work/source-${width}x${height}
[ -f "$base-none.tif" ] || vips copy "$base.ppm" "$base-none.tif[compression=none]"
[ -f "$base-lzw.tif" ] || vips copy "$base.ppm" "$base-lzw.tif[compression=lzw]"
[ -f "$base.jpg" ] || vips copy "$base.ppm" "$base.jpg[Q=90]"
make_formats 65536 4000
wide=$work/source-65536x4000
[ -f "$wide-tiled.tif" ] || vips copy "$wide.ppm" "$wide-tiled.tif[tile,tile-width=128,tile-height=128,compression=lzw]"
make_formats 65536 2400
strip=$work/source-65536x2400
[ -f "$strip-lzw.tif" ] || vips copy "$strip.ppm" "$strip-lzw.tif[compression=lzw]"
[ -f "$strip-tiled.tif" ] || vips copy "$strip.ppm" "$strip-tiled.tif[tile,tile-width=128,tile-height=128,compression=lzw]"
[ -f "$strip.jpg" ] || { vips crop "$strip.ppm" "$work/crop.v" 0 0 65500 2400 && vips copy "$work/crop.v" "$strip.jpg[Q=90]" && rm -f "$work/crop.v"; }

# best TAG CMD...: the shortest wall of `repeat` runs into seconds, the largest peak into peak_mib.
best() {
    local tag=$1 b="" most=0
    shift
    for _ in $(seq "$repeat"); do
        run_timed "$work/$tag.log" "$@"
        b=$(awk -v a="$b" -v s="$seconds" 'BEGIN { print (a == "" || s < a) ? s : a }')
        most=$(awk -v a="$most" -v p="$peak_mib" 'BEGIN { print (p > a) ? p : a }')
    done
    seconds=$b
    peak_mib=$most
}
same_levels() {
    local a=$1 b=$2 f
    for f in "$a"/*.tsr; do cmp -s "$f" "$b/$(basename "$f")" || { echo "DIFFERENT: $b/$(basename "$f")"; return; }; done
    echo "same bytes"
}

echo
echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs (others' work slows every figure)"
printf '\n%-44s %8s %9s %7s  %s\n' "run (${width}x${height}, cell 110, jpeg)" "seconds" "peak MiB" "ratio" "target, level files"
for t in $thread_counts; do
    best bmp-$t "$convert" --quiet --threads "$t" "$base-24.bmp" "$work/out-bmp-$t"
    bmp=$seconds
    printf '%-44s %8.3f %9s %7s\n' "BMP, $t thr" "$bmp" "$peak_mib" "1.00"
    # What no run through libvips goes below: its start (the --info of a TIFF, which loads it and
    # reads the header) and its decoding of the LZW TIFF alone at the same thread count.
    best start-$t "$convert" --info "$base-none.tif"
    printf '%-44s %8.3f %9s %7s\n' "libvips start (--info of the TIFF)" "$seconds" "$peak_mib" "$(ratio "$seconds" "$bmp")"
    best vips-lzw-$t vips copy "$base-lzw.tif" "$work/copy.v" --vips-concurrency="$t"
    rm -f "$work/copy.v"
    printf '%-44s %8.3f %9s %7s\n' "vips copy SOURCE-lzw.tif x.v, $t thr" "$seconds" "$peak_mib" "$(ratio "$seconds" "$bmp")"
    for kind in none lzw; do
        rm -rf "$work/out-$kind-$t"
        best $kind-$t "$convert" --quiet --threads "$t" "$base-$kind.tif" "$work/out-$kind-$t"
        printf '%-44s %8.3f %9s %7s  %s\n' "TIFF $kind, $t thr" "$seconds" "$peak_mib" "$(ratio "$seconds" "$bmp")" \
            "<= 1.15, $(same_levels "$work/out-bmp-$t" "$work/out-$kind-$t")"
    done
    rm -rf "$work/out-ppm-$t"
    best ppm-$t "$convert" --quiet --threads "$t" "$base.ppm" "$work/out-ppm-$t"
    printf '%-44s %8.3f %9s %7s  %s\n' "PPM, $t thr" "$seconds" "$peak_mib" "$(ratio "$seconds" "$bmp")" \
        "$(same_levels "$work/out-bmp-$t" "$work/out-ppm-$t")"
    best vips-$t vips copy "$base.jpg" "$work/copy.v" --vips-concurrency="$t"
    vips_copy=$seconds
    rm -f "$work/copy.v"
    printf '%-44s %8.3f %9s\n' "vips copy SOURCE.jpg x.v, $t thr" "$vips_copy" "$peak_mib"
    best jpg-$t "$convert" --quiet --threads "$t" "$base.jpg" "$work/out-jpg-$t"
    printf '%-44s %8.3f %9s %7s  %s\n' "JPEG source, $t thr" "$seconds" "$peak_mib" "$(ratio "$seconds" "$(larger "$bmp" "$vips_copy")")" \
        "<= 1.15 of the larger of the two above"
    best avg-$t "$convert" --quiet --threads "$t" --resample average "$base-24.bmp" "$work/out-avg-$t"
    printf '%-44s %8.3f %9s %7s  %s\n' "BMP --resample average, $t thr" "$seconds" "$peak_mib" "$(ratio "$seconds" "$bmp")" "<= 1.3"
done

# Bytes the run read: the last look at its /proc/PID/io before it ends.
echo
rm -rf "$work/out-wide"
io=$work/wide.io
/usr/bin/time -f '%M %e' -o "$work/wide.time" "$convert" --quiet "$wide-tiled.tif" "$work/out-wide" &
runner=$!
while kill -0 "$runner" 2>/dev/null; do
    pid=$(pgrep -n -P "$runner" 2>/dev/null || true)
    [ -n "$pid" ] && cat "/proc/$pid/io" >"$io.tmp" 2>/dev/null && mv "$io.tmp" "$io"
    sleep 0.05
done
wait "$runner"
peak=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/wide.time")
wide_seconds=$(awk '{ print $2 }' "$work/wide.time")
read_mib=$(awk '/^rchar/ { printf "%.1f", $2 / 1048576 }' "$io" 2>/dev/null || echo "?")
size_mib=$(du -m --apparent-size "$wide-tiled.tif" | cut -f1)
printf '%-44s %9s MiB peak (target < 128), about %s MiB read of a %s MiB file, %s s\n' "TIFF 65536x4000 tiled, $cores thr" "$peak" \
    "$read_mib" "$size_mib" "$wide_seconds"
# Beside it: the bitmap of the same pixels (the pass's own memory, its source in the file cache) and
# libvips reading the TIFF alone, top to bottom (vips avg), which holds two rows of its tiles.
rm -rf "$work/out-wide-bmp"
run_timed "$work/wide-bmp.log" "$convert" --quiet "$wide-24.bmp" "$work/out-wide-bmp"
printf '%-44s %9s MiB peak, %s s\n' "BMP 65536x4000, $cores thr" "$peak_mib" "$seconds"
run_timed "$work/wide-vips.log" vips avg "$wide-tiled.tif" --vips-concurrency=1
printf '%-44s %9s MiB peak, %s s\n' "vips avg of the tiled TIFF, 1 thr" "$peak_mib" "$seconds"

# Sources 65536 wide at 1 thread and at every core, beside the bitmap of their pixels.
echo
printf '%-44s %8s %9s %7s  %s\n' "run (65536x2400, cell 110, jpeg)" "seconds" "peak MiB" "speed-up" "target"
for kind in 24.bmp lzw.tif tiled.tif jpg; do
    source=$strip-$kind
    [ "$kind" = jpg ] && source=$strip.jpg
    one=""
    for t in 1 "$cores"; do
        rm -rf "$work/out-strip"
        best strip-$kind-$t "$convert" --quiet --threads "$t" "$source" "$work/out-strip"
        [ -z "$one" ] && one=$seconds
        target="peak <= $([ "$t" = 1 ] && echo 128 || echo 256) MiB"
        [ "$kind" = lzw.tif ] && [ "$t" != 1 ] && target="$target, speed-up >= 3"
        printf '%-44s %8.3f %9s %7s  %s\n' "$kind, $t thr" "$seconds" "$peak_mib" "$(ratio "$one" "$seconds")" "$target"
    done
done
