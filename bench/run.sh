#!/usr/bin/env bash
# Benchmark of tessaro-convert on two deterministic aerial-photo-like sources (24-bit and 8-bit, by
# default 16000 x 12000), full JPEG and PNG pyramids with the default levels, against two floors
# measured in the same run:
#   JPEG: cjpeg -quality 50 -dct int -baseline -sample 2x2 on the whole image in one piece; a pyramid
#         encodes 4/3 of the source's pixels, so its floor rate is the cjpeg rate x 3/4 (target ratio >= 0.5);
#   PNG:  zlib alone deflating the same Sub-filtered rows at level 7, likewise x 3/4 (target >= 90%).
# Prints source megapixels per second and peak memory (target under 64 MiB).
# Not a test. Usage: bench/run.sh [--keep]   (BENCH_WIDTH, BENCH_HEIGHT, BENCH_DIR, BENCH_THREADS override)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh libjpeg-turbo-progs time

width=${BENCH_WIDTH:-16000}
height=${BENCH_HEIGHT:-12000}
work=${BENCH_DIR:-/tmp/tessaro-bench}
# One thread (the floors are one thread too), then every core.
cores=$(nproc)
thread_counts=${BENCH_THREADS:-"1 $cores"}
build=$root/build-bench
mkdir -p "$work"

echo "== building (Release, $build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_UI=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tessaro-convert >/dev/null
convert=$build/cli/tessaro-convert
g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"
g++ -O2 -std=c++20 "$root/bench/zlib_floor.cpp" -lz -o "$work/zlib_floor"

for bits in 24 8; do
    src=$work/source-${width}x${height}-$bits.bmp
    if [ ! -f "$src" ]; then
        echo "== making $src"
        "$work/make_source" "$width" "$height" "$bits" "$src"
    fi
done

megapixels=$(awk -v w="$width" -v h="$height" 'BEGIN { printf "%.3f", w * h / 1e6 }')

# Runs a command under /usr/bin/time -v; sets seconds and peak_kib.
measure() {
    local log=$work/time.log
    /usr/bin/time -v "$@" >"$work/out.log" 2>"$log" || { cat "$work/out.log" "$log" >&2; exit 1; }
    seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$log")
    peak_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
}
rate() { awk -v mp="$megapixels" -v s="$1" 'BEGIN { printf "%.1f", mp / s }'; }

printf '\n%-36s %9s %10s %10s %10s\n' "run (${width}x${height}, default levels)" "seconds" "MP/s" "peak MiB" "output MB"
results=()
for bits in 24 8; do
    src=$work/source-${width}x${height}-$bits.bmp
    for method in jpeg png; do
        for threads in $thread_counts; do
            out=$work/out-$bits-$method-$threads
            rm -rf "$out"
            measure "$convert" --quiet --method "$method" --threads "$threads" "$src" "$out"
            bytes=$(du -cb "$out"/*.tsr | tail -1 | cut -f1)
            r=$(rate "$seconds")
            printf '%-36s %9.2f %10s %10.1f %10.1f\n' "tessaro-convert $bits-bit $method, $threads thr" "$seconds" "$r" \
                "$(awk -v k="$peak_kib" 'BEGIN { print k / 1024 }')" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')"
            results+=("$bits $method $threads $r")
            # Every thread count writes the same bytes.
            if [ "$threads" != "${thread_counts%% *}" ]; then
                cmp -s <(cat "$work/out-$bits-$method-${thread_counts%% *}"/*.tsr) <(cat "$out"/*.tsr) ||
                    echo "   !! $threads threads wrote other bytes than ${thread_counts%% *}"
            fi
        done
    done
done

echo
echo "== floors"
for bits in 24 8; do
    src=$work/source-${width}x${height}-$bits.bmp
    measure cjpeg -quality 50 -dct int -baseline -sample 2x2 -outfile "$work/floor.jpg" "$src"
    cjpeg_rate=$(rate "$seconds")
    read -r zlib_rate _ _ < <("$work/zlib_floor" "$src")
    jpeg_floor=$(awk -v c="$cjpeg_rate" 'BEGIN { printf "%.1f", c * 3 / 4 }')
    png_floor=$(awk -v z="$zlib_rate" 'BEGIN { printf "%.1f", z * 3 / 4 }')
    printf '%s-bit: cjpeg %s MP/s (pyramid floor %s), zlib level 7 on Sub rows %.1f MP/s (pyramid floor %s)\n' \
        "$bits" "$cjpeg_rate" "$jpeg_floor" "$zlib_rate" "$png_floor"
    for entry in "${results[@]}"; do
        read -r b m t r <<<"$entry"
        [ "$b" = "$bits" ] || continue
        if [ "$m" = jpeg ]; then floor=$jpeg_floor target=0.5; else floor=$png_floor target=0.90; fi
        printf '   %s %s thr: %s MP/s, ratio to the floor %s (target >= %s)\n' "$m" "$t" "$r" \
            "$(awk -v r="$r" -v f="$floor" 'BEGIN { printf "%.2f", r / f }')" "$target"
    done
done

if [ "${1:-}" != --keep ]; then rm -rf "$work"/out-* "$work/floor.jpg" "$work/out.log" "$work/time.log"; fi
