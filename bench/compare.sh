#!/usr/bin/env bash
# Side by side in one run, on the 24-bit source of bench/run.sh (same generator, same file):
#   - tessaro-convert, default levels, at 1 thread and at every core (BENCH_THREADS), JPEG and PNG,
#     with the speed-up against 1 thread (target: at least 0.8 x n for n threads, n up to 8);
#   - cjpeg on the whole image in one piece, the single-thread JPEG floor (x 3/4 for a pyramid);
#   - peak memory of tessaro-convert with the default levels and with --levels 1 (one streamed cell)
#     at 1 and 16 threads (targets: under 64 MiB and under 128 MiB);
#   - whether every thread count wrote the same bytes;
#   - the source read alone at each thread count: how far this machine's memory lets reading scale;
#   - with --against REV, the same runs of tessaro-convert built from revision REV beside this tree's
#     (one-thread rate and speed-ups at each thread count), then the source not in memory for both:
#     bench/cold_cache.sh (page cache dropped before each run) and bench/big_source.sh (a source four
#     times the memory cgroup's limit); both need root.
# Rates are source megapixels per second; JPEG runs are the best of BENCH_REPEAT (3). Not a test.
# Usage: bench/compare.sh [--keep] [--quick] [--against REV] [--no-big] [--ours-only]
#   --quick skips the --levels 1 PNG runs, the slowest; --no-big skips the big source; --ours-only runs
#   tessaro-convert alone (no floors).
# BENCH_WIDTH, BENCH_HEIGHT, BENCH_DIR, BENCH_THREADS, BENCH_BUILD, BENCH_CELL, BENCH_REPEAT override;
# BENCH_THREADS="1 2 4 8 $(nproc)" gives the speed-ups up to 8 threads.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
keep=false
quick=false
against=""
big=true
ours_only=false
while [ $# -gt 0 ]; do
    case $1 in
    --keep) keep=true ;;
    --quick) quick=true ;;
    --no-big) big=false ;;
    --ours-only) ours_only=true ;;
    --against) against=${2:?--against needs a revision}; shift ;;
    *) echo "usage: bench/compare.sh [--keep] [--quick] [--against REV] [--no-big] [--ours-only]" >&2; exit 2 ;;
    esac
    shift
done
source bench/lib.sh
if $ours_only; then scripts/deps.sh time; else scripts/deps.sh libjpeg-turbo-progs time; fi

width=${BENCH_WIDTH:-16000}
height=${BENCH_HEIGHT:-12000}
work=${BENCH_DIR:-/tmp/tessaro-bench}
cores=$(nproc)
thread_counts=${BENCH_THREADS:-"1 $cores"}
build=${BENCH_BUILD:-$root/build-bench}
cell=${BENCH_CELL:-110}
mkdir -p "$work"

echo "== building (Release, $build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_UI=OFF >/dev/null
cmake --build "$build" -j "$cores" --target tessaro-convert >/dev/null
convert=$build/cli/tessaro-convert
previous=""
if [ -n "$against" ]; then
    echo "== building $against (Release, in $work)"
    previous=$(BENCH_JOBS=$cores build_revision "$against" "$work")
fi

src=$work/source-${width}x${height}-24.bmp
if [ ! -f "$src" ]; then
    echo "== making $src"
    g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"
    "$work/make_source" "$width" "$height" 24 "$src"
fi

megapixels=$(awk -v w="$width" -v h="$height" 'BEGIN { printf "%.3f", w * h / 1e6 }')

