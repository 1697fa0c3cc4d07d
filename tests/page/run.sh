#!/usr/bin/env bash
# Logic tests of the page (tapewell-gui/ui) in jsdom, without the native side.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
exec node --test
