#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them for a given time.
# Usage: fuzz/run.sh NAME SECONDS [extra libFuzzer options]
# Inputs that crash or hang land in fuzz/findings/NAME/; once fixed, move them into
# fuzz/regressions/NAME/, which the ordinary test suite replays.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?target name}
seconds=${2:?seconds}
shift 2
scripts/deps.sh --test
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_FUZZ=ON -DTESSARO_BUILD_UI=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "fuzz_${name}"
corpus=build-fuzz/corpus/${name}
mkdir -p "$corpus" "fuzz/findings/${name}"
seeds=()
[ -d "fuzz/seeds/${name}" ] && seeds+=("fuzz/seeds/${name}")
"build-fuzz/fuzz/fuzz_${name}" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="fuzz/findings/${name}/" "$@"
