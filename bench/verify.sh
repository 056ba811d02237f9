#!/usr/bin/env bash
# Benchmark of tessaro-convert --verify on the JPEG and PNG pyramids of the deterministic 16000 x 12000
# aerial-photo-like source (24-bit; BENCH_BITS="24 8" adds the 8-bit one), beside a plain loop that
# decodes the same cells with libjpeg and libpng directly (bench/plain_decode.cpp), in the same run.
# Rates are megapixels of cells decoded per second. Targets: --verify at least 0.9 x the plain loop at
# every thread count, and n threads at least 0.8 x n x its one-thread rate up to 8.
# Not a test. Usage: bench/verify.sh   (BENCH_WIDTH, BENCH_HEIGHT, BENCH_DIR, BENCH_THREADS, BENCH_BITS,
# BENCH_JOBS override)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib.sh
scripts/deps.sh

source_size
work=${BENCH_DIR:-/tmp/tessaro-bench}
cores=$(nproc)
thread_counts=${BENCH_THREADS:-"1 2 4 8 $cores"}
bits_list=${BENCH_BITS:-24}
build=$root/build-bench

build_bench "$work" "$build" "${BENCH_JOBS:-$cores}" tessaro-convert
convert=$build/cli/tessaro-convert
g++ -O2 -std=c++20 "$root/bench/plain_decode.cpp" -ljpeg -lpng -o "$work/plain_decode"

# The megapixels per second a run printed last.
rate_of() { sed -n 's/.*(\([0-9.]*\) megapixels of cells per second).*/\1/p' | tail -1; }

printf '\n%-30s %8s %14s %14s %7s %10s\n' "pyramid (${width}x${height})" "threads" "verify MP/s" "plain MP/s" "ratio" "scaling"
for bits in $bits_list; do
    src=$work/source-${width}x${height}-$bits.bmp
    if [ ! -f "$src" ]; then
        echo "== making $src"
        "$work/make_source" "$width" "$height" "$bits" "$src"
    fi
    for method in jpeg png; do
        out=$work/verify-$bits-$method
        if [ ! -f "$out/1.tsr" ]; then
            rm -rf "$out"
            "$convert" --quiet --method "$method" "$src" "$out" >/dev/null
        fi
        # Warm the page cache so both sides read from memory.
        cat "$out"/*.tsr >/dev/null
        one=""
        for threads in $thread_counts; do
            verify_rate=$("$convert" --verify --threads "$threads" "$out" 2>/dev/null | rate_of)
            plain_rate=$("$work/plain_decode" "$out" "$threads" | rate_of)
            [ -z "$one" ] && one=$verify_rate
            ratio=$(awk -v a="$verify_rate" -v b="$plain_rate" 'BEGIN { printf "%.2f", a / b }')
            scaling=$(awk -v a="$verify_rate" -v b="$one" -v n="$threads" 'BEGIN { printf "%.2f", a / b / n }')
            printf '%-30s %8s %14s %14s %7s %10s\n' "$bits-bit $method" "$threads" "$verify_rate" "$plain_rate" "$ratio" "$scaling"
        done
    done
done
echo
echo "ratio: --verify over the plain loop (target >= 0.9); scaling: rate over n x the one-thread rate (target >= 0.8)"
