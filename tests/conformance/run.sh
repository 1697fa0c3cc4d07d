#!/usr/bin/env bash
# Conformance: an independent TWS API client (@stoqey/ib) against tws-sim,
# and the record / replay round trip (tapewell-cli from the same directory).
#   tests/conformance/run.sh <path-to-tws-sim>
# Installs the locked npm packages when they are missing or out of date.
set -euo pipefail
# No run reads or writes the user's settings file: a settings folder of its own.
dg_config_home="$(mktemp -d)"
export XDG_CONFIG_HOME="$dg_config_home"
trap 'rm -rf "$dg_config_home"' EXIT
sim="${1:?usage: run.sh <path-to-tws-sim>}"
sim="$(realpath "$sim")"
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
cli="$(dirname "$sim")/tapewell-cli"
TWS_SIM="$sim" TAPEWELL_CLI="$cli" node --test --test-concurrency=1 sim_conformance.test.mjs \
  sim_replay.test.mjs roundtrip.test.mjs
