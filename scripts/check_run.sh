#!/usr/bin/env bash
# Checks the newcomer's path on a machine without a display: ./run installs what the programs need,
# builds the four programs and their man pages into build/ and says the window cannot be shown here;
# and the programs' build is configured without GoogleTest, which only the tests need.
# Used by .ci/run before ./test: on a fresh clone ./run builds everything; on a used tree it makes again
# only what this script removes first.
set -euo pipefail
cd "$(dirname "$0")/.."
made=(build/ui/tessaro build/cli/tessaro-convert build/viewer/tessaro-view build/server/tessaro-serve
      build/man/tessaro-convert.1 build/man/tessaro-view.1 build/man/tessaro-serve.1)
rm -f "${made[@]}"
log=$(mktemp)
nogtest=$(mktemp -d)
trap 'rm -rf "$log" "$nogtest"' EXIT
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./run </dev/null >"$log" 2>&1 || status=$?
fail() {
    cat "$log" >&2
    echo "check_run.sh: $1" >&2
    exit 1
}
[ "$status" -eq 1 ] || fail "./run without a display ended with status $status, not 1"
grep -q "No display found" "$log" || fail "./run without a display did not say so"
for f in "${made[@]}"; do
    [ -s "$f" ] || fail "$f is missing after ./run"
done
for p in build/cli/tessaro-convert build/viewer/tessaro-view build/server/tessaro-serve; do
    "$p" --version >/dev/null || fail "$p --version failed"
done
cmake -S . -B "$nogtest" -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$log" 2>&1 ||
    fail "the build cannot be configured without GoogleTest"
grep -q "GoogleTest not found" "$log" || fail "the build without GoogleTest did not say the tests are left out"
echo "check_run.sh: ./run built the four programs and their man pages; the build needs no GoogleTest"
