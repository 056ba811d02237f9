#!/usr/bin/env bash
# Benchmark of the viewer page on this machine's loopback only: the 16000 x 12000 pyramid in cells of
# 110 (the default) and of 250, served by tessaro-serve and opened in Debian's chromium, headless,
# through puppeteer-core (bench/page_bench.mjs). For each: the first sharp view and the sharp view
# after a zoom in by 2, the requests against the distinct ranges, and no request once the view is
# drawn. Targets at 1920 x 1080 in cells of 110: 3 s to each sharp view, at most 1.2 requests per
# range. Not a test. Usage: bench/page.sh [SOURCE.bmp]   (default: a deterministic 16000 x 12000
# source made here; BENCH_DIR: work folder, default /tmp/tessaro-bench-page; BENCH_BUILD: build
# folder, default build-bench; BENCH_JOBS: build jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh
scripts/web_deps.sh

work=${BENCH_DIR:-/tmp/tessaro-bench-page}
build=${BENCH_BUILD:-$root/build-bench}
mkdir -p "$work"

echo "== building (Release, $build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_UI=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-6}" --target tessaro-convert tessaro-serve tessaro_site_files >/dev/null

source=${1:-}
if [ -z "$source" ]; then
    g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"
    source=$work/source-16000x12000.bmp
    [ -f "$source" ] || "$work/make_source" 16000 12000 24 "$source"
fi
for cell in 110 250; do
    pyramid=$work/pyramid-c$cell
    rm -rf "$pyramid"
    "$build/cli/tessaro-convert" --quiet --cell-size "$cell" "$source" "$pyramid"
    echo "== cells of $cell: $(ls "$pyramid"/*.tsr | wc -l) levels, $(du -sh "$pyramid" | cut -f1)"
done
runs=("$work/pyramid-c110:1920x1080" "$work/pyramid-c110:1280x800" "$work/pyramid-c250:1920x1080" "$work/pyramid-c250:1280x800")

echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
TESSARO_SERVE="$build/server/tessaro-serve" TESSARO_WEB="$root/web" node "$root/bench/page_bench.mjs" "${runs[@]}"
