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
