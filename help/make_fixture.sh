#!/usr/bin/env bash
# Writes tests/rtf/pandoc_guide.rtf from tests/rtf/pandoc_guide.md with pandoc, an RTF writer that is
# not ours, so the reader's tests see RTF as another program writes it. Run it again after changing the
# Markdown, and commit both files.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh pandoc
pandoc --standalone --from markdown --to rtf tests/rtf/pandoc_guide.md -o tests/rtf/pandoc_guide.rtf
echo "wrote tests/rtf/pandoc_guide.rtf with $(pandoc --version | head -n 1)"
