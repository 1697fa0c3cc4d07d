#!/usr/bin/env bash
# The tables of tapewell-cli --export read back with DuckDB (@duckdb/node-api)
# and held against the replay of the same recording.
#   tests/export/run.sh <path-to-tapewell-cli>
# Installs the locked npm packages when they are missing or out of date.
set -euo pipefail
# No run reads or writes the user's settings file: a settings folder of its own.
dg_config_home="$(mktemp -d)"
export XDG_CONFIG_HOME="$dg_config_home"
trap 'rm -rf "$dg_config_home"' EXIT
cli="${1:?usage: run.sh <path-to-tapewell-cli>}"
cli="$(realpath "$cli")"
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
TAPEWELL_CLI="$cli" DG_SAMPLE="$(realpath ../../samples/nvda-demo.dgrec)" node --test --test-concurrency=1 export.test.mjs
