#!/usr/bin/env bash
# Benchmark of tessaro-serve under load on this machine's loopback only: a deterministic source
# (BENCH_WIDTH x BENCH_HEIGHT, default 8000 x 6000) converted to a JPEG pyramid, then
# BENCH_CLIENTS (200) clients fetching random cells with range requests for BENCH_SECONDS (10) s.
# Prints requests per second and latency percentiles; fails if any request failed. Then the hostile
# clients (serve_load --attack: 500 dribbling heads, 2000 idle connections, pipelined requests), a
# second server on the same port, and how long SIGTERM takes beside 500 dribblers. Not a test.
# BENCH_SERVE: another tessaro-serve to measure in the same way (an earlier build, side by side).
# Usage: bench/serve.sh   (BENCH_DIR: work folder, default /tmp/tessaro-bench-serve; BENCH_BUILD: build
# folder, default build-bench; BENCH_JOBS: build jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh

width=${BENCH_WIDTH:-8000}
height=${BENCH_HEIGHT:-6000}
clients=${BENCH_CLIENTS:-200}
seconds=${BENCH_SECONDS:-10}
work=${BENCH_DIR:-/tmp/tessaro-bench-serve}
build=${BENCH_BUILD:-$root/build-bench}
mkdir -p "$work"

echo "== building (Release, $build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_UI=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target tessaro-convert tessaro-serve >/dev/null
g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"
g++ -O2 -std=c++20 -I "$root" "$root/bench/serve_load.cpp" $(pkg-config --cflags --libs cpp-httplib) -pthread -o "$work/serve_load"

source=$work/source-${width}x${height}.bmp
[ -f "$source" ] || "$work/make_source" "$width" "$height" 24 "$source"
pyramid=$work/pyramid-${width}x${height}
[ -f "$pyramid/1.tsr" ] || "$build/cli/tessaro-convert" --quiet "$source" "$pyramid" >/dev/null
echo "== pyramid: $(ls "$pyramid"/*.tsr | wc -l) levels, $(du -sh "$pyramid" | cut -f1)"

out=$work/serve.out
serve=${BENCH_SERVE:-$build/server/tessaro-serve}
"$serve" --port 0 --bind 127.0.0.1 "$pyramid" >"$out" 2>&1 &
server=$!
trap 'kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
port=
for _ in $(seq 50); do
    port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { cat "$out"; exit 1; }

echo "== $clients clients for $seconds s on 127.0.0.1:$port"
"$work/serve_load" "$port" "$pyramid" "$clients" "$seconds"

echo "== hostile clients"
"$work/serve_load" --attack "$port" "$pyramid"
if "$serve" --port "$port" --bind 127.0.0.1 "$pyramid" >"$work/second.out" 2>&1 & second=$!; sleep 1; kill -0 "$second" 2>/dev/null; then
    echo "a second server on port $port: started (both listen)"
    kill -INT "$second"; wait "$second" || true
else
    wait "$second" && status=0 || status=$?
    echo "a second server on port $port: exit $status: $(cat "$work/second.out")"
fi
# 500 connections that sent one byte each, then SIGTERM: how long until the server is gone.
python3 - "$port" <<'PY' &
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(500)]
for s in held: s.send(b"G")
time.sleep(8)
PY
dribblers=$!
sleep 2
start=$(date +%s.%N)
kill -TERM "$server"; wait "$server" || true
end=$(date +%s.%N)
trap - EXIT
echo "SIGTERM beside 500 dribbling clients: gone after $(python3 -c "print(round($end - $start, 3))") s"
kill "$dribblers" 2>/dev/null; wait "$dribblers" 2>/dev/null || true