# Runs a command under /usr/bin/time; sets seconds (to the millisecond: a pyramid on every core takes
# a fifth of a second, where time's hundredths would be 5 % steps) and peak_mib.
measure() {
    local log=$work/time.log start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$log" "$@" >"$work/out.log" 2>&1 || { cat "$work/out.log" >&2; exit 1; }
    end=$(date +%s%N)
    seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')
    read -r peak_kib <"$log"
    peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')
}
# measure, repeated: keeps the shortest time (the run least disturbed by others) and the largest peak.
best_of() {
    local n=$1 best="" most=0
    shift
    for _ in $(seq "$n"); do
        measure "$@"
        best=$(awk -v a="$best" -v b="$seconds" 'BEGIN { print (a == "" || b < a) ? b : a }')
        most=$(awk -v a="$most" -v b="$peak_mib" 'BEGIN { print (b > a) ? b : a }')
    done
    seconds=$best
    peak_mib=$most
}
rate() { awk -v mp="$megapixels" -v s="$1" 'BEGIN { printf "%.1f", (s > 0 ? mp / s : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo
echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs (others' work slows every figure)"
printf '\n%-46s %8s %9s %9s\n' "run (${width}x${height}, cell $cell)" "seconds" "MP/s" "peak MiB"

# The quick JPEG runs are repeated and the best kept; a PNG pyramid takes long enough to run once.
repeats() { if [ "$1" = jpeg ]; then echo "${BENCH_REPEAT:-3}"; else echo 1; fi; }
declare -A tessaro before
first=${thread_counts%% *}
for method in jpeg png; do
    for t in $thread_counts; do
        out=$work/cmp-$method-$t
        rm -rf "$out"
        best_of "$(repeats "$method")" "$convert" --quiet --method "$method" --cell-size "$cell" --threads "$t" "$src" "$out"
        tessaro[$method-$t]=$(rate "$seconds")
        printf '%-46s %8.3f %9s %9s\n' "tessaro-convert $method, $t thr" "$seconds" "${tessaro[$method-$t]}" "$peak_mib"
        if [ "$t" != "$first" ] && ! cmp -s <(cat "$work/cmp-$method-$first"/*.tsr) <(cat "$out"/*.tsr); then
            echo "   !! $t threads wrote other bytes than $first"
        fi
        if [ -n "$previous" ]; then
            rm -rf "$work/cmp-before"
            best_of "$(repeats "$method")" "$previous" --quiet --method "$method" --cell-size "$cell" --threads "$t" "$src" "$work/cmp-before"
            before[$method-$t]=$(rate "$seconds")
            printf '%-46s %8.3f %9s %9s\n' "  $against: $method, $t thr" "$seconds" "${before[$method-$t]}" "$peak_mib"
            cmp -s <(cat "$out"/*.tsr) <(cat "$work/cmp-before"/*.tsr) || echo "   !! $against wrote other bytes"
        fi
    done
done

# The machine's own ceiling: the source read alone, in the pieces the workers read, on each thread count.
g++ -O2 -std=c++20 -pthread "$root/bench/read_floor.cpp" -o "$work/read_floor"
declare -A reading
for t in $thread_counts; do
    reading[$t]=$("$work/read_floor" "$src" "$t")
    printf '%-46s %8.3f %9s %9s\n' "reading the source alone, $t thr" "${reading[$t]}" "$(rate "${reading[$t]}")" "-"
done

echo
echo "== ratios"
if ! $ours_only; then
    best_of "$(repeats jpeg)" cjpeg -quality 50 -dct int -baseline -sample 2x2 -outfile "$work/floor.jpg" "$src"
    cjpeg_rate=$(rate "$seconds")
    printf 'JPEG floor: cjpeg on the whole image, 1 thr, %s s, %s MP/s; x 3/4 for a pyramid = %s; tessaro at 1 thread is %s of it\n' \
        "$seconds" "$cjpeg_rate" "$(awk -v c="$cjpeg_rate" 'BEGIN { printf "%.1f", c * 3 / 4 }')" \
        "$(ratio "${tessaro[jpeg-$first]}" "$(awk -v c="$cjpeg_rate" 'BEGIN { print c * 3 / 4 }')")"
fi
for method in jpeg png; do
    for t in $thread_counts; do
        [ "$t" = "$first" ] && continue
        n=$((t < 8 ? t : 8))
        echo "$method $t thr: speed-up over $first thr $(ratio "${tessaro[$method-$t]}" "${tessaro[$method-$first]}") (target >= $(awk -v n="$n" 'BEGIN { printf "%.1f", 0.8 * n }'))"
    done
done

if [ -n "$previous" ]; then
    for method in jpeg png; do
        line="$method against $against: 1 thr $(ratio "${tessaro[$method-$first]}" "${before[$method-$first]}") x its rate (target >= 1);"
        line+=" speed-ups (this / $against):"
        for t in $thread_counts; do
            [ "$t" = "$first" ] && continue
            line+=" $t thr $(ratio "${tessaro[$method-$t]}" "${tessaro[$method-$first]}") / $(ratio "${before[$method-$t]}" "${before[$method-$first]}")"
        done
        echo "$line"
    done
fi

read_line="reading alone, speed-up over $first thr:"
for t in $thread_counts; do
    [ "$t" = "$first" ] || read_line+=" $(ratio "${reading[$first]}" "${reading[$t]}") at $t thr"
done
echo "$read_line (where this falls behind the thread count, the memory cannot feed every core)"

echo
echo "== peak memory (target: under 64 MiB with the default levels, under 128 MiB with --levels 1)"
for method in jpeg png; do
    for t in 1 16; do
        for levels in default 1; do
            if [ "$levels" = 1 ] && [ "$method" = png ] && $quick; then continue; fi
            out=$work/mem-$method-$t-$levels
            rm -rf "$out"
            level_args=()
            [ "$levels" = 1 ] && level_args=(--levels 1)
            measure "$convert" --quiet --method "$method" --cell-size "$cell" --threads "$t" "${level_args[@]}" "$src" "$out"
            printf '%-46s %8.3f %9s %9s\n' "tessaro-convert $method, $t thr, levels $levels" "$seconds" "$(rate "$seconds")" "$peak_mib"
            rm -rf "$out"
        done
    done
done

if [ -n "$previous" ]; then
    echo
    echo "== the source not in memory: this tree against $against"
    COLD_DIR=$work/cold COLD_THREADS="1 $cores" bench/cold_cache.sh "$src" "this=$convert" "$against=$previous"
    if $big; then
        echo
        BIG_DIR=${BENCH_BIG_DIR:-/tmp/tessaro-big} BIG_THREADS="$cores" bench/big_source.sh "this=$convert" "$against=$previous"
    fi
fi

if ! $keep; then rm -rf "$work"/cmp-* "$work/floor.jpg" "$work/out.log" "$work/time.log"; fi
