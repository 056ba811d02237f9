#!/usr/bin/env bash
# Remakes fuzz/seeds/level_file/ and fuzz/seeds/level_cell/ from small pyramids the converter writes:
# a 240 x 300 source, 24-bit and 8-bit, at cell size 100 (level 1 in 3 x 3 cells, level 2 one cell of
# 120 x 150), by each method, and greyscale JPEG (truecolour PNG: level 2 only).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j 3 --target tessaro-convert make_level_seeds >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++20 bench/make_source.cpp -o "$work/make_source"
args=()
for bits in 24 8; do
    "$work/make_source" 240 300 "$bits" "$work/source-$bits.bmp"
    for run in jpeg png grey; do
        [ "$run" = grey ] && [ "$bits" = 24 ] && continue
        options=(--method "${run/grey/jpeg}")
        [ "$run" = grey ] && options+=(--grey)
        "$build/cli/tessaro-convert" --quiet --cell-size 100 "${options[@]}" "$work/source-$bits.bmp" "$work/$bits-$run" >/dev/null
        for k in 1 2; do
            # Truecolour PNG cells of a textured picture are large: one level of them is enough.
            [ "$run$bits$k" = png241 ] && continue
            args+=("$run$bits-level$k=$work/$bits-$run/$k.tsr")
        done
    done
done
rm -rf fuzz/seeds/level_file fuzz/seeds/level_cell
"$build/fuzz/make_level_seeds" fuzz/seeds "${args[@]}"
ls fuzz/seeds/level_file fuzz/seeds/level_cell | wc -l
