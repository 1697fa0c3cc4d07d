#!/usr/bin/env bash
# Usage: tests/e2e/run.sh <repo-root>
# End-to-end tests: the built tapewell-gui in WebKitGTK under Xvfb, driven
# through WebKitWebDriver against tws-sim. Needs build/bin/tapewell-gui and
# build/bin/tws-sim. Logs of the simulator, the driver and the program go to
# <repo-root>/build/e2e-logs (or DG_E2E_LOG_DIR).
set -euo pipefail
# No run reads or writes the user's settings file: a settings folder of its own.
dg_config_home="$(mktemp -d)"
export XDG_CONFIG_HOME="$dg_config_home"
trap 'rm -rf "$dg_config_home"' EXIT
root="$(cd "${1:?usage: $0 <repo-root>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
export DG_ROOT="$root"
cd "$here"
status=0
xvfb-run -a -s "-screen 0 1280x800x24" node --test app.test.mjs states.test.mjs security.test.mjs replay.test.mjs heatmap.test.mjs settings.test.mjs refusals.test.mjs alerts.test.mjs link.test.mjs || status=$?
echo "e2e logs (simulator, driver, program): ${DG_E2E_LOG_DIR:-$root/build/e2e-logs}"
exit "$status"
