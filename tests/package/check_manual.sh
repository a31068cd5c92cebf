#!/usr/bin/env bash
# The manual page must render with groff and man without a single warning,
# and pass mandoc's lint where mandoc is installed.
set -euo pipefail
page=$1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff: $warnings"; exit 1; }
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man: $warnings"; exit 1; }
if command -v mandoc >/dev/null; then
  warnings=$(mandoc -T lint -W warning "$page" 2>&1 || true)
  [ -z "$warnings" ] || { echo "mandoc: $warnings"; exit 1; }
fi
echo "manual renders cleanly"
