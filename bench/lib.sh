# Pieces shared by the bench scripts; sourced, not run.

# Drops the page cache (needs root), so the next read of a file comes from storage.
drop_page_cache() { sync; echo 3 >/proc/sys/vm/drop_caches; }

need_page_cache_control() {
    if [ ! -w /proc/sys/vm/drop_caches ]; then
        echo "$(basename "$0"): dropping the page cache needs root (/proc/sys/vm/drop_caches is not writable)" >&2
        exit 2
    fi
}

# run_timed LOG CMD...: runs the command under /usr/bin/time; sets seconds (wall, to the millisecond),
# peak_mib (largest resident set) and read_bytes (block inputs: bytes the run read from storage).
run_timed() {
    local log=$1 start end peak_kib blocks
    shift
    start=$(date +%s%N)
    /usr/bin/time -f '%M %I' -o "$log.time" "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
    end=$(date +%s%N)
    seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')
    read -r peak_kib blocks <"$log.time"
    peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')
    read_bytes=$((blocks * 512))
}

# The median of the numbers on stdin, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }

# Seconds of one sequential read of the file from storage (cache dropped first).
cold_read_seconds() {
    local start end
    drop_page_cache
    start=$(date +%s%N)
    cat "$1" >/dev/null
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }'
}

# Builds tessaro-convert of git revision REV (a commit, branch or tag of this repository) in its own
# folder under DIR, once per commit, and prints the program's path. The checkout is an export of the
# commit's files, so the working tree and its branch are left alone.
build_revision() {
    local rev=$1 dir=$2 root commit src build
    root=$(git -C "$(dirname "${BASH_SOURCE[0]}")/.." rev-parse --show-toplevel)
    commit=$(git -C "$root" rev-parse --verify --quiet "$rev^{commit}") || { echo "no revision $rev" >&2; return 1; }
    src=$dir/rev-${commit:0:12}
    build=$src-build
    if [ ! -x "$build/cli/tessaro-convert" ]; then
        rm -rf "$src" && mkdir -p "$src"
        git -C "$root" archive "$commit" | tar -x -C "$src"
        cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_UI=OFF >"$build.log" 2>&1 &&
            cmake --build "$build" -j "${BENCH_JOBS:-3}" --target tessaro-convert >>"$build.log" 2>&1 ||
            { cat "$build.log" >&2; return 1; }
    fi
    echo "$build/cli/tessaro-convert"
}

# Sets width and height: the size of the deterministic source, BENCH_WIDTH x BENCH_HEIGHT (16000 x
# 12000 unless they are set).
source_size() {
    width=${BENCH_WIDTH:-16000}
    height=${BENCH_HEIGHT:-12000}
}

# build_bench WORK BUILD JOBS TARGET...: configures BUILD (Release, without the window), builds the
# targets in it with JOBS jobs, and compiles the source maker to WORK/make_source.
build_bench() {
    local work=$1 build=$2 jobs=$3 top
    shift 3
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    mkdir -p "$work"
    echo "== building (Release, $build)"
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_UI=OFF >/dev/null
    cmake --build "$build" -j "$jobs" --target "$@" >/dev/null
    g++ -O2 -std=c++20 "$top/bench/make_source.cpp" -o "$work/make_source"
}

# make_pyramid WORK CONVERT: the deterministic 24-bit width x height source and its pyramid at the
# converter's defaults under WORK, each made once and kept for the next run; sets pyramid.
make_pyramid() {
    local work=$1 convert=$2 source
    source=$work/source-${width}x${height}.bmp
    [ -f "$source" ] || "$work/make_source" "$width" "$height" 24 "$source"
    pyramid=$work/pyramid-${width}x${height}
    [ -f "$pyramid/1.tsr" ] || "$convert" --quiet "$source" "$pyramid" >/dev/null
    echo "== pyramid: $(ls "$pyramid"/*.tsr | wc -l) levels, $(du -sh "$pyramid" | cut -f1)"
}

# start_serve OUT TRIES SERVE FOLDER...: the tessaro-serve program SERVE on a free loopback port in
# the background, its output in OUT; waits up to TRIES tenths of a second for the address it prints
# and sets serve_pid and serve_port. When none comes it stops the server, shows OUT and fails.
start_serve() {
    local out=$1 tries=$2 serve=$3
    shift 3
    : >"$out"
    "$serve" --port 0 --bind 127.0.0.1 "$@" >"$out" 2>&1 &
    serve_pid=$!
    for _ in $(seq "$tries"); do
        serve_port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$out")
        [ -n "$serve_port" ] && return 0
        sleep 0.1
    done
    kill -INT "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
    cat "$out"
    return 1
}
