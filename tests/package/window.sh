#!/usr/bin/env bash
# Usage: window.sh <log-dir> <wm-class>   (run inside xvfb-run by run.sh)
# Starts the installed /usr/bin/tws-sim on a free loopback port and the
# installed /usr/bin/tapewell-gui on it, waits until the window's title says
# it is connected ("AAPL Depthglass"), and checks that the window's WM_CLASS
# class is <wm-class>. Both programs are stopped on the way out. Every wait
# polls against a deadline.
set -euo pipefail
# No run reads or writes the user's settings file: a settings folder of its own.
dg_config_home="$(mktemp -d)"
export XDG_CONFIG_HOME="$dg_config_home"
trap 'rm -rf "$dg_config_home"' EXIT
logs="${1:?usage: $0 <log-dir> <wm-class>}"
wm_class="${2:?usage: $0 <log-dir> <wm-class>}"
symbol=AAPL
timeout_s="${DG_PACKAGE_WINDOW_TIMEOUT:-60}"

sim_pid=""
gui_pid=""
stop() {
  local pid
  for pid in $gui_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null || continue
    # Bounded: a process that ignores SIGTERM gets SIGKILL after 10 s.
    local deadline=$((SECONDS + 10))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop; rm -rf "$dg_config_home"' EXIT

die() {
  echo "window: $*"
  echo "--- tws-sim (last lines)"; tail -n 20 "$logs/tws-sim.log" 2>/dev/null || true
  echo "--- tapewell-gui (last lines)"; tail -n 20 "$logs/tapewell-gui.log" 2>/dev/null || true
  exit 1
}

NO_COLOR=1 /usr/bin/tws-sim --port 0 >"$logs/tws-sim.log" 2>&1 &
sim_pid=$!
port=""
deadline=$((SECONDS + timeout_s))
while [ -z "$port" ]; do
  port="$(sed -n 's/^tws-sim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$logs/tws-sim.log")"
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || die "tws-sim ended before it listened"
  [ $SECONDS -lt $deadline ] || die "tws-sim did not report its port within ${timeout_s} s"
  sleep 0.1
done
echo "window: tws-sim listening on 127.0.0.1:$port"

NO_COLOR=1 /usr/bin/tapewell-gui --host 127.0.0.1 --port "$port" "$symbol" >"$logs/tapewell-gui.log" 2>&1 &
gui_pid=$!
title="$symbol Depthglass"
window=""
deadline=$((SECONDS + timeout_s))
while :; do
  # Windows of this process with exactly the connected title.
  window="$(xdotool search --all --pid "$gui_pid" --name "^$title\$" 2>/dev/null | head -n 1 || true)"
  [ -n "$window" ] && break
  kill -0 "$gui_pid" 2>/dev/null || die "tapewell-gui ended before its window said \"$title\""
  [ $SECONDS -lt $deadline ] || die "no window titled \"$title\" within ${timeout_s} s"
  sleep 0.2
done
echo "window: \"$title\" is window $window"

# WM_CLASS(STRING) = "<instance>", "<class>"; StartupWMClass matches the class.
class_line="$(xprop -id "$window" WM_CLASS)"
echo "window: $class_line"
actual="$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p' <<<"$class_line")"
[ "$actual" = "$wm_class" ] || die "WM_CLASS class is \"$actual\", the desktop entry's StartupWMClass is \"$wm_class\""
echo "window: WM_CLASS matches StartupWMClass"
