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
source bench/lib.sh
scripts/deps.sh

source_size
seconds=${BENCH_SECONDS:-10}
madeClients=${BENCH_MADE:-100}
work=${BENCH_DIR:-/tmp/tessaro-bench-iiif}
build=${BENCH_BUILD:-$root/build-bench}

build_bench "$work" "$build" "${BENCH_JOBS:-4}" tessaro-convert tessaro-serve
g++ -O2 -std=c++20 "$root/bench/iiif_load.cpp" $(pkg-config --cflags --libs cpp-httplib) -pthread -o "$work/iiif_load"
make_pyramid "$work" "$build/cli/tessaro-convert"

start_serve "$work/serve.out" 50 "$build/server/tessaro-serve" "$pyramid"
server=$serve_pid
port=$serve_port
trap 'kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT

echo "== one client; load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
"$work/iiif_load" single "$port"
echo "== cells alone, then beside $madeClients made-tile clients, $seconds s each"
"$work/iiif_load" mixed "$port" 0 "$seconds"
"$work/iiif_load" mixed "$port" "$madeClients" "$seconds"
echo "server peak memory: $(awk '/VmHWM/ { printf "%.0f MiB", $2 / 1024 }' "/proc/$server/status")"
