#!/usr/bin/env bash
# Kills tessaro-convert at random moments of a conversion of a 16000 x 12000 source, KILL_ROUNDS times
# with kill -9 and as many times with SIGINT, every run into the same folder (so each one also meets
# what the one before left), the methods taking turns. After each, bench/kill_check.cpp checks the
# folder (every k.tsr present is a whole level file, its cells whole streams and never encoded ones
# only at its end; any temporary file is under its own name, never a level's) and the reading side
# checks every k.tsr again (tessaro-convert --info LEVEL_FILE). The last, uninterrupted run must pass
# tessaro-convert --verify, which decodes every cell.
# After SIGINT the run must exit 130 with every level of the run in place holding the share of its cells
# the stop summary names ("level 1 84 % of its cells, level 2 88 %, ..., level 7 none"), or with no
# level put in place when it says none was finished (or 0 when the signal came after the end); after
# kill -9, 137 or 0.
# Not a test. Usage: bench/kill_loop.sh   (KILL_WIDTH, KILL_HEIGHT, KILL_ROUNDS, KILL_DIR, KILL_THREADS, KILL_JOBS override)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh

width=${KILL_WIDTH:-16000}
height=${KILL_HEIGHT:-12000}
rounds=${KILL_ROUNDS:-20}
work=${KILL_DIR:-/tmp/tessaro-kill}
threads=${KILL_THREADS:-$(nproc)}
build=$root/build-bench
mkdir -p "$work"

echo "== building (Release, $build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_UI=OFF >/dev/null
cmake --build "$build" -j "${KILL_JOBS:-3}" --target tessaro-convert kill_check >/dev/null
convert=$build/cli/tessaro-convert
g++ -O2 -std=c++20 "$root/bench/make_source.cpp" -o "$work/make_source"
check=$build/bench/kill_check

src=$work/source-${width}x${height}-24.bmp
if [ ! -f "$src" ]; then
    echo "== making $src"
    "$work/make_source" "$width" "$height" 24 "$src"
fi
out=$work/out
rm -rf "$out"
mkdir -p "$out"

now() { date +%s.%N; }

# One whole run of each method first: its time bounds the random moments.
declare -A full
for method in jpeg png; do
    t0=$(now)
    "$convert" --quiet --threads "$threads" --method "$method" "$src" "$out" >/dev/null
    full[$method]=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
    "$check" "$out" >"$work/check.log" || { cat "$work/check.log"; echo "!! an uninterrupted run left a fault"; exit 1; }
    echo "== whole $method run: ${full[$method]} s"
done

faults=0
for signal in KILL INT; do
    echo "== kill -$signal at random moments, $rounds rounds"
    for ((i = 1; i <= rounds; i++)); do
        method=$([ $((i % 2)) -eq 1 ] && echo jpeg || echo png)
        delay=$(awk -v t="${full[$method]}" -v r="$RANDOM" 'BEGIN { printf "%.3f", t * r / 32768 }')
        "$convert" --quiet --threads "$threads" --method "$method" "$src" "$out" >"$work/run.out" 2>"$work/run.err" &
        pid=$!
        sleep "$delay"
        kill -s "$signal" "$pid" 2>/dev/null || true
        set +e
        wait "$pid" 2>/dev/null
        status=$?
        set -e

        verdict=ok
        case "$signal:$status" in
            KILL:137 | KILL:0 | INT:130 | INT:0) ;;
            *) verdict="exit $status"; cat "$work/run.err" ;;
        esac
        if ! "$check" "$out" >"$work/check.log"; then
            verdict="folder fault"
            grep FAULT "$work/check.log"
        fi
        for level in "$out"/*.tsr; do
            [ -e "$level" ] || continue
            "$convert" --info "$level" >/dev/null 2>"$work/info.err" || { verdict="reader refuses ${level##*/}"; cat "$work/info.err"; }
        done
        # After a stop, every level of the run is in place with the share of its cells the run reports.
        stopped=$(sed -n 's/.*tessaro-convert: stopped: //p' "$work/run.err")
        if [ "$signal" = INT ] && [ "$status" = 130 ]; then
            if [[ $stopped == "before any cell"* ]]; then
                stopped="nothing kept"
            else
                levels=0
                while read -r k share; do
                    levels=$((levels + 1))
                    read -r done total <<<"$(sed -n "s/^level $k.tsr: .*, \([0-9]*\) of \([0-9]*\) cells/\1 \2/p" "$work/check.log")"
                    case $share in
                        complete) want=$total ;;
                        none) want=0 ;;
                        *) want=$(( done > 0 && done < total && 100 * done / total == ${share%% *} ? done : -1 )) ;;
                    esac
                    [ "${done:-x}" = "$want" ] || verdict="level $k.tsr holds ${done:-no} of ${total:-no} cells, not $share"
                done < <(tr ',' '\n' <<<"$stopped" | sed -n 's/^ *level \([0-9]*\) \(.*\)$/\1 \2/p' | sed 's/ of its cells//')
                [ "$(grep -c '^level ' "$work/check.log")" = "$levels" ] || verdict="not every level of the stopped run is in place"
                stopped="stopped, $levels levels kept"
            fi
        fi
        temporaries=$(sed -n 's/^temporary files: //p' "$work/check.log")
        printf '%-4s round %2d  %-4s at %6.2f s  exit %3d  %-34s temporaries %s  %s\n' "$signal" "$i" "$method" "$delay" \
            "$status" "$stopped" "$temporaries" "$verdict"
        [ "$verdict" = ok ] || faults=$((faults + 1))
    done
done

# A run after all of them finds the folder free and ends whole.
"$convert" --quiet --threads "$threads" "$src" "$out" >/dev/null
"$check" "$out" >"$work/check.log" || { cat "$work/check.log"; faults=$((faults + 1)); }
"$convert" --verify --quiet --threads "$threads" "$out" || { echo "!! --verify found the last whole run incomplete"; faults=$((faults + 1)); }
echo "== last whole run: $(grep -c '^level' "$work/check.log") levels, $(sed -n 's/^temporary files: //p' "$work/check.log") temporary files left"
echo "== $faults fault(s) in $((2 * rounds)) rounds"
[ "$faults" -eq 0 ]
