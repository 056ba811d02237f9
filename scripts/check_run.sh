#!/usr/bin/env bash
# Checks the newcomer's path as a new machine sees it: without a display, and with none of the packages
# only the tests use in sight. ./run installs what the programs need, configures and builds the four
# programs and their man pages and says the window cannot be shown here. Its configure sees neither
# the pkg-config files nor the CMake packages of the tests' own packages (a private PKG_CONFIG_LIBDIR,
# and CMAKE_IGNORE_PATH through a toolchain file, which CMake reads for a new build tree), while
# GoogleTest stays in sight: a build that configured the tests because GoogleTest is there, or looked
# for any test package, fails here as it would on a new machine. The build goes into a new
# build-run-check/ each time (removed first), so no cache of an earlier configure can help it.
# Then the programs' build is configured without GoogleTest as well: the tests are left out, and it
# says so. Used by .ci/run before ./test.
set -euo pipefail
cd "$(dirname "$0")/.."
build="build-run-check"
made=("$build"/ui/tessaro "$build"/cli/tessaro-convert "$build"/viewer/tessaro-view "$build"/server/tessaro-serve
      "$build"/man/tessaro-convert.1 "$build"/man/tessaro-view.1 "$build"/man/tessaro-serve.1)
rm -rf "$build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/log
fail() {
    cat "$log" >&2
    echo "check_run.sh: $1" >&2
    exit 1
}

# The programs' packages and GoogleTest first, so that what the programs' packages bring along
# (libvips-dev brings libpng-dev) is known, and GoogleTest is there to be found.
scripts/deps.sh libgtest-dev >"$log" 2>&1 || fail "scripts/deps.sh failed"
mapfile -t program_packages < <(scripts/deps.sh --list)
needed=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
             --no-replaces --no-enhances "${program_packages[@]}" 2>/dev/null | grep -v '^ ' | sort -u)
# The tests' own packages that are installed here and come with none of the programs' packages,
# GoogleTest's aside.
hidden_pc=()
hidden_cmake=()
while read -r package; do
    case "$package" in libgtest-dev | googletest) continue ;; esac
    grep -qx "$package" <<<"$needed" && continue
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || continue
    while read -r file; do
        case "$file" in
        *.pc) hidden_pc+=("$(basename "$file")") ;;
        */cmake/*) [ -d "$file" ] && [[ "$file" =~ /cmake/[^/]+$ ]] && hidden_cmake+=("$file") ;;
        esac
    done < <(dpkg -L "$package")
done < <(scripts/deps.sh --list-test)

mkdir "$work/pkgconfig"
IFS=: read -r -a pc_path <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${pc_path[@]}"; do
    for pc in "$dir"/*.pc; do
        [ -e "$pc" ] || continue
        name=$(basename "$pc")
        [ -e "$work/pkgconfig/$name" ] && continue
        [[ " ${hidden_pc[*]} " == *" $name "* ]] && continue
        ln -s "$pc" "$work/pkgconfig/$name"
    done
done
printf 'set(CMAKE_IGNORE_PATH %s)\n' "${hidden_cmake[*]}" >"$work/hide-test-packages.cmake"
[ -z "$(PKG_CONFIG_LIBDIR=$work/pkgconfig pkg-config --list-all | grep -F -w -e cpp-httplib -e nlohmann_json)" ] ||
    fail "the tests' packages are still in sight of pkg-config"

status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PKG_CONFIG_LIBDIR="$work/pkgconfig" \
    CMAKE_TOOLCHAIN_FILE="$work/hide-test-packages.cmake" TESSARO_BUILD_DIR="$build" \
    ./run </dev/null >"$log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "./run without a display ended with status $status, not 1"
grep -q "No display found" "$log" || fail "./run without a display did not say so"
for f in "${made[@]}"; do
    [ -s "$f" ] || fail "$f is missing after ./run"
done
for p in "$build"/ui/tessaro "$build"/cli/tessaro-convert "$build"/viewer/tessaro-view "$build"/server/tessaro-serve; do
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$p" --version >"$log" 2>&1 || fail "$p --version failed"
done
grep -q '^TESSARO_BUILD_TESTS:BOOL=OFF$' "$build/CMakeCache.txt" || fail "./run configured the tests"
[ ! -d "$build/tests" ] || fail "./run configured the tests"

nogtest=$work/nogtest
cmake -S . -B "$nogtest" -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$log" 2>&1 ||
    fail "the build cannot be configured without GoogleTest"
grep -q "GoogleTest not found" "$log" || fail "the build without GoogleTest did not say the tests are left out"
echo "check_run.sh: ./run built the four programs and their man pages with the tests' packages hidden" \
     "(${hidden_pc[*]:-no pkg-config file}; ${hidden_cmake[*]:-no CMake package}); the build needs no GoogleTest"
