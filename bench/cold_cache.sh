#!/usr/bin/env bash
# A source that is not in memory: tessaro-convert with the page cache dropped before each run, against
# the larger of one cold sequential read of the source (cat) and the same run with the source in the
# cache (target: cold at most 1.15 x that, at one thread and at every core, JPEG and PNG). Several
# converters (LABEL=PROGRAM) are measured in turn on the same source, so old and new stand side by side.
# Needs root. Not a test.
# Usage: bench/cold_cache.sh SOURCE LABEL=PROGRAM [LABEL=PROGRAM ...]
# COLD_THREADS ("1 <cores>"), COLD_METHODS ("jpeg png"), COLD_REPEAT (3; PNG runs once), COLD_DIR override.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
if [ $# -lt 2 ]; then
    echo "usage: bench/cold_cache.sh SOURCE LABEL=PROGRAM [LABEL=PROGRAM ...]" >&2
    exit 2
fi
need_page_cache_control
src=$1
shift
threads=${COLD_THREADS:-"1 $(nproc)"}
methods=${COLD_METHODS:-"jpeg png"}
work=${COLD_DIR:-/tmp/tessaro-cold}
mkdir -p "$work"
repeats() { if [ "$1" = jpeg ]; then echo "${COLD_REPEAT:-3}"; else echo 1; fi; }

cats=()
for _ in 1 2 3; do cats+=("$(cold_read_seconds "$src")"); done
cat_s=$(printf '%s\n' "${cats[@]}" | median)
echo "source: $src, $(stat -c %s "$src") bytes; cold cat ${cats[*]} s (median $cat_s)"
printf '%-34s %9s %9s %9s %10s %8s\n' "run (median of the repeats)" "warm s" "cold s" "cat s" "cold/max" "MB read"

for method in $methods; do
    for t in $threads; do
        for pair in "$@"; do
            label=${pair%%=*}
            program=${pair#*=}
            out=$work/out
            warm=() cold=() read=()
            cat "$src" >/dev/null
            for _ in $(seq "$(repeats "$method")"); do
                rm -rf "$out"
                run_timed "$work/log" "$program" --quiet --method "$method" --threads "$t" "$src" "$out"
                warm+=("$seconds")
            done
            for _ in $(seq "$(repeats "$method")"); do
                rm -rf "$out"
                drop_page_cache
                run_timed "$work/log" "$program" --quiet --method "$method" --threads "$t" "$src" "$out"
                cold+=("$seconds")
                read+=("$read_bytes")
            done
            w=$(printf '%s\n' "${warm[@]}" | median)
            c=$(printf '%s\n' "${cold[@]}" | median)
            r=$(printf '%s\n' "${read[@]}" | median)
            printf '%-34s %9.3f %9.3f %9.3f %10s %8.0f\n' "$label $method, $t thr" "$w" "$c" "$cat_s" \
                "$(ratio "$c" "$(larger "$cat_s" "$w")")" "$(awk -v b="$r" 'BEGIN { print b / 1e6 }')"
        done
    done
done
echo "(cold/max: the cold run over the larger of the cold cat and the warm run; target at most 1.15)"
rm -rf "$work/out" "$work/log" "$work/log.time"
