#!/usr/bin/env bash
# A source four times larger than the file cache the run may use: tessaro-convert inside a memory
# cgroup (v1 or v2, whichever the machine has) limited to a quarter of the source's size, on a real,
# non-sparse source of a few GB made by bench/make_source. Reports the bytes the run read from storage
# (block inputs; target at most 1.1 x the source) and its wall time against the larger of one cold
# sequential read of the file and the same conversion with the source in the cache, outside the
# cgroup (target at most 1.15 x). Several converters (LABEL=PROGRAM) run in turn. Needs root. Not a test.
# Usage: bench/big_source.sh LABEL=PROGRAM [LABEL=PROGRAM ...]
# BIG_WIDTH, BIG_HEIGHT (32000 x 32000, 24-bit: 3.07 GB), BIG_DIR, BIG_METHODS ("jpeg"), BIG_THREADS
# ("<cores>") override.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib.sh
if [ $# -lt 1 ]; then
    echo "usage: bench/big_source.sh LABEL=PROGRAM [LABEL=PROGRAM ...]" >&2
    exit 2
fi
need_page_cache_control
width=${BIG_WIDTH:-32000}
height=${BIG_HEIGHT:-32000}
work=${BIG_DIR:-/tmp/tessaro-big}
methods=${BIG_METHODS:-jpeg}
threads=${BIG_THREADS:-$(nproc)}
mkdir -p "$work"

src=$work/source-${width}x${height}-24.bmp
if [ ! -f "$src" ]; then
    echo "== making $src"
    g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"
    "$work/make_source" "$width" "$height" 24 "$src.part"
    mv "$src.part" "$src"
fi
size=$(stat -c %s "$src")
if [ $(($(stat -c %b "$src") * 512)) -lt "$size" ]; then
    echo "$src is sparse: remove it and run again" >&2
    exit 1
fi
limit=$((size / 4))

# The memory cgroup of the run: v1's memory hierarchy, or v2's unified one with the memory controller.
group=tessaro-big-$$
if [ -f /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
    cgdir=/sys/fs/cgroup/memory/$group
    mkdir "$cgdir"
    echo "$limit" >"$cgdir/memory.limit_in_bytes"
    kind=v1
elif grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    grep -qw memory /sys/fs/cgroup/cgroup.subtree_control || echo +memory >/sys/fs/cgroup/cgroup.subtree_control
    cgdir=/sys/fs/cgroup/$group
    mkdir "$cgdir"
    echo "$limit" >"$cgdir/memory.max"
    kind=v2
else
    echo "no memory cgroup on this machine" >&2
    exit 1
fi
trap 'rmdir "$cgdir" 2>/dev/null || true' EXIT

cold_s=$(cold_read_seconds "$src")
echo "source: $src, $size bytes; one cold sequential read $cold_s s; memory cgroup $kind limited to $limit bytes"
printf '%-30s %9s %9s %9s %10s %9s %9s\n' "run" "warm s" "cgroup s" "read s" "s/max" "MB read" "read/size"
for method in $methods; do
    for t in $threads; do
        for pair in "$@"; do
            label=${pair%%=*}
            program=${pair#*=}
            out=$work/out
            rm -rf "$out"
            cat "$src" >/dev/null
            run_timed "$work/log" "$program" --quiet --method "$method" --threads "$t" "$src" "$out"
            warm=$seconds
            rm -rf "$out"
            drop_page_cache
            run_timed "$work/log" sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgdir" \
                "$program" --quiet --method "$method" --threads "$t" "$src" "$out"
            printf '%-30s %9.3f %9.3f %9.3f %10s %9.0f %9s\n' "$label $method, $t thr" "$warm" "$seconds" "$cold_s" \
                "$(ratio "$seconds" "$(larger "$cold_s" "$warm")")" "$(awk -v b="$read_bytes" 'BEGIN { print b / 1e6 }')" \
                "$(ratio "$read_bytes" "$size")"
            rm -rf "$out"
        done
    done
done
echo "(s/max: the cgroup run over the larger of the cold read and the warm run, target at most 1.15;"
echo " read/size: bytes read from storage over the source's size, target at most 1.1)"
rm -f "$work/log" "$work/log.time"
