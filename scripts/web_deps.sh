#!/usr/bin/env bash
# Installs the page's pinned npm packages into web/node_modules with `npm ci`, from
# web/package-lock.json: the viewer library the page needs (what ./run needs, for --web and
# tessaro-serve), and with --test the browser driver of the tests as well. Skipped while the lock file
# is unchanged and what is installed covers what is asked for.
# Without npm or the registry it says so in one line and leaves the browser tests to skip.
set -euo pipefail
mode=run
[ "${1:-}" = --test ] && mode=test
web="$(cd "$(dirname "$0")/../web" && pwd)"
stamp="$web/node_modules/.tessaro-lock.sha256"
lock="$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ]; then
    have="$(cat "$stamp")"
    # The stamp holds the lock's hash, then " test" when the tests' packages came along.
    [ "$have" = "$lock test" ] && exit 0
    [ "$mode" = run ] && [ "$have" = "$lock" ] && exit 0
fi
if ! command -v npm >/dev/null; then
    echo "web_deps.sh: npm is missing (scripts/deps.sh installs it); the page and its browser tests lack their packages"
    exit 0
fi
omit=()
[ "$mode" = run ] && omit=(--omit=dev)
echo "Installing the page's npm packages (npm ci in web/${omit:+, ${omit[*]}})"
if (cd "$web" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error "${omit[@]}"); then
    if [ "$mode" = test ]; then echo "$lock test" >"$stamp"; else echo "$lock" >"$stamp"; fi
else
    echo "web_deps.sh: npm ci failed; the page and its browser tests lack their packages"
fi
