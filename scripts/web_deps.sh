#!/usr/bin/env bash
# Installs the page's pinned npm packages (the viewer library, the browser driver of the tests) into
# web/node_modules with `npm ci`, from web/package-lock.json; skipped while the lock file is unchanged.
# Without npm or the registry it says so in one line and leaves the browser tests to skip.
set -euo pipefail
web="$(cd "$(dirname "$0")/../web" && pwd)"
stamp="$web/node_modules/.tessaro-lock.sha256"
want="$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)"
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && exit 0
if ! command -v npm >/dev/null; then
    echo "web_deps.sh: npm is missing (scripts/deps.sh installs it); the page and its browser tests lack their packages"
    exit 0
fi
echo "Installing the page's npm packages (npm ci in web/)"
if (cd "$web" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error); then
    echo "$want" >"$stamp"
else
    echo "web_deps.sh: npm ci failed; the page and its browser tests lack their packages"
fi
