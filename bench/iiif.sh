#!/usr/bin/env bash
# Benchmark of tessaro-serve's IIIF image service on this machine's loopback only: a deterministic
# source (BENCH_WIDTH x BENCH_HEIGHT, default 16000 x 12000) converted to a JPEG pyramid, then
# - on one client, thumbnails full/!N,N and 512 x 512 pictures of random regions at random scales,
#   each made afresh (never from the cache): median, 90th percentile and largest time;
# - IIIF tiles that are cells asked for by 8 clients for BENCH_SECONDS (10) s, alone and then beside
#   BENCH_MADE (100) clients asking for made tiles: the cells' median and 99th percentile each time,
#   how the made tiles were answered, and the server's peak memory.
# Not a test. Usage: bench/iiif.sh   (BENCH_DIR: work folder, default /tmp/tessaro-bench-iiif;
# BENCH_BUILD: build folder, default build-bench; BENCH_JOBS: build jobs, default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh

width=${BENCH_WIDTH:-16000}
height=${BENCH_HEIGHT:-12000}
seconds=${BENCH_SECONDS:-10}
madeClients=${BENCH_MADE:-100}
work=${BENCH_DIR:-/tmp/tessaro-bench-iiif}
build=${BENCH_BUILD:-$root/build-bench}
mkdir -p "$work"

echo "== building (Release, $build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_UI=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target tessaro-convert tessaro-serve >/dev/null
g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"
g++ -O2 -std=c++20 "$root/bench/iiif_load.cpp" $(pkg-config --cflags --libs cpp-httplib) -pthread -o "$work/iiif_load"

source=$work/source-${width}x${height}.bmp
[ -f "$source" ] || "$work/make_source" "$width" "$height" 24 "$source"
pyramid=$work/pyramid-${width}x${height}
[ -f "$pyramid/1.tsr" ] || "$build/cli/tessaro-convert" --quiet "$source" "$pyramid" >/dev/null
echo "== pyramid: $(ls "$pyramid"/*.tsr | wc -l) levels, $(du -sh "$pyramid" | cut -f1)"

out=$work/serve.out
"$build/server/tessaro-serve" --port 0 --bind 127.0.0.1 "$pyramid" >"$out" 2>&1 &
server=$!
trap 'kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
port=
for _ in $(seq 50); do
    port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { cat "$out"; exit 1; }

echo "== one client; load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
"$work/iiif_load" single "$port"
echo "== cells alone, then beside $madeClients made-tile clients, $seconds s each"
"$work/iiif_load" mixed "$port" 0 "$seconds"
"$work/iiif_load" mixed "$port" "$madeClients" "$seconds"
echo "server peak memory: $(awk '/VmHWM/ { printf "%.0f MiB", $2 / 1024 }' "/proc/$server/status")"
